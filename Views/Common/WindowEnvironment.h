#pragma once
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QQuickImageProvider>
#include <QSize>
#include <QStringList>
#include <QVariantMap>

class QQmlEngine;
class QScreen;

namespace brintovale {

// The window manager's frame and a margin round a window, in points.
constexpr QSize kWindowFrameAllowance(32, 56);
// A window's designed size, never more than its screen holds with the frame round it
// (a 1280 x 800 screen at 125 % leaves 640 points of height), nor less than `floor`.
// An offscreen rendering has no screen a user looks at: it keeps the design.
QSize sizeOnScreen(QSize designed, const QScreen *screen, QSize floor);

// What every window's QML reads of its surroundings: the interface language, the
// appearance (light or dark palette) and the reduce-motion flag, with the text and
// icon lookups. Exposed to QML as the singleton `Env` of `Brintovale.Common`; the
// QML helper `T.t()` reads `language` so every text binding follows a switch.
class WindowEnvironment : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(bool english READ english NOTIFY languageChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
    Q_PROPERTY(QString appearance READ appearance NOTIFY appearanceChanged)
    Q_PROPERTY(QVariantMap palette READ palette NOTIFY appearanceChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
public:
    static WindowEnvironment &shared();

    QString language() const;
    bool english() const;
    QString appearance() const;
    bool dark() const;
    QVariantMap palette() const;
    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool value);
    // Whether the desktop shows the tray item (the shell follows the tray host).
    bool trayAvailable() const { return m_trayAvailable; }
    void setTrayAvailable(bool value);
    // Tests: the system appearance assumed for "system" (the desktop's palette otherwise).
    void setSystemDarkForTesting(std::optional<bool> dark);

    Q_INVOKABLE QString render(const QString &key, const QStringList &args, const QString &language) const;
    Q_INVOKABLE QString text(const QString &display, const QString &key, const QString &language) const;
    Q_INVOKABLE QString iconSource(const QString &name, const QColor &color) const;
    Q_INVOKABLE QString iconAccessibleName(const QString &name) const;
    // A text field with `property bool secret: true` calls this when completed.
    Q_INVOKABLE void keepSecretFromAssistiveTools(QObject *field) const;

    // Registers `Brintovale.Common` (qrc import path, the singleton, the icon provider)
    // on an engine; installs the window texts' English table once.
    static void install(QQmlEngine &engine);
    // Follows the preferences of the settings root now in place (a new root in tests).
    void attachToSettings();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    void languageChanged();
    void appearanceChanged();
    void reduceMotionChanged();
    void trayAvailableChanged();

private:
    WindowEnvironment();
    bool systemDark() const;
    // Stock controls follow the application palette: an appearance other than the
    // desktop's gets the settings look's palette, the desktop's own is left alone.
    void applyPalette();
    bool m_reduceMotion = false;
    bool m_trayAvailable = true;
    QPointer<QObject> m_attached;
    QList<QMetaObject::Connection> m_connections;
    std::optional<bool> m_systemDarkOverride;
    std::optional<QPalette> m_desktopPalette;
    bool m_applyingPalette = false;
};

// "image://appsymbols/<name>?c=<rrggbb>[&a=<alpha>]": the tinted line icon.
class AppSymbolsImageProvider : public QQuickImageProvider {
public:
    AppSymbolsImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace brintovale
