/*
 * Loads the desktop-presence preferences once at construction and afterwards serves them from
 * members. Each setter passes through assignPreference with one callback that writes the store and
 * one that emits the change signal. Launch at login differs: its truth is the login item service,
 * which is read at construction and asked again when a change fails. The start-up language has to
 * be set before an instance is constructed, because the constructor is the only place that reads
 * it.
 */
#include "Models/InterfacePreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/LoginItem/LoginItemService.h"
#include "Platform/Logging/AppLog.h"

namespace brintovale {

namespace {
// Runs the migration only while the new key is absent, then writes the result so that later loads
// no longer consult the legacy key. A legacy value of another type, such as a string, is ignored
// and gives true.
bool loadWithLegacy(UserDefaults &d, const QString &key, const QString &legacyKey)
{
    if (!d.contains(key)) {
        const auto legacy = Settings::legacyValue(d, legacyKey);
        const bool value = (legacy && legacy->typeId() == QMetaType::Bool) ? legacy->toBool() : true;
        d.set(key, value);
    }
    // After the step above the key exists, so false is reached only when the stored value does not
    // read as a boolean; an absent key has already become true.
    return d.optBool(key).value_or(false);
}
} // namespace

namespace {
// A function-local static is built on first use, so the slot is ready even if it is reached during
// static initialisation.
QString &firstStartLanguageSlot()
{
    static QString code = QStringLiteral("zh");
    return code;
}
QString firstStartLanguage() { return firstStartLanguageSlot(); }
} // namespace

QString InterfacePreferences::languageFromLocale(const QString &language, const QString &lcAll,
                                                 const QString &lcMessages, const QString &lang)
{
    QString locale = !lcAll.isEmpty() ? lcAll : !lcMessages.isEmpty() ? lcMessages : lang;
    // Drops the encoding and the modifier before the comparison: "C.UTF-8" becomes "C" and gives
    // "zh", while "de_DE.UTF-8@euro" becomes "de_DE" and goes on to give "en". This check comes
    // before LANGUAGE is looked at, so LANGUAGE has no effect under a C, POSIX or unset locale.
    const QString base = locale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    if (base.isEmpty() || base == QLatin1String("C") || base == QLatin1String("POSIX"))
        return QStringLiteral("zh");
    // GNU gettext lets LANGUAGE, a priority list, override the messages locale.
    if (const QString first = language.section(QLatin1Char(':'), 0, 0); !first.isEmpty())
        locale = first;
    // With LANG "zh_CN.UTF-8" and LANGUAGE "en:zh", the first entry "en" has replaced the locale
    // and the result is "en".
    return locale.startsWith(QLatin1String("zh")) ? QStringLiteral("zh") : QStringLiteral("en");
}

void InterfacePreferences::setFirstStartLanguage(const QString &code) { firstStartLanguageSlot() = code; }

InterfacePreferences::InterfacePreferences(std::shared_ptr<UserDefaults> defaults,
                                           std::shared_ptr<LoginItemService> loginItems, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent), m_loginItems(std::move(loginItems))
{
    UserDefaults &d = *m_defaults;
    // Taken from the service and not from launchAtLoginKey, so a change made outside the
    // application shows up at the next start. Without a service it is false.
    m_launchAtLogin = m_loginItems && m_loginItems->status() == LoginItemStatus::enabled;
    m_appearance = fromRawValue<AppAppearance>(d.optString(appearanceKey)).value_or(AppAppearance::system);
    m_showInDock = loadShowInDock(d);
    m_showInMenuBar = loadShowInMenuBar(d);
    // The fallback is not written back, so the language keeps following the start-up choice until
    // setAppLanguage stores one.
    m_appLanguage = d.optString(appLanguageKey).value_or(firstStartLanguage());
    // Every launch starts with the pixel-scan animation.
    d.set(loadingStyleKey, rawValue(LoadingStyle::pixelScan));
    m_loadingStyle = LoadingStyle::pixelScan;
    m_hudPosition = fromRawValue<HUDPosition>(d.optString(hudPositionKey)).value_or(HUDPosition::bottom);
}

InterfacePreferences::~InterfacePreferences() = default;

InterfacePreferences &InterfacePreferences::shared()
{
    return *Settings::shared().interface;
}

bool InterfacePreferences::loadShowInDock(UserDefaults &defaults)
{
    return loadWithLegacy(defaults, showInDockKey, QStringLiteral("com.velmora.showInDock"));
}

bool InterfacePreferences::loadShowInMenuBar(UserDefaults &defaults)
{
    return loadWithLegacy(defaults, showInMenuBarKey, QStringLiteral("com.velmora.showInMenuBar"));
}

void InterfacePreferences::setLaunchAtLogin(bool value)
{
    assignPreference(m_launchAtLogin, value, [&] { m_defaults->set(launchAtLoginKey, value); },
                     [&] { Q_EMIT launchAtLoginChanged(); });
    // Without a service the value is still stored and announced, but nothing is registered.
    if (!m_loginItems)
        return;
    QString error;
    const bool ok = value ? m_loginItems->registerItem(&error) : m_loginItems->unregisterItem(&error);
    if (ok)
        return;
    AppLog(QStringLiteral("Settings"))
        .error(QStringLiteral("login item %1 failed: %2")
                   .arg(value ? QStringLiteral("register") : QStringLiteral("unregister"), error));
    // If registering fails while the item is not enabled, the member goes from true back to false
    // and a second signal tells the views. The store keeps the requested value, which does no harm
    // to the next load because the constructor asks the service.
    const bool actual = m_loginItems->status() == LoginItemStatus::enabled;
    if (actual != m_launchAtLogin) {
        m_launchAtLogin = actual;
        Q_EMIT launchAtLoginChanged();
    }
}

void InterfacePreferences::setAppearance(AppAppearance value)
{
    assignPreference(m_appearance, value, [&] { m_defaults->set(appearanceKey, rawValue(value)); },
                     [&] { Q_EMIT appearanceChanged(); });
}

void InterfacePreferences::setShowInDock(bool value)
{
    assignPreference(
        m_showInDock, value, [&] { m_defaults->set(showInDockKey, value); }, [&] { Q_EMIT showInDockChanged(); },
        QStringLiteral("ShowInDockChanged"));
}

void InterfacePreferences::setAppLanguage(const QString &value)
{
    assignPreference(m_appLanguage, value, [&] { m_defaults->set(appLanguageKey, value); },
                     [&] { Q_EMIT appLanguageChanged(); });
}

void InterfacePreferences::setLoadingStyle(LoadingStyle value)
{
    assignPreference(m_loadingStyle, value, [&] { m_defaults->set(loadingStyleKey, rawValue(value)); },
                     [&] { Q_EMIT loadingStyleChanged(); });
}

void InterfacePreferences::setHudPosition(HUDPosition value)
{
    assignPreference(
        m_hudPosition, value, [&] { m_defaults->set(hudPositionKey, rawValue(value)); },
        [&] { Q_EMIT hudPositionChanged(); }, QStringLiteral("HUDPositionChanged"));
}

} // namespace brintovale
