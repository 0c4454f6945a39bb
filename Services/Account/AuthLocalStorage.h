#pragma once
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace brintovale {

class CredentialStore;

// The key-value storage the backend client keeps its session in. Calls may come
// from any thread; failures throw AuthStorageError.
class AuthLocalStorage {
public:
    virtual ~AuthLocalStorage();
    virtual void store(const QString &key, const QByteArray &value) = 0;
    virtual std::optional<QByteArray> retrieve(const QString &key) = 0;
    // Removing an absent item is no error.
    virtual void remove(const QString &key) = 0;
};

// The session in the desktop keyring (Secret Service), one item per key.
class KeyringSessionStorage : public AuthLocalStorage {
public:
    explicit KeyringSessionStorage(std::shared_ptr<CredentialStore> store);

    void store(const QString &key, const QByteArray &value) override;
    std::optional<QByteArray> retrieve(const QString &key) override;
    void remove(const QString &key) override;

    // True when a probe item of the service can be written and read back unchanged;
    // the probe item is removed after a read that did not fail.
    static bool isAvailable(CredentialStore &store, const QString &service);
    static QByteArray probeValue() { return QByteArrayLiteral("brintovale-dp-probe"); }

private:
    std::shared_ptr<CredentialStore> m_store;
};

// Used when no keyring answers: the session lives for this run only and nothing
// is written to disk.
class MemorySessionStorage : public AuthLocalStorage {
public:
    void store(const QString &key, const QByteArray &value) override;
    std::optional<QByteArray> retrieve(const QString &key) override;
    void remove(const QString &key) override;

private:
    struct State;
    std::shared_ptr<State> m_state = makeState();
    static std::shared_ptr<State> makeState();
};

} // namespace brintovale
