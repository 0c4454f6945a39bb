/*
 * Answers lookups from a mutex-guarded map of overrides first and the real process environment
 * second. Setting an override changes only the map, so getenv in this process does not see it; a
 * child does when it is started with the environment built here.
 */
#include "Platform/Core/LaunchEnvironment.h"

#include <QHash>
#include <mutex>

namespace brintovale {

namespace {
std::mutex g_launchEnvironmentMutex;
// Takes no lock itself: callers hold g_launchEnvironmentMutex for as long as they use the map.
QHash<QString, QString> &overrides()
{
    static QHash<QString, QString> map;
    return map;
}
} // namespace

bool LaunchEnvironment::isUnitTestHost()
{
    return qgetenv("BRINTOVALE_UNIT_TEST_HOST") == "1";
}

QString LaunchEnvironment::value(const QString &name)
{
    return qEnvironmentVariable(name.toLocal8Bit().constData());
}

void LaunchEnvironment::setOverride(const QString &name, const std::optional<QString> &value)
{
    std::lock_guard lock(g_launchEnvironmentMutex);
    if (value)
        overrides().insert(name, *value);
    else
        overrides().remove(name);
}

std::optional<QString> LaunchEnvironment::override(const QString &name)
{
    std::lock_guard lock(g_launchEnvironmentMutex);
    auto it = overrides().constFind(name);
    if (it == overrides().constEnd())
        return std::nullopt;
    return *it;
}

QString LaunchEnvironment::effectiveValue(const QString &name)
{
    // Presence decides, not content: an override set to an empty string still hides the real
    // variable.
    if (auto o = override(name))
        return *o;
    return value(name);
}

QProcessEnvironment LaunchEnvironment::processEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::lock_guard lock(g_launchEnvironmentMutex);
    // insert replaces a system variable of the same name, so the override wins.
    for (auto it = overrides().constBegin(); it != overrides().constEnd(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

} // namespace brintovale
