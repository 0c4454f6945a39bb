#include "Platform/Credentials/SecretServiceCredentialStore.h"

#include <libsecret/secret.h>

#include <map>

namespace brintovale {

namespace {

const SecretSchema *schemaFor(const QByteArray &name)
{
    // Schemas live for the process; one per distinct name (tests use their own). Never
    // destroyed: a keyring call on another thread (the sign-in's probe, which a prompt
    // can hold for minutes) may still look one up while the exit runs.
    static auto *const mutex = new std::mutex;
    static auto *const schemas = new std::map<QByteArray, SecretSchema *>;
    std::lock_guard lock(*mutex);
    auto &slot = (*schemas)[name];
    if (!slot) {
        slot = new SecretSchema{};
        slot->name = g_strdup(name.constData());
        slot->flags = SECRET_SCHEMA_NONE;
        slot->attributes[0] = {"item", SECRET_SCHEMA_ATTRIBUTE_STRING};
        slot->attributes[1] = {nullptr, SecretSchemaAttributeType(0)};
    }
    return slot;
}

CredentialStatus classify(const GError *error)
{
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        return CredentialStatus::unavailable;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return CredentialStatus::unavailable;
    return CredentialStatus::failed;
}

QString describe(const GError *error, CredentialStatus status)
{
    const QString detail = QString::fromUtf8(error->message);
    if (status == CredentialStatus::unavailable)
        return QStringLiteral("No unlocked Secret Service keyring answered on the session bus (%1). "
                              "Start and unlock a keyring such as gnome-keyring.")
            .arg(detail);
    return QStringLiteral("Secret Service error: %1").arg(detail);
}

} // namespace

CredentialStore::~CredentialStore() = default;

std::shared_ptr<CredentialStore> CredentialStore::standard()
{
    static std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceCredentialStore>();
    return store;
}

SecretServiceCredentialStore::SecretServiceCredentialStore(QString schemaName)
    : m_schemaName(schemaName.toUtf8())
{
}

CredentialLookup SecretServiceCredentialStore::read(const QString &name) const
{
    std::lock_guard lock(m_mutex);
    GError *error = nullptr;
    const QByteArray item = name.toUtf8();
    gchar *secret = secret_password_lookup_sync(schemaFor(m_schemaName), nullptr, &error, "item",
                                                item.constData(), nullptr);
    if (error) {
        const CredentialStatus status = classify(error);
        CredentialLookup out{status, {}, describe(error, status)};
        g_error_free(error);
        return out;
    }
    if (!secret)
        return {CredentialStatus::notFound, {}, {}};
    CredentialLookup out{CredentialStatus::ok, QString::fromUtf8(secret), {}};
    secret_password_free(secret);
    return out;
}

CredentialResult SecretServiceCredentialStore::write(const QString &name, const QString &value)
{
    std::lock_guard lock(m_mutex);
    GError *error = nullptr;
    const QByteArray item = name.toUtf8();
    const QByteArray label = QStringLiteral("Brintovale: %1").arg(name).toUtf8();
    const QByteArray secret = value.toUtf8();
    const gboolean ok = secret_password_store_sync(schemaFor(m_schemaName), SECRET_COLLECTION_DEFAULT,
                                                   label.constData(), secret.constData(), nullptr, &error,
                                                   "item", item.constData(), nullptr);
    if (error || !ok) {
        CredentialResult out{CredentialStatus::failed, QStringLiteral("Secret Service refused the item")};
        if (error) {
            out.status = classify(error);
            out.error = describe(error, out.status);
            g_error_free(error);
        }
        return out;
    }
    return {};
}

CredentialResult SecretServiceCredentialStore::remove(const QString &name)
{
    std::lock_guard lock(m_mutex);
    GError *error = nullptr;
    const QByteArray item = name.toUtf8();
    secret_password_clear_sync(schemaFor(m_schemaName), nullptr, &error, "item", item.constData(), nullptr);
    if (error) {
        CredentialResult out;
        out.status = classify(error);
        out.error = describe(error, out.status);
        g_error_free(error);
        return out;
    }
    return {};
}

bool SecretServiceCredentialStore::isReachable() const
{
    return read(QStringLiteral("com.brintovale.probe")).answered();
}

} // namespace brintovale
