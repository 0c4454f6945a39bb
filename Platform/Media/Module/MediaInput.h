#pragma once
#include "Platform/Media/MediaProbe.h"
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

struct AVFormatContext;
struct AVIOContext;

namespace brintovale {

// An FFmpeg demuxer over one local regular file, with every read bounded: the file is
// opened without blocking (a FIFO or a device is refused, never waited on), read through
// our own I/O so a read that would block waits only until the deadline, the deadline is
// also FFmpeg's interrupt check, the probe reads a bounded amount, and a WAV whose audio
// data ends long before the file (a preallocated or crash-cut recording padded with
// zeros, which the demuxer would walk a few bytes at a time) is refused up front.
// Only the allow-listed plain containers are taken. Throws MediaError.
class MediaInput {
public:
    static constexpr std::chrono::milliseconds kProbeDeadline = MediaProbe::kProbeDeadline;
    // Bytes and stream time the stream probe may read.
    static constexpr qint64 kProbeBytes = 5 * 1024 * 1024;
    static constexpr qint64 kAnalyzeMicroseconds = 10 * 1000 * 1000;
    // A WAV may carry this much after its audio data before it counts as padded.
    static constexpr qint64 kWaveTrailingLimit = 1024 * 1024;

    // Opens the file and reads its stream information within the deadline.
    MediaInput(const QString &path, std::chrono::milliseconds deadline = kProbeDeadline);
    MediaInput(const MediaInput &) = delete;
    MediaInput &operator=(const MediaInput &) = delete;

    AVFormatContext *format() const { return m_open.format; }
    // Reading the streams after the probe: a new limit from now, or none (a long file
    // decodes for as long as it takes; a read that would block still gives up after
    // kProbeDeadline without a byte).
    void setDeadline(std::optional<std::chrono::milliseconds> deadline);
    bool timedOut() const { return m_timedOut; }

    // The reason a RIFF/WAVE file at the descriptor is refused, or nothing. Reads the
    // chunk headers, and for audio data "to the end of the file" a few samples of its end.
    static std::optional<QString> paddedWaveReason(int fd, qint64 fileSize);
    // The same for a file that starts with ID3 tags followed by zeros.
    static std::optional<QString> paddedTagReason(int fd, qint64 fileSize);
    // More chunks than any recording holds: the file is refused rather than walked.
    static constexpr int kMostWaveChunks = 4096;

private:
    static int readPacket(void *opaque, uint8_t *buffer, int size);
    static int64_t seekPacket(void *opaque, int64_t offset, int whence);
    static int interrupted(void *opaque);
    bool expired() const;

    // Released when the constructor throws as well.
    struct Open {
        int fd = -1;
        AVFormatContext *format = nullptr;
        AVIOContext *io = nullptr;
        Open() = default;
        Open(const Open &) = delete;
        Open &operator=(const Open &) = delete;
        ~Open();
    };

    QString m_path;
    qint64 m_size = 0;
    Open m_open;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_hasDeadline = true;
    bool m_timedOut = false;
};

} // namespace brintovale
