#pragma once
#include "Platform/Credentials/CredentialStore.h"

#include <mutex>

namespace brintovale {

// Credentials as Secret Service items (gnome-keyring, KWallet's bridge, KeePassXC)
// through libsecret's synchronous calls, so any thread may read them. Items carry
// the schema "com.brintovale.app" and the attribute "item" = the credential name.
// Without a keyring there is no fallback: every call reports `unavailable`.
class SecretServiceCredentialStore : public CredentialStore {
public:
    explicit SecretServiceCredentialStore(QString schemaName = QStringLiteral("com.brintovale.app"));

    CredentialLookup read(const QString &name) const override;
    CredentialResult write(const QString &name, const QString &value) override;
    CredentialResult remove(const QString &name) override;

    // Whether a Secret Service answers at all (a read of an absent item succeeds).
    bool isReachable() const;

private:
    QByteArray m_schemaName;
    mutable std::mutex m_mutex;
};

} // namespace brintovale
