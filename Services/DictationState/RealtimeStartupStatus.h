#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Start-up status of the realtime preview; the raw value is the case name.
enum class RealtimeStartupStatus {
    disabled,
    prewarming,
    ready,
    modelMissing,
    prewarmNotReady,
    preloadFailed,
    startedButNoInput,
    activeButNoTranscript,
    active,
};

QString rawValue(RealtimeStartupStatus status);
std::optional<RealtimeStartupStatus> realtimeStartupStatusFromRawValue(const QString &raw);
// The label published for diagnostics ("未启用" for disabled, ...).
QString label(RealtimeStartupStatus status);

} // namespace brintovale
