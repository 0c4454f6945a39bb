#pragma once
#include <QString>
#include <optional>
#include <span>

namespace brintovale {

// The transcripts the stand-in recognizer knows, keyed by the SHA-256 of the samples'
// bytes, plus two switches that exist only for tests. Process-wide and thread-safe.
class StandInTranscriptRegistry {
public:
    static QString digest(std::span<const float> samples);

    static void registerTranscript(std::span<const float> samples, const QString &text);
    static void registerDigest(const QString &digest, const QString &text);
    static std::optional<QString> transcript(std::span<const float> samples);
    static void clear(); // forgets every transcript and turns every switch off

    // Test only: voiced audio without a transcript decodes to "voice-" + the first
    // eight hex digits of its digest instead of failing.
    static void setPlaceholderEnabled(bool enabled);
    static bool placeholderEnabled();

    // Test only: silent audio decodes to the context (a real model sometimes echoes it).
    static void setEchoContextOnSilence(bool enabled);
    static bool echoContextOnSilence();

    // Test only: voiced audio without a transcript of its own decodes to this text
    // (a live recording never has the same samples twice). Empty optional: off.
    static void setVoicedFallback(const std::optional<QString> &text);
    static std::optional<QString> voicedFallback();
};

} // namespace brintovale
