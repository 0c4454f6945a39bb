#pragma once
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

namespace brintovale {

// The hosted backend's installation settings. Nothing of a real backend is built
// in: the values come from the build's configure step (empty by default) and from
// the settings file "Brintovale/auth.json" in the XDG configuration folders, whose
// keys are "SUPABASE_URL", "SUPABASE_PUBLISHABLE_KEY" and "SUPABASE_REDIRECT_URL".
struct AuthConfiguration {
    std::optional<QUrl> url;
    QString publishableKey;
    std::optional<QUrl> redirectURL;

    // A key that begins with "__" is a placeholder and counts as missing.
    bool isConfigured() const;
    bool operator==(const AuthConfiguration &) const = default;

    // The configure-time values, then the settings file's entries over them.
    static AuthConfiguration load();
    // The rules applied to one settings dictionary.
    static AuthConfiguration fromInfo(const QJsonObject &info);
    // The settings file's path searched first (the user's own).
    static QString userSettingsPath();
};

} // namespace brintovale
