#pragma once
#include "Platform/Logging/AppLog.h"
#include "Services/Account/AuthConfiguration.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class AuthSessionStore;
class AuthSheet;
class CredentialStore;
class ExternalFlowGuiding;
class OAuthBrowserOpening;
class SupabaseAuthGateway;

// Announces the first build of the shared instance.
class AuthLiveAnnouncer : public QObject {
    Q_OBJECT
public:
    static AuthLiveAnnouncer &instance();
Q_SIGNALS:
    void built();
};

// The composition root of sign-in: chooses the session storage, builds the
// gateway, the session store and the controller, wires the browser launcher and
// starts following session changes. One instance, built on first use.
class AuthLive : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *session READ sessionObject CONSTANT)
    Q_PROPERTY(QObject *sheet READ sheetObject CONSTANT)
    Q_PROPERTY(bool storageIsPersistent READ storageIsPersistent CONSTANT)
public:
    static QString keychainService() { return QStringLiteral("com.brintovale.auth"); }

    struct Dependencies {
        AuthConfiguration configuration;
        std::shared_ptr<CredentialStore> credentials;         // the keyring
        std::shared_ptr<OAuthBrowserOpening> browser;
        std::shared_ptr<ExternalFlowGuiding> guide;
        // The keyring probe's answer when it ran beforehand; unset, the constructor asks.
        std::optional<bool> keyringAnswered;
        static Dependencies standard();
    };

    explicit AuthLive(Dependencies dependencies, QObject *parent = nullptr);
    ~AuthLive() override;

    // Builds the application's instance without holding the main thread on the
    // keyring: the storage probe writes an item, which can wait as long as the user
    // leaves a prompt to unlock or create the keyring on screen. The probe runs on
    // a thread of its own and the instance is built on the main thread once it
    // answers. Nothing when the instance exists or a build is under way.
    static void startShared();
    static void startShared(Dependencies dependencies); // with parts of its own (tests)
    static AuthLive *existing();
    // Runs fn with the instance now, or once it has been built.
    static void whenReady(QObject *context, std::function<void(AuthLive &)> fn);
    // Installs the guide used when shared() builds the instance (before first use).
    static void setStandardGuide(std::shared_ptr<ExternalFlowGuiding> guide);

    SupabaseAuthGateway &gateway() { return *m_gateway; }
    AuthSessionStore &session() { return *m_session; }
    AuthSheet &sheet() { return *m_sheet; }
    // False when no keyring answered: the session lives in memory for this run only.
    bool storageIsPersistent() const { return m_persistent; }

private:
    QObject *sessionObject() const;
    QObject *sheetObject() const;

    AppLog m_log{QStringLiteral("Auth")};
    SupabaseAuthGateway *m_gateway = nullptr;
    AuthSessionStore *m_session = nullptr;
    AuthSheet *m_sheet = nullptr;
    bool m_persistent = false;
};

} // namespace brintovale
