#pragma once
#include <QString>

namespace brintovale {

// Outcome of one credential-store call. `notFound` is a successful answer ("no
// such item"); `unavailable` means no keyring answered (or it is locked), `failed`
// any other error. Callers must tell these apart: an unreadable item is not an
// empty one.
enum class CredentialStatus { ok, notFound, unavailable, failed };

struct CredentialLookup {
    CredentialStatus status = CredentialStatus::notFound;
    QString value;
    QString error;

    bool found() const { return status == CredentialStatus::ok; }
    // The store answered: the item exists or certainly does not.
    bool answered() const { return status == CredentialStatus::ok || status == CredentialStatus::notFound; }
    // A present, non-empty value.
    bool present() const { return found() && !value.isEmpty(); }
};

struct CredentialResult {
    CredentialStatus status = CredentialStatus::ok;
    QString error;

    bool ok() const { return status == CredentialStatus::ok || status == CredentialStatus::notFound; }
};

// One generic secret per item name. Implementations are safe to call from any
// thread. Values never reach a log line.
class CredentialStore {
public:
    virtual ~CredentialStore();

    virtual CredentialLookup read(const QString &name) const = 0;
    virtual CredentialResult write(const QString &name, const QString &value) = 0;
    // Removing an absent item succeeds.
    virtual CredentialResult remove(const QString &name) = 0;

    // The application's store: the Secret Service of the session.
    static std::shared_ptr<CredentialStore> standard();
};

} // namespace brintovale
