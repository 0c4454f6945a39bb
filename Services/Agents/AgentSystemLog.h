#pragma once
#include <QString>
#include <functional>

namespace brintovale {

// The hook listener, the session tracker, the hook installer and the island write to
// the system log only (never to the application's own log file): their lines are
// frequent and carry agents' working folders and tool inputs.
class AgentSystemLog {
public:
    enum class Level { info, error };

    explicit AgentSystemLog(QString category) : m_category(std::move(category)) {}
    void info(const QString &message) const { write(Level::info, message); }
    void error(const QString &message) const { write(Level::error, message); }

    // Tests see every line (category, level, text) while an observer is set.
    using Observer = std::function<void(const QString &category, Level level, const QString &message)>;
    static void setObserverForTesting(Observer observer);

private:
    void write(Level level, const QString &message) const;
    QString m_category;
};

} // namespace brintovale
