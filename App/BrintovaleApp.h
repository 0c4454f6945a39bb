#pragma once
#include <QObject>
#include <QIcon>
#include <QPointer>
#include <optional>

#include "Views/MainWindow/SidebarItem.h"

class QMenu;
class QSystemTrayIcon;

namespace brintovale {

class AppDelegate;
class MainWindow;
class TrayHostWatch;
class WindowWiring;

// The application's visible shell: the tray item with its menu, and the one main
// window, created the first time it is asked for and reused afterwards. Where no
// tray exists the main window is shown at launch in its place, and the tray item
// appears as soon as a tray host does.
class BrintovaleApp : public QObject {
    Q_OBJECT
public:
    explicit BrintovaleApp(AppDelegate &delegate, QObject *parent = nullptr);
    ~BrintovaleApp() override;

    // The tray item, unless the unit-test host runs or there is no tray; without
    // one, the item is added once a tray host appears.
    void installTray();
    void showMainWindow();
    // Opens the main window on a page (none: the page it shows).
    void openSettings(std::optional<SidebarItem> destination);
    MainWindow *mainWindow() const;
    WindowWiring &windows() { return *m_windows; }
    bool hasTray() const { return m_tray != nullptr; }

    // The application's own icon (shipped in the resources).
    static QIcon icon();

Q_SIGNALS:
    void trayChanged();

private:
    void createTray();
    // Where no HUD shows (GNOME), a recording shows on the tray item, or in a notice
    // while there is none.
    void followRecordingWithoutHUD();
    void showRecordingWithoutHUD();
    void refreshTrayIcon();
    // Closed with no tray to reopen it from, the window says where the application went.
    void watchMainWindowClose();

    AppDelegate &m_delegate;
    TrayHostWatch *m_trayWatch = nullptr;
    bool m_closeNoticeShown = false;
    bool m_watchingClose = false;
    bool m_quitStarted = false;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_menu = nullptr;
    WindowWiring *m_windows = nullptr;
    bool m_recordingNoticeShown = false;
    bool m_followingRecording = false;
};

} // namespace brintovale
