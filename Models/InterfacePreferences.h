#pragma once
#include "Models/AppAppearance.h"
#include "Models/HUDPosition.h"
#include "Models/LoadingStyle.h"
#include "Models/PreferenceGroup.h"

#include <QString>

namespace brintovale {

class LoginItemService;

// The application's presence on the desktop: login item, appearance, language,
// the HUD's animation and position.
class InterfacePreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString appearance READ appearanceRaw NOTIFY appearanceChanged)
    Q_PROPERTY(bool showInDock READ showInDock WRITE setShowInDock NOTIFY showInDockChanged)
    Q_PROPERTY(QString appLanguage READ appLanguage WRITE setAppLanguage NOTIFY appLanguageChanged)
    Q_PROPERTY(QString loadingStyle READ loadingStyleRaw NOTIFY loadingStyleChanged)
    Q_PROPERTY(QString hudPosition READ hudPositionRaw NOTIFY hudPositionChanged)
public:
    static inline const QString launchAtLoginKey = QStringLiteral("com.brintovale.launchAtLogin");
    static inline const QString appearanceKey = QStringLiteral("com.brintovale.appearance");
    static inline const QString showInDockKey = QStringLiteral("com.brintovale.showInDock");
    static inline const QString showInMenuBarKey = QStringLiteral("com.brintovale.showInMenuBar");
    static inline const QString appLanguageKey = QStringLiteral("com.brintovale.appLanguage");
    static inline const QString loadingStyleKey = QStringLiteral("com.brintovale.loadingStyle");
    static inline const QString hudPositionKey = QStringLiteral("com.brintovale.hudPosition");

    InterfacePreferences(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<LoginItemService> loginItems,
                         QObject *parent = nullptr);
    ~InterfacePreferences() override;
    static InterfacePreferences &shared();

    bool launchAtLogin() const { return m_launchAtLogin; }
    // A failed registration is logged and the property then follows what the
    // system really reports, so the switch never shows a state that is not there.
    void setLaunchAtLogin(bool value);
    AppAppearance appearance() const { return m_appearance; }
    QString appearanceRaw() const { return rawValue(m_appearance); }
    void setAppearance(AppAppearance value);
    bool showInDock() const { return m_showInDock; }
    void setShowInDock(bool value);
    bool showInMenuBar() const { return m_showInMenuBar; }
    QString appLanguage() const { return m_appLanguage; }
    void setAppLanguage(const QString &value);
    LoadingStyle loadingStyle() const { return m_loadingStyle; }
    QString loadingStyleRaw() const { return rawValue(m_loadingStyle); }
    void setLoadingStyle(LoadingStyle value);
    HUDPosition hudPosition() const { return m_hudPosition; }
    QString hudPositionRaw() const { return rawValue(m_hudPosition); }
    void setHudPosition(HUDPosition value);

    // The interface language a first start takes from the desktop's locale: the
    // first of LC_ALL, LC_MESSAGES and LANG that is set (LANGUAGE's first entry
    // before it); a Chinese locale gives "zh", any other "en". No locale at all
    // (unset, "C" or "POSIX") keeps the application's own default, "zh".
    static QString languageFromLocale(const QString &language, const QString &lcAll, const QString &lcMessages,
                                      const QString &lang);
    // The language used while none is stored; set once at start-up, before the
    // settings are read. A stored value always wins.
    static void setFirstStartLanguage(const QString &code);

    // Stored value, else the earlier product's boolean, else true; written back.
    static bool loadShowInDock(UserDefaults &defaults);
    static bool loadShowInMenuBar(UserDefaults &defaults);

Q_SIGNALS:
    void launchAtLoginChanged();
    void appearanceChanged();
    void showInDockChanged();
    void appLanguageChanged();
    void loadingStyleChanged();
    void hudPositionChanged();

private:
    std::shared_ptr<LoginItemService> m_loginItems;
    bool m_launchAtLogin = false;
    AppAppearance m_appearance = AppAppearance::system;
    bool m_showInDock = true;
    bool m_showInMenuBar = true;
    QString m_appLanguage;
    LoadingStyle m_loadingStyle = LoadingStyle::pixelScan;
    HUDPosition m_hudPosition = HUDPosition::bottom;
};

} // namespace brintovale
