#include "App/BrintovaleApp.h"

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/SoftwareUpdateService.h"
#include "Models/L10n.h"
#include "Models/LaunchSequence.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Account/AuthLive.h"
#include "Services/Capture/AudioRecorder.h"
#include "Views/Account/AccountHeaderWidget.h"
#include "Views/MainWindow/InterimMainWindow.h"
#include "Views/Vocabulary/VocabularyView.h"

#include <QGuiApplication>
#include <QBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace brintovale {

namespace {
QString tr_(const char *key) { return L10n::translated(QString::fromUtf8(key)); }
} // namespace

BrintovaleApp::BrintovaleApp(AppDelegate &delegate, QObject *parent) : QObject(parent), m_delegate(delegate)
{
    connect(&m_delegate, &AppDelegate::mainWindowRequested, this, &BrintovaleApp::showMainWindow);
}

BrintovaleApp::~BrintovaleApp()
{
    delete m_window;
    delete m_menu;
}

QIcon BrintovaleApp::icon()
{
    static const QIcon icon(QStringLiteral(":/brintovale/brintovale.svg"));
    return icon;
}

void BrintovaleApp::installTray()
{
    if (m_tray)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        AppLog(QStringLiteral("App")).info(QStringLiteral("no system tray: the main window stands in for it"));
        showMainWindow();
        return;
    }
    m_menu = new QMenu();
    QAction *toggle = m_menu->addAction(tr_("开始听写"));
    connect(toggle, &QAction::triggered, &m_delegate, &AppDelegate::toggleDictationFromWindow);
    QAction *cancel = m_menu->addAction(tr_("取消处理"), &m_delegate, &AppDelegate::cancelProcessing);
    m_menu->addAction(tr_("打开 Brintovale"), this, &BrintovaleApp::showMainWindow);
    m_menu->addAction(tr_("导入文件转录…"), &m_delegate, &AppDelegate::importFiles);
    m_menu->addSeparator();
    m_menu->addAction(tr_("打开文稿文件夹"), &m_delegate, &AppDelegate::openOutputFolder);
    m_menu->addAction(tr_("打开录音文件夹"), &m_delegate, &AppDelegate::openAudioHistoryFolder);
    m_menu->addAction(tr_("检查更新…"), &m_delegate, [this] { m_delegate.softwareUpdateService().checkForUpdates(); });
    m_menu->addSeparator();
    m_menu->addAction(tr_("退出 Brintovale"), &m_delegate, [this] { m_delegate.requestQuit(QStringLiteral("menu")); });
    connect(m_menu, &QMenu::aboutToShow, this, [this, toggle, cancel] {
        const bool recording = m_delegate.recorder().isRecording() || m_delegate.recorder().isStartRequested();
        toggle->setText(recording ? tr_("停止听写") : tr_("开始听写"));
        cancel->setEnabled(m_delegate.isForegroundTranscriptionBusy());
    });
    m_tray = new QSystemTrayIcon(icon(), this);
    m_tray->setContextMenu(m_menu);
    m_tray->setToolTip(QStringLiteral("Brintovale"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showMainWindow();
    });
    m_tray->show();
}

void BrintovaleApp::showMainWindow()
{
    if (!m_window) {
        InterimMainWindow::Actions actions;
        actions.toggleDictation = [this] { m_delegate.toggleDictationFromWindow(); };
        actions.quit = [this] { m_delegate.requestQuit(QStringLiteral("window")); };
        m_window = new InterimMainWindow(std::move(actions));
        m_window->setWindowIcon(icon());
        if (const auto &jobs = m_delegate.services().fileJobs; jobs.makePage)
            m_window->addPage(jobs.makePage(m_window), tr_("文件转录"));
        m_window->addLazyPage(tr_("词典"), [] { return VocabularyView::create(); });
        installAccountHeader();
        connect(m_window, &InterimMainWindow::firstShown, this,
                [] { LaunchSequence::shared().advance(LaunchSequence::Phase::uiReady); });
        AppState &state = m_delegate.appState();
        AudioRecorder &recorder = m_delegate.recorder();
        for (auto signal : {&AppState::currentStatusChanged, &AppState::currentTaskDescriptionChanged,
                            &AppState::errorMessageChanged, &AppState::recentTranscriptionsChanged})
            connect(&state, signal, this, &BrintovaleApp::refreshWindow);
        connect(&recorder, &AudioRecorder::isRecordingChanged, this, &BrintovaleApp::refreshWindow);
        connect(&recorder, &AudioRecorder::isTranscribingChanged, this, &BrintovaleApp::refreshWindow);
        connect(&recorder, &AudioRecorder::machineChanged, this, &BrintovaleApp::refreshWindow);
        const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
        m_window->setGuidance(wayland ? tr_("Wayland 下全局快捷键不可用：请用上面的按钮开始和停止听写，文字会留在剪贴板上。")
                                      : tr_("按住右 Ctrl 说话，松开后文字会输入到当前的输入框；也可以用上面的按钮。"));
        refreshWindow();
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void BrintovaleApp::installAccountHeader()
{
    // The account row above the pages; it shows "loading" until sign-in is built.
    auto *box = qobject_cast<QBoxLayout *>(m_window->layout());
    if (!box || !m_delegate.services().signIn.available)
        return;
    auto *header = new AccountHeaderWidget;
    box->insertWidget(0, header);
    AuthLive::whenReady(header, [header](AuthLive &live) { header->setAuth(&live); });
}

void BrintovaleApp::refreshWindow()
{
    if (!m_window)
        return;
    AppState &state = m_delegate.appState();
    AudioRecorder &recorder = m_delegate.recorder();
    m_window->setRecording(recorder.isRecording() || recorder.isStartRequested());
    m_window->setBusy(recorder.isTranscribing());
    m_window->setStatusText(state.currentTaskDescription());
    m_window->setErrorText(state.errorMessage().value_or(QString()));
    QStringList recent;
    for (const auto &r : state.recentTranscriptions())
        recent << r.preview();
    m_window->setRecentTexts(recent);
}

} // namespace brintovale
