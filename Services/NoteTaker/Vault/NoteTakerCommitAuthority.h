#pragma once
#include <exception>
#include <memory>
#include <mutex>

namespace brintovale {

// The revocable write permission of one transcription generation: once revoked, no
// new lease is granted, so a retired run stops before it publishes. Shared between
// threads; the lock is held only for a few instructions.
class NoteTakerCommitAuthority : public std::enable_shared_from_this<NoteTakerCommitAuthority> {
public:
    class Failure : public std::exception {
    public:
        enum class Kind { revoked };
        Kind kind() const { return Kind::revoked; }
        const char *what() const noexcept override { return "commit authority revoked"; }
    };

    class Lease {
    public:
        explicit Lease(std::shared_ptr<NoteTakerCommitAuthority> owner) : m_owner(std::move(owner)) {}
        ~Lease() { finish(); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        // Returns the lease; calling it again does nothing.
        void finish();

    private:
        std::shared_ptr<NoteTakerCommitAuthority> m_owner;
    };

    static std::shared_ptr<NoteTakerCommitAuthority> make() { return std::make_shared<NoteTakerCommitAuthority>(); }

    std::unique_ptr<Lease> admit();
    void revoke();
    bool isRevoked() const;
    int activeLeases() const;

private:
    mutable std::mutex m_lock;
    bool m_revoked = false;
    int m_active = 0;
};

} // namespace brintovale
