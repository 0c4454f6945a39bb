#pragma once

namespace brintovale {

// The phase a realtime preview reports with its session state. `finalizing` is part of
// the vocabulary; the coordinator never reports it.
enum class RealtimeDictationPhase { listening, streaming, streamingFallback, finalizing };

} // namespace brintovale
