#include "Views/AgentConnection/AgentConnectionController.h"

#include "Models/L10n.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/LocalAPI/LocalAPIConnectionService.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

static void initAgentConnectionResources()
{
    Q_INIT_RESOURCE(agent_connection);
    Q_INIT_RESOURCE(qmlcache_agent_connection);
}

namespace brintovale {

namespace {

const QString kAppLocationUnknown = QStringLiteral("无法确定 Brintovale 应用位置。请重启应用后重试。");
const QString kHelperMissing = QStringLiteral("MCP Helper 未随应用安装。请重新安装 Brintovale，或重新构建应用后再试。");
const QString kServiceStopped = QStringLiteral("本机转录服务未启动。请重启 Brintovale 后再复制 MCP 配置。");
const QString kInstructionFailed = QStringLiteral("无法生成 MCP 配置。请重试。");

} // namespace

std::optional<QString> AgentConnectionController::defaultHelperLocation()
{
    const QString dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty())
        return std::nullopt;
    // Installed: <prefix>/bin/Brintovale and <prefix>/libexec/brintovale/brintovale-mcp.
    const QString installed = QDir::cleanPath(dir + QStringLiteral("/../libexec/brintovale/brintovale-mcp"));
    const QString built = QDir::cleanPath(dir + QStringLiteral("/../MCP/brintovale-mcp"));
    if (!QFileInfo(installed).exists() && QFileInfo(built).exists())
        return built;
    return installed;
}

AgentConnectionController::Ports AgentConnectionController::live(LocalAPIConnectionService *service,
                                                                 std::function<bool()> isServerRunning)
{
    QPointer<LocalAPIConnectionService> guarded(service);
    Ports p;
    p.isServerRunning = std::move(isServerRunning);
    p.refreshConnectionManifest = [guarded] { return guarded && guarded->refreshConnectionManifest(); };
    p.helperLocation = [] { return defaultHelperLocation(); };
    p.instruction = [](const QString &helper, const QString &language) {
        return MCPAgentBootstrap::instruction(helper, language);
    };
    p.writeClipboard = [](const QString &text) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    };
    p.jobs = [guarded]() -> const JobMap * {
        if (!guarded || !guarded->transcriptionJobManager())
            return nullptr;
        return &guarded->transcriptionJobManager()->jobs();
    };
    p.language = [] { return L10n::language(); };
    return p;
}

AgentConnectionController::AgentConnectionController(Ports ports, QObject *parent)
    : QObject(parent), m_ports(std::move(ports))
{
    if (!m_ports.isExecutableFile)
        m_ports.isExecutableFile = [](const QString &path) {
            const QFileInfo info(path);
            return info.isFile() && info.isExecutable();
        };
    if (!m_ports.language)
        m_ports.language = [] { return L10n::language(); };
}

QString AgentConnectionController::render(const QString &key, const QStringList &args) const
{
    QString text = L10n::translated(key, m_ports.language());
    for (int i = 0; i < args.size(); ++i)
        text.replace(QLatin1Char('{') + QString::number(i) + QLatin1Char('}'), args.at(i));
    return text;
}

AgentConnectionController::CopyButton AgentConnectionController::copyButton() const
{
    if (m_copyError)
        return {render(QStringLiteral("重试")), m_didCopy, true};
    if (m_didCopy)
        return {render(QStringLiteral("已复制")), true, false};
    return {render(QStringLiteral("复制给你的 AI")), false, false};
}

bool AgentConnectionController::isServerRunning() const { return m_ports.isServerRunning && m_ports.isServerRunning(); }

QString AgentConnectionController::serviceStatusText() const
{
    return render(isServerRunning() ? QStringLiteral("已就绪") : QStringLiteral("未启动"));
}

std::optional<JobSnapshot> AgentConnectionController::activeRemoteJob() const
{
    const JobMap *jobs = m_ports.jobs ? m_ports.jobs() : nullptr;
    if (!jobs)
        return std::nullopt;
    for (const JobSnapshot &job : *jobs)
        if (job.sourceKind == ImportedTranscriptionSourceKind::agent
            && (job.status == ImportedTranscriptionJobStatus::queued
                || job.status == ImportedTranscriptionJobStatus::running))
            return job;
    return std::nullopt;
}

QString AgentConnectionController::apiStatusText() const
{
    const auto job = activeRemoteJob();
    if (!job)
        return render(QStringLiteral("本地 API 已就绪"));
    const QString progress = job->progressDescription.value_or(QString());
    return render(QStringLiteral("Agent 转录任务 · {0}"),
                  {render(progress.isEmpty() ? QStringLiteral("处理中") : progress)}); // the job's texts are keys
}

void AgentConnectionController::fail(const QString &message)
{
    m_copyError = render(message);
    m_didCopy = false;
    Q_EMIT changed();
}

void AgentConnectionController::copyMCPConfiguration()
{
    const std::optional<QString> helper = m_ports.helperLocation ? m_ports.helperLocation() : std::nullopt;
    if (!helper || helper->isEmpty())
        return fail(kAppLocationUnknown);
    if (!m_ports.isExecutableFile(*helper))
        return fail(kHelperMissing);
    // The files are only rewritten while the service runs.
    if (!isServerRunning() || !m_ports.refreshConnectionManifest || !m_ports.refreshConnectionManifest())
        return fail(kServiceStopped);
    const QString text = m_ports.instruction ? m_ports.instruction(*helper, m_ports.language()) : QString();
    if (text.isEmpty())
        return fail(kInstructionFailed);
    if (m_ports.writeClipboard)
        m_ports.writeClipboard(text);
    m_copyError.reset();
    m_didCopy = true;
    Q_EMIT changed();
    // Each press resets on its own timer, so an earlier press may end a later "copied" early.
    QPointer<AgentConnectionController> self(this);
    QTimer::singleShot(copiedResetMs, this, [self] {
        if (!self)
            return;
        self->m_didCopy = false;
        Q_EMIT self->changed();
    });
}

QUrl AgentConnectionController::pageSource()
{
    static const bool loaded = [] {
        initAgentConnectionResources();
        return true;
    }();
    Q_UNUSED(loaded);
    return QUrl(QStringLiteral("qrc:/Brintovale/AgentConnection/AgentConnectionPage.qml"));
}

} // namespace brintovale
