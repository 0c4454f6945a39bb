#pragma once

namespace brintovale {

// The application-wide pipeline status shown in the status line.
enum class PipelineStatus {
    idle,
    pendingConfig,
    deviceConnected,
    listening,
    streaming,
    streamingFallback,
    copying,
    slicing,
    transcribing,
    saving,
    complete,
    error,
};

} // namespace brintovale
