#include "Platform/Logging/AppLogger.h"

#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Core/SerialExecutor.h"
#include "Platform/Logging/AppLogFileWriter.h"
#include "Platform/Logging/DeliveryDiagnostics.h"
#include "Platform/Logging/DiagnosticProbes.h"
#include "Platform/Logging/DiagnosticReport.h"

#include <QCoreApplication>
#include <QDir>

#include <QPointer>
#include <mutex>
#include <syslog.h>

namespace brintovale {

namespace {

int syslogPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return LOG_INFO;
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
    case LogLevel::defaultLevel: return LOG_NOTICE;
    }
    return LOG_NOTICE;
}

} // namespace

AppLogger::AppLogger() : m_writer(std::make_unique<SerialExecutor>("app-log"))
{
    openlog("Brintovale", LOG_PID, LOG_USER);
    // The first touch may come from a worker setting a status slot; the
    // logger's signals belong to the main thread all the same.
    if (QCoreApplication *app = QCoreApplication::instance())
        moveToThread(app->thread());
}

AppLogger::~AppLogger() = default;

AppLogger &AppLogger::shared()
{
    // Never destroyed: lines may still arrive while statics are torn down.
    static AppLogger *instance = new AppLogger();
    return *instance;
}

QString AppLogger::prefix(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return QStringLiteral("ℹ️ [INFO]");
    case LogLevel::debug: return QStringLiteral("🐛 [DEBUG]");
    case LogLevel::error: return QStringLiteral("❌ [ERROR]");
    case LogLevel::fault: return QStringLiteral("💥 [FAULT]");
    case LogLevel::defaultLevel: break;
    }
    return QStringLiteral("📝 [DEFAULT]");
}

namespace {
QString formatWithPrefix(const QDateTime &time, const QString &prefix, const QString &category,
                         const QString &message)
{
    return QLatin1Char('[') + time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        + QStringLiteral("] ") + prefix + QStringLiteral(" [") + category + QStringLiteral("] - ") + message;
}
} // namespace

QString AppLogger::formatLine(const QDateTime &time, LogLevel level, const QString &category,
                              const QString &message)
{
    return formatWithPrefix(time, prefix(level), category, message);
}

void AppLogger::enqueue(LogLevel level, const QString &subsystem, const QString &category,
                        const QString &message)
{
    if (LaunchEnvironment::isUnitTestHost())
        return;
    const QDateTime now = QDateTime::currentDateTime();
    AppLogger &logger = shared();
    if (!QCoreApplication::instance()) {
        // Before the application object or after it: at once, on the calling thread.
        logger.log(level, subsystem, category, message, now);
        return;
    }
    static std::once_flag drainAtExit;
    std::call_once(drainAtExit, [] {
        // The last lines of a normal exit still reach the file before the statics
        // go, without an exit that waits long on a disk that does not answer.
        qAddPostRoutine([] { AppLogger::shared().waitForQueuedLines(std::chrono::seconds(1)); });
    });
    // The file and the system log are written on the logger's own thread, in the
    // order the lines come: a main thread that is busy or waits holds back no line
    // of another thread, and no line waits for the disk on the caller's thread.
    logger.m_writer->post([=] { AppLogger::shared().writeLine(level, subsystem, category, message, now); });
    logger.postRecentLog(level, category, message, now);
}

void AppLogger::log(LogLevel level, const QString &subsystem, const QString &category,
                    const QString &message, const QDateTime &callSiteTimestamp)
{
    writeLine(level, subsystem, category, message, callSiteTimestamp);
    postRecentLog(level, category, message, callSiteTimestamp);
}

void AppLogger::writeLine(LogLevel level, const QString &subsystem, const QString &category, const QString &message,
                          const QDateTime &callSiteTimestamp)
{
    const QByteArray sys = (QLatin1Char('[') + subsystem + QLatin1Char(':') + category + QStringLiteral("] ")
                            + message).toUtf8();
    syslog(syslogPriority(level), "%s", sys.constData());

    std::lock_guard guard(m_fileWriterLock);
    if (!m_fileWriter)
        m_fileWriter = std::make_unique<AppLogFileWriter>();
    m_fileWriter->append(formatLine(callSiteTimestamp, level, category, message));
}

void AppLogger::postRecentLog(LogLevel level, const QString &category, const QString &message,
                              const QDateTime &callSiteTimestamp)
{
    const QString p = prefix(level);
    QPointer<AppLogger> self(this);
    runOnMain([self, p, category, message, callSiteTimestamp] {
        if (self)
            self->appendRecentLog(p, category, message, callSiteTimestamp);
    });
}

bool AppLogger::waitForQueuedLines(std::chrono::milliseconds timeout)
{
    return m_writer->waitForQueued(timeout);
}

void AppLogger::appendRecentLog(const QString &prefix, const QString &category, const QString &message,
                                const QDateTime &timestamp)
{
    m_recentLogs.append(formatWithPrefix(timestamp, prefix, category, message));
    if (m_recentLogs.size() > maxLogCount)
        m_recentLogs.remove(0, m_recentLogs.size() - maxLogCount);
    Q_EMIT recentLogsChanged();
}

std::optional<DeliveryDiagnostics> AppLogger::latestDeliveryDiagnostics() const
{
    std::lock_guard guard(m_deliveryDiagnosticsLock);
    if (!m_latestDeliveryDiagnostics)
        return std::nullopt;
    return *m_latestDeliveryDiagnostics;
}

void AppLogger::setLatestDeliveryDiagnostics(const DeliveryDiagnostics &diagnostics)
{
    auto copy = std::make_unique<DeliveryDiagnostics>(diagnostics);
    std::lock_guard guard(m_deliveryDiagnosticsLock);
    m_latestDeliveryDiagnostics.swap(copy);
}

QString AppLogger::latestRealtimeStatus() const
{
    std::lock_guard guard(m_realtimeStatusLock);
    return m_latestRealtimeStatus;
}

void AppLogger::setLatestRealtimeStatus(const QString &status)
{
    std::lock_guard guard(m_realtimeStatusLock);
    m_latestRealtimeStatus = status;
}

QString AppLogger::latestRealtimeSnapshotSummary() const
{
    std::lock_guard guard(m_realtimeSnapshotLock);
    return m_latestRealtimeSnapshotSummary;
}

void AppLogger::setLatestRealtimeSnapshotSummary(const QString &summary)
{
    std::lock_guard guard(m_realtimeSnapshotLock);
    m_latestRealtimeSnapshotSummary = summary;
}

void AppLogger::setDiagnosticProbes(const DiagnosticProbes &probes)
{
    m_probes = std::make_unique<DiagnosticProbes>(probes);
}

QString AppLogger::logFilePath() const
{
    // Without a writer yet, name the file it will write rather than create it.
    std::lock_guard guard(m_fileWriterLock);
    if (m_fileWriter)
        return m_fileWriter->fileURL();
    return QDir(AppLogFileWriter::defaultDirectory()).filePath(QStringLiteral("app.log"));
}

QString AppLogger::exportDiagnosticReport() const
{
    DiagnosticReport::State state;
    state.now = QDateTime::currentDateTime();
    state.logFilePath = logFilePath();
    state.realtimeStatus = latestRealtimeStatus();
    state.realtimeSnapshotSummary = latestRealtimeSnapshotSummary();
    state.delivery = latestDeliveryDiagnostics();
    state.recentLogs = m_recentLogs;
    if (m_probes)
        return DiagnosticReport::build(*m_probes, state);
    return DiagnosticReport::build(DiagnosticProbes::basic(), state);
}

void AppLogger::setFileWriterForTesting(std::unique_ptr<AppLogFileWriter> writer)
{
    // The lines logged before go to the file they were logged for.
    m_writer->waitForQueued(std::chrono::seconds(10));
    std::lock_guard guard(m_fileWriterLock);
    m_fileWriter = std::move(writer);
}

void AppLogger::clearRecentLogsForTesting()
{
    m_recentLogs.clear();
    Q_EMIT recentLogsChanged();
}

} // namespace brintovale
