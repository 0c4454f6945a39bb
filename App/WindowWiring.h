#pragma once
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/MainWindow/SidebarItem.h"

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace brintovale {

class AppDelegate;
class AudioStorageCleanupCoordinator;
class DictationControl;
class MainWindow;
class MainWindowViewModel;
class MenuBarPopover;
class MenuBarViewModel;

// Builds the main window and the tray popover over the delegate's services: the
// page routing table (one line per page), the settings pages' ports, the
// popover's snapshots and its actions. Pages of services that are not built show
// "not available".
class WindowWiring : public QObject {
    Q_OBJECT
public:
    explicit WindowWiring(AppDelegate &delegate, QObject *parent = nullptr);
    ~WindowWiring() override;

    // The window, created on first use; a destination switches its page.
    MainWindow &mainWindow();
    MainWindow *existingMainWindow() const { return m_window; }
    void openSettings(std::optional<SidebarItem> destination);
    MenuBarPopover &popover();
    // The popover's model, shared by the tray popover and the main window.
    MenuBarViewModel &menuBarModel();
    void togglePopover(QSystemTrayIcon *tray);

private:
    // The contact page (App/WireFeedback.cpp).
    static MainWindowViewModel::Page contactPage();
    void refreshDictation();
    AudioStorageCleanupCoordinator *cleanupCoordinator();
    // The pages and the account block of later subsystems (App/WireWindowPages.cpp).
    void hostLaterPages(MainWindowViewModel &vm);

    AppDelegate &m_delegate;
    MainWindow *m_window = nullptr;
    MenuBarPopover *m_popover = nullptr;
    MenuBarViewModel *m_menuBarModel = nullptr;
    DictationControl *m_dictation = nullptr;
};

} // namespace brintovale
