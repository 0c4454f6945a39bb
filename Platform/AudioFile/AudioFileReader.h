#pragma once
#include <QString>
#include <span>
#include <vector>

namespace brintovale {

// Reads a whole audio file as mono float samples at one rate: libsndfile for WAV, FLAC,
// CAF and AIFF; FFmpeg (the "file" protocol only, plain containers only) for compressed
// audio and for the audio inside video; libsoxr for the rate change. Channels are
// averaged. Throws AudioFileError.
class AudioFileReader {
public:
    static constexpr int kRecognitionSampleRate = 16000;
    static constexpr qint64 kMaxFrames = qint64(1) << 32;
    // Rates outside this range are refused: a hostile header (say 1 Hz) would otherwise
    // make the rate change produce billions of samples from a few kilobytes.
    static constexpr int kMinSampleRate = 4000;
    static constexpr int kMaxSampleRate = 768000;

    // Samples are held to ±kSampleLimit (real audio lies within ±1; a float file may hold
    // anything, and huge values would overflow the rate change).
    static constexpr float kSampleLimit = 8.0f;

    // Non-finite samples (NaN, ±Inf in a float file) come back as silence, huge ones held
    // to ±kSampleLimit: every sample returned is finite.
    static std::vector<float> readMono(const QString &path, int targetRate = kRecognitionSampleRate);

    // The file's length in seconds from its header: libsndfile where it opens the file,
    // FFmpeg's container or stream duration otherwise (AAC, M4A, ...).
    static double durationSeconds(const QString &path);

    // Rate change of mono samples, flushed at the end (exposed for callers that decode
    // audio themselves); input and output are held like readMono's.
    static std::vector<float> resample(std::span<const float> samples, int fromRate, int toRate);
};

} // namespace brintovale
