#include "App/SoftwareUpdateService.h"

#include "App/AppState.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Updater/UpdateChecker.h"

#include <QDesktopServices>
#include <QPointer>

namespace brintovale {

namespace {
const AppLog &log()
{
    static const AppLog l(QStringLiteral("SoftwareUpdateService"));
    return l;
}
} // namespace

QUrl SoftwareUpdateService::defaultFeedURL() { return QUrl(QStringLiteral("https://brintovale.com/appcast.xml")); }

SoftwareUpdateService::SoftwareUpdateService(AppState &state, QString currentVersion, std::function<QUrl()> feedURL,
                                             QObject *parent)
    : QObject(parent), m_state(state), m_currentVersion(std::move(currentVersion)),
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
    log().info(QStringLiteral("Startup: update checks read %1://%2 (installing is the package manager's job), reason=%3")
                   .arg(feed.scheme(), feed.host(), reason));
    run(false);
}

void SoftwareUpdateService::checkForUpdates()
{
    m_started = true;
    run(true);
}

void SoftwareUpdateService::run(bool userInitiated)
{
    if (m_checking)
        return;
    m_checking = true;
    if (userInitiated)
        m_state.setUpdateStatus({AppState::UpdateStatus::Kind::checking, {}, {}});
    QPointer<SoftwareUpdateService> self(this);
    m_checker->check(m_feedURL(), m_currentVersion, [self, userInitiated](const UpdateChecker::Outcome &o) {
        if (!self)
            return;
        self->m_checking = false;
        using K = AppState::UpdateStatus::Kind;
        switch (o.kind) {
        case UpdateChecker::Outcome::Kind::available:
            self->m_available = o.item;
            log().info(QStringLiteral("update available version=") + o.item->displayVersion);
            self->m_state.setUpdateStatus({K::available, o.item->displayVersion, {}});
            Q_EMIT self->updateFound(o.item->displayVersion, o.item->downloadPage);
            break;
        case UpdateChecker::Outcome::Kind::upToDate:
            self->m_available.reset();
            self->m_state.setUpdateStatus({K::upToDate, {}, {}});
            break;
        case UpdateChecker::Outcome::Kind::failed:
            log().warning(QStringLiteral("update check failed: ") + o.message);
            // A quiet start-up check that fails leaves the status alone.
            if (userInitiated)
                self->m_state.setUpdateStatus({K::failed, {}, o.message});
            break;
        }
        Q_EMIT self->checkFinished();
    });
}

bool SoftwareUpdateService::openDownloadPage()
{
    if (!m_available || m_available->downloadPage.isEmpty())
        return false;
    return QDesktopServices::openUrl(m_available->downloadPage);
}

} // namespace brintovale
