#pragma once
#include <QString>
#include <functional>

namespace brintovale {

// The vocabulary's lines that go to the system log only (not the application
// log file): subsystem "com.brintovale", category "VocabularyStore" or
// "VocabularyLearner". Tests may watch the lines.
class VocabularySystemLog {
public:
    enum class Level { info, error };
    using Watcher = std::function<void(const QString &category, const QString &line)>;

    static void store(Level level, const QString &line);
    static void learner(const QString &line);
    static void setWatcherForTesting(Watcher watcher);
};

} // namespace brintovale
