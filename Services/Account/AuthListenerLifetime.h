#pragma once
#include <functional>
#include <mutex>

namespace brintovale {

// The life of one registration of the client's event listener: whichever of
// install() and cancel() comes second removes the registration, so a listener
// registered after its stream ended never stays registered.
class AuthListenerLifetime {
public:
    using Registration = std::function<void()>; // removes the listener

    void install(Registration registration);
    void cancel();
    bool isTerminated() const;

private:
    mutable std::mutex m_lock;
    Registration m_registration;
    bool m_terminated = false;
};

} // namespace brintovale
