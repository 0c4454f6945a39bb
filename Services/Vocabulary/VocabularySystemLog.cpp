/*
 * Writes vocabulary messages to syslog as "[com.brintovale:category] line", after handing the
 * category and the bare line to a watcher if one is set.
 */
#include "Services/Vocabulary/VocabularySystemLog.h"

#include <mutex>
#include <syslog.h>

namespace brintovale {

namespace {
std::mutex g_mutex;
VocabularySystemLog::Watcher g_watcher;

void write(int priority, const QString &category, const QString &line)
{
    VocabularySystemLog::Watcher watcher;
    {
        // The watcher is copied under the lock and called after its release, so it may itself log
        // or replace the watcher without a deadlock on g_mutex.
        std::lock_guard lock(g_mutex);
        watcher = g_watcher;
    }
    if (watcher)
        watcher(category, line);
    const QByteArray text = (QStringLiteral("[com.brintovale:") + category + QStringLiteral("] ") + line).toUtf8();
    // The line is data, never a format string.
    syslog(priority, "%s", text.constData());
}
} // namespace

void VocabularySystemLog::store(Level level, const QString &line)
{
    write(level == Level::error ? LOG_ERR : LOG_INFO, QStringLiteral("VocabularyStore"), line);
}

void VocabularySystemLog::learner(const QString &line) { write(LOG_INFO, QStringLiteral("VocabularyLearner"), line); }

void VocabularySystemLog::setWatcherForTesting(Watcher watcher)
{
    std::lock_guard lock(g_mutex);
    g_watcher = std::move(watcher);
}

} // namespace brintovale
