#pragma once
#include <QStringList>

namespace brintovale {

class AppDelegate;

// The composition root's side of the headless self-check mode: the registry of
// pluggable checks, the settings that never reach the disk, the host the checks
// reach the application through, and the start of the one requested check.
class HeadlessSelfCheck {
public:
    // Whether the command line asks for a check (the registry's flags included).
    static bool requested(const QStringList &arguments);
    // Every shared settings store reads its file once and keeps changes in memory.
    static void useNonPersistingSettings();
    // Starts the requested check on the event loop; false when none is requested.
    static bool launch(AppDelegate &delegate, const QStringList &arguments);
};

} // namespace brintovale
