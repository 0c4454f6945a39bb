#pragma once
#include "Services/Logging/AppLog.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <memory>
#include <mutex>

namespace brintovale {

class AppLogFileWriter;

// The process-wide sink behind AppLog: the system log (syslog), the file and the
// buffer of the newest 2000 lines. Main-thread object, created on first use.
class AppLogger : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList recentLogs READ recentLogs NOTIFY recentLogsChanged)
public:
    static constexpr int maxLogCount = 2000;

    static AppLogger &shared();

    // What every AppLog call does: silent in a unit-test host; otherwise stamps
    // the call-site time and hands the line to the main thread.
    static void enqueue(LogLevel level, const QString &subsystem, const QString &category,
                        const QString &message);

    void log(LogLevel level, const QString &subsystem, const QString &category, const QString &message,
             const QDateTime &callSiteTimestamp);

    QStringList recentLogs() const { return m_recentLogs; }

    static QString prefix(LogLevel level);
    static QString formatLine(const QDateTime &time, LogLevel level, const QString &category,
                              const QString &message);

    // The realtime start-up status label of the diagnostic report; any thread.
    QString latestRealtimeStatus() const
    {
        std::lock_guard<std::mutex> g(m_realtimeStatusLock);
        return m_latestRealtimeStatus;
    }
    void setLatestRealtimeStatus(const QString &label)
    {
        std::lock_guard<std::mutex> g(m_realtimeStatusLock);
        m_latestRealtimeStatus = label;
    }

    // Tests point the file at their own folder.
    void setFileWriterForTesting(std::unique_ptr<AppLogFileWriter> writer);
    void clearRecentLogsForTesting();

Q_SIGNALS:
    void recentLogsChanged();

private:
    AppLogger();
    ~AppLogger() override;
    void appendRecentLog(const QString &prefix, const QString &category, const QString &message,
                         const QDateTime &timestamp);

    QStringList m_recentLogs;
    std::unique_ptr<AppLogFileWriter> m_fileWriter;
    mutable std::mutex m_realtimeStatusLock;
    QString m_latestRealtimeStatus = QStringLiteral("未启用");
};

} // namespace brintovale
