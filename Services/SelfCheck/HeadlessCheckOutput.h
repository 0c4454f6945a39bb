#pragma once
#include <QString>
#include <functional>

namespace brintovale {

// Where a headless check writes and how it ends the process: one KEY=VALUE line
// per call; `fail` ends with exit status 1 at once, `terminate` asks for the
// normal termination (exit status 0). Tests record the three instead.
struct HeadlessCheckOutput {
    std::function<void(const QString &line)> print;
    std::function<void()> fail;
    std::function<void()> terminate;

    // Standard output (flushed per line), _Exit(1), and the event loop's exit(0).
    static HeadlessCheckOutput process();
};

} // namespace brintovale
