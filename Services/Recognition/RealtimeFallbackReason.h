#pragma once

namespace brintovale {

// Why a realtime preview runs in fallback mode or gave up.
enum class RealtimeFallbackReason {
    noInputFrames,          // no audio within 0.8 s of the start
    noPartialTimeout,       // voiced audio but no text, or an empty final pass
    finalizingTimeout,      // the final pass missed its 4 s limit
    streamingError,         // vocabulary only: recognizer errors fail the run instead
    directWriteUnavailable, // the preview is shown, not written into the field
};

} // namespace brintovale
