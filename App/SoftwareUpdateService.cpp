#include "App/SoftwareUpdateService.h"

#include "App/AppState.h"
#include "App/UpdateCheckDialog.h"
#include "Models/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Updater/UpdateChecker.h"

#include <QDesktopServices>
#include <QPointer>
#include <utility>

namespace brintovale {

namespace {
const AppLog &softwareUpdateServiceLog()
{
    static const AppLog l(QStringLiteral("SoftwareUpdateService"));
    return l;
}
} // namespace

QUrl SoftwareUpdateService::defaultFeedURL() { return QUrl(QStringLiteral("https://brintovale.com/appcast.xml")); }

SoftwareUpdateService::SoftwareUpdateService(AppState &state, QString currentVersion, std::function<QUrl()> feedURL,
                                             std::shared_ptr<UpdateDialogPresenting> dialogs, QObject *parent)
    : QObject(parent), m_dialogs(dialogs ? std::move(dialogs) : std::make_shared<UpdateCheckDialog>()), m_state(state), m_currentVersion(std::move(currentVersion)),
      m_feedURL(feedURL ? std::move(feedURL) : [] {
          const auto stored = UserDefaults::standard()->object(QString::fromLatin1(feedURLKey));
          return stored && !stored->toString().isEmpty() ? QUrl(stored->toString()) : defaultFeedURL();
      }),
      m_checker(new UpdateChecker(this))
{
}

SoftwareUpdateService::~SoftwareUpdateService() = default;

void SoftwareUpdateService::startUpdaterIfNeeded(const QString &reason)
{
    if (m_started)
        return;
    m_started = true;
    const QUrl feed = m_feedURL();
    softwareUpdateServiceLog().info(QStringLiteral("Startup: update checks read %1://%2 (installing is the package manager's job), reason=%3")
                   .arg(feed.scheme(), feed.host(), reason));
    run(false);
}

void SoftwareUpdateService::checkForUpdates()
{
    m_started = true;
    using K = AppState::UpdateStatus::Kind;
    const K status = m_state.updateStatus().kind;
    if (status == K::failed || status == K::downloadFailed || status == K::installationFailed) {
        m_dialogs->dismiss(); // a retry starts over
    } else if (status == K::available && m_available && !m_dialogs->isVisible()) {
        // Found by a quiet check: the page opens at once, with no new check.
        openDownloadPage();
        return;
    } else if (m_dialogs->isVisible()) {
        m_dialogs->raise();
        return;
    }
    QPointer<SoftwareUpdateService> self(this);
    UpdateDialogContent checking;
    checking.title = L10n::translated(QStringLiteral("正在检查更新…"));
    checking.detail = L10n::translated(QStringLiteral("正在查找可用的新版本。"));
    checking.checking = true;
    checking.actionTitle = L10n::translated(QStringLiteral("取消"));
    m_dialogs->show(checking, [self] {
        if (self) self->cancelCheck();
    }, {});
    if (m_checking) {
        // The quiet start-up check is still under way: the user waits for its answer
        // rather than a click that shows nothing.
        m_userAwaitsCheck = true;
        m_state.setUpdateStatus({AppState::UpdateStatus::Kind::checking, {}, {}});
        return;
    }
    run(true);
}

void SoftwareUpdateService::cancelCheck()
{
    if (!m_checking)
        return;
    // The answer of the cancelled check is dropped when it comes.
    ++m_checkGeneration;
    m_checking = false;
    m_userAwaitsCheck = false;
    m_state.setUpdateStatus({AppState::UpdateStatus::Kind::idle, {}, {}});
}

void SoftwareUpdateService::showOutcomeDialog()
{
    using K = AppState::UpdateStatus::Kind;
    const AppState::UpdateStatus status = m_state.updateStatus();
    QPointer<SoftwareUpdateService> self(this);
    UpdateDialogContent content;
    std::function<void()> action;
    std::function<void()> onClose;
    switch (status.kind) {
    case K::available:
        content.title = L10n::render(QStringLiteral("发现新版本 {0}"), {status.version});
        content.detail = L10n::translated(QStringLiteral("在下载页面获取新版本，再用系统的软件包工具安装 Brintovale。"));
        content.actionTitle = L10n::translated(QStringLiteral("下载更新"));
        action = [self] {
            if (self) self->openDownloadPage();
        };
        onClose = [] {}; // closing leaves the release offered for the next check
        break;
    case K::upToDate:
        content.title = L10n::translated(QStringLiteral("已是最新版本"));
        content.detail = L10n::render(QStringLiteral("Brintovale {0} 是目前的最新版本。"), {m_currentVersion});
        content.actionTitle = L10n::translated(QStringLiteral("完成"));
        action = [] {};
        break;
    case K::failed:
        // The checker's own failures are fixed texts; a network error is Qt's own.
        content.title = L10n::translated(status.message);
        content.detail = L10n::translated(QStringLiteral("请检查网络连接后重试。"));
        content.actionTitle = L10n::translated(QStringLiteral("重试"));
        action = [self] {
            if (self) self->checkForUpdates();
        };
        onClose = [] {};
        break;
    default: return;
    }
    m_dialogs->show(content, std::move(action), std::move(onClose));
}

void SoftwareUpdateService::run(bool userInitiated)
{
    if (m_checking)
        return;
    m_checking = true;
    if (userInitiated)
        m_state.setUpdateStatus({AppState::UpdateStatus::Kind::checking, {}, {}});
    QPointer<SoftwareUpdateService> self(this);
    const quint64 generation = ++m_checkGeneration;
    m_checker->check(m_feedURL(), m_currentVersion, [self, quietly = !userInitiated, generation](const UpdateChecker::Outcome &o) {
        if (!self || self->m_checkGeneration != generation)
            return;
        self->m_checking = false;
        const bool userInitiated = !quietly || std::exchange(self->m_userAwaitsCheck, false);
        using K = AppState::UpdateStatus::Kind;
        switch (o.kind) {
        case UpdateChecker::Outcome::Kind::available:
            self->m_available = o.item;
            softwareUpdateServiceLog().info(QStringLiteral("update available version=") + o.item->displayVersion);
            self->m_state.setUpdateStatus({K::available, o.item->displayVersion, {}});
            Q_EMIT self->updateFound(o.item->displayVersion, o.item->downloadPage);
            break;
        case UpdateChecker::Outcome::Kind::upToDate:
            self->m_available.reset();
            self->m_state.setUpdateStatus({K::upToDate, {}, {}});
            break;
        case UpdateChecker::Outcome::Kind::failed:
            softwareUpdateServiceLog().warning(QStringLiteral("update check failed: ") + L10n::render(o.message, o.messageArgs, QStringLiteral("en")));
            self->m_failureKey = o.message;
            self->m_failureArgs = o.messageArgs;
            // A quiet start-up check that fails leaves the status alone.
            if (userInitiated)
                self->m_state.setUpdateStatus({K::failed, {}, self->failureText()});
            break;
        }
        if (userInitiated)
            self->showOutcomeDialog();
        Q_EMIT self->checkFinished();
    });
}

QString SoftwareUpdateService::failureText() const
{
    return L10n::render(QStringLiteral("无法检查更新：{0}。"), {L10n::render(m_failureKey, m_failureArgs)});
}

void SoftwareUpdateService::retranslate()
{
    AppState::UpdateStatus status = m_state.updateStatus();
    if (status.kind != AppState::UpdateStatus::Kind::failed || m_failureKey.isEmpty())
        return;
    status.message = failureText();
    m_state.setUpdateStatus(status);
}

bool SoftwareUpdateService::openDownloadPage()
{
    if (!m_available || m_available->downloadPage.isEmpty())
        return false;
    return QDesktopServices::openUrl(m_available->downloadPage);
}

} // namespace brintovale
