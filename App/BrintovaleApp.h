#pragma once
#include <QObject>
#include <QIcon>
#include <QPointer>

class QMenu;
class QSystemTrayIcon;

namespace brintovale {

class AppDelegate;
class InterimMainWindow;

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
    InterimMainWindow *mainWindow() const { return m_window; }
    bool hasTray() const { return m_tray != nullptr; }

    // The application's own icon (shipped in the resources).
    static QIcon icon();

private:
    void refreshWindow();
    void installAccountHeader();

    AppDelegate &m_delegate;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_menu = nullptr;
    InterimMainWindow *m_window = nullptr; // owned
};

} // namespace brintovale
