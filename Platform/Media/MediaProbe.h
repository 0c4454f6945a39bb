#pragma once
#include <QString>
#include <stdexcept>

namespace brintovale {

// A media file that cannot be opened or read; the message names the file and the reason.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// What the file-transcription steps ask of a media file, answered by FFmpeg with the
// "file" protocol only and an allow-list of plain containers: playlists, concat lists,
// image sequences and network formats are refused however the file is named.
class MediaProbe {
public:
    // True when the file holds at least one audio stream; throws MediaError when it cannot
    // be opened as media.
    static bool hasAudioTrack(const QString &path);
    // Seconds; throws MediaError when the file cannot be opened. 0 when unknown.
    static double duration(const QString &path);
    // Writes [start, end) seconds of the file's first audio stream as AAC in an MPEG-4
    // audio file (".m4a"). Throws MediaError.
    static void exportM4A(const QString &source, const QString &destination, double start, double end);

    static const char *allowedDemuxers();
};

} // namespace brintovale
