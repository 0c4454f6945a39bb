#pragma once
#include <QString>

namespace brintovale {

enum class LogLevel { info, debug, error, fault, defaultLevel };

// The small handle every component keeps as a member. Callable from any thread;
// it reads the clock and posts the line to the main thread, never touching disk.
class AppLog {
public:
    explicit AppLog(QString category, QString subsystem = QStringLiteral("com.brintovale.app"))
        : m_subsystem(std::move(subsystem)), m_category(std::move(category)) {}

    void info(const QString &message) const;
    void warning(const QString &message) const;
    void error(const QString &message) const;
    void debug(const QString &message) const;
    void fault(const QString &message) const;

    const QString &subsystem() const { return m_subsystem; }
    const QString &category() const { return m_category; }

private:
    QString m_subsystem;
    QString m_category;
};

} // namespace brintovale
