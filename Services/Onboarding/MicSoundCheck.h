#pragma once

namespace brintovale {

// The sound test's rule: every 0.05 s evaluation with a level above 0.1 adds 0.05 s
// of heard sound; 0.5 s of it passes the test, which may add up across pauses.
// The test fails when 5 s pass first. Exactly one of passed and failed ends a run,
// or neither when the run is abandoned.
struct MicSoundCheck {
    static constexpr int tickMs = 50;
    static constexpr int timeoutMs = 5000;

    bool active = false;
    bool passed = false;
    bool failed = false;
    double aboveThresholdTime = 0;

    void start()
    {
        active = true;
        passed = false;
        failed = false;
        aboveThresholdTime = 0;
    }
    // One evaluation; true when it passed the test (the run then ends).
    bool tick(float level)
    {
        if (!active || !(level > 0.1f))
            return false;
        aboveThresholdTime += 0.05;
        if (aboveThresholdTime < 0.5)
            return false;
        passed = true;
        active = false;
        return true;
    }
    // The time-out; true when it failed the test.
    bool timeOut()
    {
        if (!active || passed)
            return false;
        failed = true;
        active = false;
        return true;
    }
    // The page went away: the run ends with neither flag set.
    void abandon() { active = false; }
};

} // namespace brintovale
