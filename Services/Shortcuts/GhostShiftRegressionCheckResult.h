#pragma once

namespace brintovale {

// The nine flags of the ghost-Shift fixture replayed through the registry rules.
struct GhostShiftRegressionCheckResult {
    bool staleShiftTranslateMatched = false;
    bool recentShiftTranslateMatched = false;
    bool fnSingleDelayedWithSpaceChord = false;
    bool fnSpaceWinsOverFn = false;
    bool fnSingleNotDelayedWithoutChord = false;
    bool fnTabFiresPendingSingleBeforeCycling = false;
    bool fnSpaceChordMatches = false;
    bool duplicateActivationIgnored = false;
    bool fnSingleNeedsFallbackWithoutTap = false;
    bool operator==(const GhostShiftRegressionCheckResult &) const = default;
};

} // namespace brintovale
