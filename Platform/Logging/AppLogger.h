#pragma once
#include "Platform/Logging/AppLog.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace brintovale {

class AppLogFileWriter;
class SerialExecutor;
struct DeliveryDiagnostics;
struct DiagnosticProbes;

// The process-wide sink behind AppLog: the system log (syslog), the file and the
// buffer of the newest 2000 lines. Main-thread object (the buffer and its signal),
// created on first use; the file is written on the logger's own thread.
class AppLogger : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList recentLogs READ recentLogs NOTIFY recentLogsChanged)
public:
    static constexpr int maxLogCount = 2000;

    static AppLogger &shared();

    // What every AppLog call does: silent in a unit-test host; otherwise stamps
    // the call-site time, hands the line to the logger's thread for the file and
    // the system log, and to the main thread for the buffer. Any thread.
    static void enqueue(LogLevel level, const QString &subsystem, const QString &category,
                        const QString &message);

    // The same, with the file written before it returns.
    void log(LogLevel level, const QString &subsystem, const QString &category, const QString &message,
             const QDateTime &callSiteTimestamp);

    // Waits at most `timeout` for the lines handed over so far to be written; whether they were.
    bool waitForQueuedLines(std::chrono::milliseconds timeout);

    QStringList recentLogs() const { return m_recentLogs; }

    // The diagnostic slots: shared by components on any thread, each behind its
    // own lock, held only to copy or replace the value.
    std::optional<DeliveryDiagnostics> latestDeliveryDiagnostics() const;
    void setLatestDeliveryDiagnostics(const DeliveryDiagnostics &diagnostics);
    QString latestRealtimeStatus() const;
    void setLatestRealtimeStatus(const QString &status);
    QString latestRealtimeSnapshotSummary() const;
    void setLatestRealtimeSnapshotSummary(const QString &summary);

    // The application installs the desktop probes at launch; until then the
    // report uses DiagnosticProbes::basic(). Main thread.
    void setDiagnosticProbes(const DiagnosticProbes &probes);
    // The whole report at this moment. Main thread (it reads recentLogs).
    QString exportDiagnosticReport() const;
    // The current log file.
    QString logFilePath() const;

    static QString prefix(LogLevel level);
    static QString formatLine(const QDateTime &time, LogLevel level, const QString &category,
                              const QString &message);

    // Tests point the file at their own folder (after the lines logged so far are written).
    void setFileWriterForTesting(std::unique_ptr<AppLogFileWriter> writer);
    void clearRecentLogsForTesting();

Q_SIGNALS:
    void recentLogsChanged();

private:
    AppLogger();
    ~AppLogger() override;
    void appendRecentLog(const QString &prefix, const QString &category, const QString &message,
                         const QDateTime &timestamp);
    void writeLine(LogLevel level, const QString &subsystem, const QString &category, const QString &message,
                   const QDateTime &callSiteTimestamp);
    void postRecentLog(LogLevel level, const QString &category, const QString &message,
                       const QDateTime &callSiteTimestamp);

    QStringList m_recentLogs;

    mutable std::mutex m_deliveryDiagnosticsLock;
    std::unique_ptr<DeliveryDiagnostics> m_latestDeliveryDiagnostics;
    mutable std::mutex m_realtimeStatusLock;
    QString m_latestRealtimeStatus = QStringLiteral("未启用");
    mutable std::mutex m_realtimeSnapshotLock;
    QString m_latestRealtimeSnapshotSummary = QStringLiteral("暂无");
    std::unique_ptr<DiagnosticProbes> m_probes;

    mutable std::mutex m_fileWriterLock;
    std::unique_ptr<AppLogFileWriter> m_fileWriter;
    std::unique_ptr<SerialExecutor> m_writer;
};

} // namespace brintovale
