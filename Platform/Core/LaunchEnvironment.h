#pragma once
#include <QProcessEnvironment>
#include <QString>
#include <optional>

namespace brintovale {

// The process environment as read at start-up, plus the in-process values that
// stand in for variables the application would otherwise set at run time
// (model-hub endpoints, the model cache folder). Nothing here calls setenv:
// child processes receive these values through processEnvironment().
class LaunchEnvironment {
public:
    // The application's desktop id: the name of its .desktop file without the
    // suffix, reverse-DNS as desktops and portals expect (portal 1.16 takes an id
    // from the systemd scope "app-<id>-….scope" only when it has two dots).
    static constexpr const char *desktopId = "com.brintovale.Brintovale";

    // "BRINTOVALE_UNIT_TEST_HOST" is exactly "1". Read from the live environment
    // on every call, so tests can switch it.
    static bool isUnitTestHost();

    static QString value(const QString &name);

    // In-process overrides (mutex-guarded). An empty optional removes the override.
    static void setOverride(const QString &name, const std::optional<QString> &value);
    static std::optional<QString> override(const QString &name);

    // An override if present, else the start-up environment.
    static QString effectiveValue(const QString &name);

    // The system environment with every override applied; for child processes.
    static QProcessEnvironment processEnvironment();
};

} // namespace brintovale
