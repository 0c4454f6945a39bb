/*
 * Builds the account backend's settings by layering two sources into one JSON dictionary and then
 * validating the result. load() inserts the build's values first and the settings file's entries
 * after them, so the file wins key by key. fromInfo() alone judges the values, whichever source
 * they came from, and turns unusable ones into missing ones.
 */
#include "Services/Account/AuthConfiguration.h"

#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

#ifndef BRINTOVALE_AUTH_URL
#define BRINTOVALE_AUTH_URL ""
#endif
#ifndef BRINTOVALE_AUTH_PUBLISHABLE_KEY
#define BRINTOVALE_AUTH_PUBLISHABLE_KEY ""
#endif
#ifndef BRINTOVALE_AUTH_REDIRECT_URL
#define BRINTOVALE_AUTH_REDIRECT_URL ""
#endif

namespace brintovale {

namespace {
const QString kURL = QStringLiteral("SUPABASE_URL");
const QString kKey = QStringLiteral("SUPABASE_PUBLISHABLE_KEY");
const QString kRedirect = QStringLiteral("SUPABASE_REDIRECT_URL");

std::optional<QUrl> urlValue(const QJsonObject &info, const QString &key)
{
    const QJsonValue v = info.value(key);
    if (!v.isString())
        return std::nullopt;
    // Parsed as written, without trimming; an empty or unparsable text is no URL.
    const QUrl url(v.toString(), QUrl::StrictMode);
    // Text without a scheme, such as "host/path", can parse as a valid relative URL, so the scheme
    // is checked separately.
    if (v.toString().isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}
} // namespace

bool AuthConfiguration::isConfigured() const
{
    // The redirect URL is not required here.
    return url.has_value() && !publishableKey.isEmpty() && !publishableKey.startsWith(QLatin1String("__"));
}

AuthConfiguration AuthConfiguration::fromInfo(const QJsonObject &info)
{
    AuthConfiguration c;
    c.url = urlValue(info, kURL);
    const QJsonValue key = info.value(kKey);
    c.publishableKey = key.isString() ? key.toString().trimmed() : QString();
    c.redirectURL = urlValue(info, kRedirect);
    return c;
}

QString AuthConfiguration::userSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Brintovale/auth.json");
}

AuthConfiguration AuthConfiguration::load()
{
    QJsonObject info;
    auto setIfAny = [&info](const QString &key, const char *value) {
        if (*value)
            info.insert(key, QString::fromUtf8(value));
    };
    setIfAny(kURL, BRINTOVALE_AUTH_URL);
    setIfAny(kKey, BRINTOVALE_AUTH_PUBLISHABLE_KEY);
    setIfAny(kRedirect, BRINTOVALE_AUTH_REDIRECT_URL);
    // Gives the first match in search order, so one file is read and files in several folders are
    // not merged.
    const QString path = QStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("Brintovale/auth.json"));
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            // At most 64 KiB is read. Text that does not parse, or whose top level is not an
            // object, gives an empty object, and the build's values stand.
            const QJsonDocument doc = QJsonDocument::fromJson(file.read(64 * 1024));
            const QJsonObject fileInfo = doc.object();
            for (auto it = fileInfo.constBegin(); it != fileInfo.constEnd(); ++it)
                info.insert(it.key(), it.value());
        }
    }
    return fromInfo(info);
}

} // namespace brintovale
