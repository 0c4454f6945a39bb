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
class WindowWiring;

// The application's visible shell: the tray item with its menu, and the one main
// window, created the first time it is asked for and reused afterwards. Where no
// tray exists the main window is shown at launch in its place.
class BrintovaleApp : public QObject {
    Q_OBJECT
public:
    explicit BrintovaleApp(AppDelegate &delegate, QObject *parent = nullptr);
    ~BrintovaleApp() override;

    // The tray item, unless the unit-test host runs or there is no tray.
    void installTray();
    void showMainWindow();
    // Opens the main window on a page (none: the page it shows).
    void openSettings(std::optional<SidebarItem> destination);
    MainWindow *mainWindow() const;
    WindowWiring &windows() { return *m_windows; }
    bool hasTray() const { return m_tray != nullptr; }

    // The application's own icon (shipped in the resources).
    static QIcon icon();

private:
    AppDelegate &m_delegate;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_menu = nullptr;
    WindowWiring *m_windows = nullptr;
};

} // namespace brintovale
