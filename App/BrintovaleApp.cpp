/*
 * Puts the application on the desktop: a tray item with its menu where a tray host exists, and the
 * main window in its place where none does. installTray is the entry point; it starts a watch on
 * the tray host and builds the item at once or when a host appears. On desktops without a
 * recording HUD, a recording is shown by a dot on the tray icon, or by a notice while there is no
 * tray item. Opening the main window goes through one method, which also begins watching for its
 * closing, so the user can be told that the application keeps running.
 */
#include "App/BrintovaleApp.h"

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/SoftwareUpdateService.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Models/LaunchSequence.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Capture/AudioRecorder.h"
#include "App/TrayHostWatch.h"
#include "App/WaylandPlatform.h"
#include "Platform/Notifications/UserNotificationCenter.h"

#include <QPainter>
#include <QPixmap>
#include "App/WindowWiring.h"
#include "App/NotificationManager.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/MainWindow/MainWindow.h"
#include "Views/MainWindow/MenuBarViewModel.h"

#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QQuickView>
#include <QSystemTrayIcon>

namespace brintovale {

namespace {
// The result is in the language of the moment of the call; a text that stays on show has to be
// fetched again after a switch.
QString tr_(const char *key) { return L10n::translated(QString::fromUtf8(key)); }
} // namespace

BrintovaleApp::BrintovaleApp(AppDelegate &delegate, QObject *parent)
    : QObject(parent), m_delegate(delegate), m_windows(new WindowWiring(delegate, this))
{
    connect(&m_delegate, &AppDelegate::mainWindowRequested, this, &BrintovaleApp::showMainWindow);
    // Remembered so that the window hiding during a quit does not bring up the notice that the
    // application is still running.
    connect(&m_delegate, &AppDelegate::quitStarted, this, [this] { m_quitStarted = true; });
}

BrintovaleApp::~BrintovaleApp()
{
    // The menu is created without a parent, and the tray icon does not take ownership of its
    // context menu. The pointer is null if no tray item was built, which delete allows.
    delete m_menu;
}

QIcon BrintovaleApp::icon()
{
    static const QIcon icon(QStringLiteral(":/brintovale/brintovale.svg"));
    return icon;
}

void BrintovaleApp::installTray()
{
    // Either pointer shows that an earlier call has run; a second watch would double the
    // connections.
    if (m_tray || m_trayWatch)
        return;
    // Comes before the tray check, so recordings are followed on a desktop without a tray as well.
    followRecordingWithoutHUD();
    // Qt's own tray check would remember its first answer for the process's life:
    // the watch asks the bus itself, so a tray host that comes later is still used.
    m_trayWatch = new TrayHostWatch(this);
    // The item is built once: when a host goes away and another comes, m_tray is already set and
    // just the availability is updated.
    connect(m_trayWatch, &TrayHostWatch::availableChanged, this, [this](bool available) {
        WindowEnvironment::shared().setTrayAvailable(available);
        if (available && !m_tray)
            createTray();
    });
    // The watch was constructed before the connection was made, so its first answer is read here
    // and not awaited as a signal.
    WindowEnvironment::shared().setTrayAvailable(m_trayWatch->isAvailable());
    if (!m_trayWatch->isAvailable()) {
        AppLog(QStringLiteral("App")).info(QStringLiteral("no system tray: the main window stands in for it"));
        // Without a tray item the window is the user's way in. The watch stays active, so a later
        // host still gets an item.
        showMainWindow();
        return;
    }
    createTray();
}

// Runs at most once; both callers make sure that no tray item exists yet. It sets m_tray before
// the refresh calls at the end, which depend on it.
void BrintovaleApp::createTray()
{
    AppLog(QStringLiteral("App")).info(QStringLiteral("tray item installed"));
    m_menu = new QMenu();
    // Each item keeps its Chinese key so the menu can be put in the current
    // language again: when the language changes and every time it opens.
    auto addItem = [this](const char *key, auto receiver, auto slot) {
        // The receiver is also the context of the connection, so the action does nothing once that
        // object is destroyed.
        QAction *action = m_menu->addAction(tr_(key), receiver, slot);
        action->setProperty("l10nKey", QString::fromUtf8(key));
        return action;
    };
    QAction *toggle = addItem("开始听写", &m_delegate, &AppDelegate::toggleDictationFromWindow);
    QAction *cancel = addItem("取消处理", &m_delegate, &AppDelegate::cancelProcessing);
    addItem("打开 Brintovale", this, &BrintovaleApp::showMainWindow);
    addItem("导入文件转录…", &m_delegate, &AppDelegate::importFiles);
    addItem("我的笔记", this, [this] { openSettings(SidebarItem::manualNote); });
    m_menu->addSeparator();
    addItem("打开文稿文件夹", &m_delegate, &AppDelegate::openOutputFolder);
    addItem("打开录音文件夹", &m_delegate, &AppDelegate::openAudioHistoryFolder);
    addItem("检查更新…", &m_delegate, [this] { m_delegate.softwareUpdateService().checkForUpdates(); });
    m_menu->addSeparator();
    addItem("退出 Brintovale", &m_delegate, [this] { m_delegate.requestQuit(QStringLiteral("menu")); });
    // Captures the two actions by value, because the connections below call it long after this
    // function has returned.
    auto retranslate = [this, toggle, cancel] {
        // Separators carry no key and are skipped.
        for (QAction *action : m_menu->actions())
            if (const QString key = action->property("l10nKey").toString(); !key.isEmpty())
                action->setText(L10n::translated(key));
        // Must follow the loop, which has just reset this item to its stored key, the start text.
        // A start that was requested but is not yet recording already counts, so the item offers
        // to stop it.
        const bool recording = m_delegate.recorder().isRecording() || m_delegate.recorder().isStartRequested();
        toggle->setText(recording ? tr_("停止听写") : tr_("开始听写"));
        // Whatever the popover's status block offers to cancel (a dictation or the user's
        // running file job), this item cancels too: both call the same broad cancel.
        const auto status = m_windows->menuBarModel().currentModel().status;
        cancel->setEnabled(m_delegate.isForegroundTranscriptionBusy() || (status && status->showsCancelButton));
    };
    // Besides the language, this brings the start or stop text and the cancel item's enabled state
    // up to date on each opening.
    connect(m_menu, &QMenu::aboutToShow, this, retranslate);
    // Without existing settings there is no language signal to follow, and the texts are renewed
    // when the menu opens.
    if (Settings *settings = Settings::existing()) {
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, m_menu, retranslate);
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, this,
                [this] { m_delegate.softwareUpdateService().retranslate(); });
    }
    m_tray = new QSystemTrayIcon(icon(), this);
    m_tray->setContextMenu(m_menu);
    m_tray->setToolTip(QStringLiteral("Brintovale"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A click opens the popover; a double click goes straight to the window.
        if (reason == QSystemTrayIcon::Trigger)
            m_windows->togglePopover(m_tray);
        else if (reason == QSystemTrayIcon::DoubleClick)
            showMainWindow();
    });
    m_tray->show();
    connect(&m_windows->menuBarModel(), &MenuBarViewModel::unseenRecoveryChanged, this, &BrintovaleApp::refreshTrayIcon);
    // A recording may already be running when the tray item arrives late; this takes down its
    // notice, as the icon now carries the mark.
    showRecordingWithoutHUD();
    // Needed as well, since the call above returns early on a desktop with a HUD and an unseen
    // recovery still has to be marked.
    refreshTrayIcon();
    Q_EMIT trayChanged();
}

// Does nothing where the platform shows the HUD. Otherwise the flag switches on both the red dot
// and the notice, and guards against connecting twice.
void BrintovaleApp::followRecordingWithoutHUD()
{
    if (m_followingRecording || WaylandPlatform::showsRecordingHUD())
        return;
    m_followingRecording = true;
    AppLog(QStringLiteral("App")).info(QStringLiteral("no recording HUD on this desktop: a recording shows on the tray item, "
                                                      "or in a notice where there is no tray"));
    connect(&m_delegate.recorder(), &AudioRecorder::isRecordingChanged, this, &BrintovaleApp::showRecordingWithoutHUD);
}

// Runs when recording starts or stops and once when the tray item is created. The notice goes up
// for a recording without a tray item and comes down when either the recording ends or an item
// appears.
void BrintovaleApp::showRecordingWithoutHUD()
{
    if (!m_followingRecording)
        return;
    const bool recording = m_delegate.recorder().isRecording();
    static const QString noticeID = QStringLiteral("recording-without-hud");
    refreshTrayIcon();
    if (recording && !m_tray && !m_recordingNoticeShown) {
        UserNotificationRequest notice;
        notice.identifier = noticeID;
        notice.title = tr_("Brintovale 正在录音");
        notice.body = tr_("录音结束后，文字会输入到你正在使用的窗口。");
        notice.playsDefaultSound = false;
        // The notice has to last as long as the recording, so it is taken down by its identifier
        // and makes no sound while the microphone is on.
        notice.staysUntilRemoved = true;
        // Set before the request's outcome is known, so another call during the same recording
        // adds no second notice. A failure is logged and not tried again for that recording.
        m_recordingNoticeShown = true;
        UserNotificationCenter::current().add(notice, [](const QString &error) {
            if (!error.isEmpty())
                AppLog(QStringLiteral("App")).error(QStringLiteral("recording notice not shown: %1").arg(error));
        });
    } else if ((!recording || m_tray) && m_recordingNoticeShown) {
        m_recordingNoticeShown = false;
        UserNotificationCenter::current().remove(noticeID);
    }
}

namespace {
// The application's icon with a dot in its corner.
QIcon dotted(const QIcon &base, const QColor &colour)
{
    QPixmap pixmap = base.pixmap(64, 64);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 4));
    painter.setBrush(colour);
    // The circle spans 34 to 62 in a 64 by 64 picture. Half of the 4 wide white outline lies
    // outside it, so the mark covers 32 to 64, exactly the lower right quarter.
    painter.drawEllipse(QRectF(34, 34, 28, 28));
    return QIcon(pixmap);
}
} // namespace

// Sets icon and tooltip together from the current state, so it can be called at any time after a
// change; without a tray item it does nothing.
void BrintovaleApp::refreshTrayIcon()
{
    if (!m_tray)
        return;
    // A red dot is the recording light where no HUD shows one; an orange one marks a
    // kept dictation that no popover has shown yet.
    static const QIcon recordingIcon = dotted(icon(), QColor(0xe5, 0x39, 0x35));
    static const QIcon unseenIcon = dotted(icon(), QColor(0xe8, 0x89, 0x0c));
    // Where the HUD shows the recording, m_followingRecording is false and the icon gets no red
    // dot.
    const bool recording = m_followingRecording && m_delegate.recorder().isRecording();
    const MenuBarViewModel &popover = m_windows->menuBarModel();
    // Recording takes precedence over an unseen recovery, whose mark returns with the refresh when
    // the recording ends.
    if (recording) {
        m_tray->setIcon(recordingIcon);
        m_tray->setToolTip(tr_("Brintovale 正在录音"));
    } else if (popover.hasUnseenRecovery()) {
        m_tray->setIcon(unseenIcon);
        m_tray->setToolTip(QStringLiteral("Brintovale — ") + popover.unseenRecoveryText());
    } else {
        m_tray->setIcon(icon());
        m_tray->setToolTip(QStringLiteral("Brintovale"));
    }
    AppLog(QStringLiteral("App")).info(QStringLiteral("tray icon mark=%1")
                                           .arg(recording ? QStringLiteral("recording")
                                                : popover.hasUnseenRecovery() ? QStringLiteral("unseenRecovery")
                                                                              : QStringLiteral("none")));
}

MainWindow *BrintovaleApp::mainWindow() const { return m_windows->existingMainWindow(); }

void BrintovaleApp::showMainWindow() { openSettings(std::nullopt); }

// An empty destination is what showMainWindow passes when no particular page is asked for.
void BrintovaleApp::openSettings(std::optional<SidebarItem> destination)
{
    m_windows->openSettings(destination);
    // Has to come after the opening, because the window may not exist before it.
    watchMainWindowClose();
}

void BrintovaleApp::watchMainWindowClose()
{
    MainWindow *window = m_windows->existingMainWindow();
    // Returns without setting the flag while there is no window, so a later opening tries again;
    // once connected, further openings add no second connection.
    if (!window || m_watchingClose)
        return;
    m_watchingClose = true;
    connect(window, &MainWindow::visibleChanged, this, [this](bool visible) {
        // The tray is checked at the time of closing, so an item that arrived since the window
        // opened prevents the notice. The notice is sent at most once in this object's life and
        // not during a quit.
        if (visible || m_tray || m_closeNoticeShown || m_quitStarted)
            return;
        m_closeNoticeShown = true;
        AppLog(QStringLiteral("App")).info(QStringLiteral("main window closed without a tray: the application keeps running"));
        m_delegate.notificationManager().sendStillRunningNotification();
    });
}

} // namespace brintovale
