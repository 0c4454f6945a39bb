#pragma once
#include <functional>
#include <QFileInfo>
#include <QString>
#include <chrono>
#include <stdexcept>

namespace brintovale {

// A media file that cannot be opened or read; the message names the file and the reason.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message), m_reason(message)
    {
    }
    MediaError(const QString &path, const QString &reason) : MediaError(QFileInfo(path).fileName() + u": " + reason)
    {
        m_reason = reason;
        m_path = path;
    }
    // The range asked of an export holds no audio: the stream ends before it, though the
    // container announced a longer duration (padding of the last frame, an estimate).
    static MediaError noAudioInRange(const QString &path)
    {
        MediaError e(path, QStringLiteral("no audio in the requested range"));
        e.m_noAudioInRange = true;
        return e;
    }
    const QString &message() const { return m_message; }
    // The reason alone, without the file's name.
    const QString &reason() const { return m_reason; }
    // The file the failure is about (the source read or the file written); may be empty.
    const QString &path() const { return m_path; }
    bool isNoAudioInRange() const { return m_noAudioInRange; }

private:
    QString m_message;
    QString m_reason;
    QString m_path;
    bool m_noAudioInRange = false;
};

// What the file-transcription steps ask of a media file, answered by FFmpeg over the
// bounded reads of MediaInput and an allow-list of plain containers: playlists, concat
// lists, image sequences and network formats are refused however the file is named.
class MediaProbe {
public:
    static constexpr std::chrono::milliseconds kProbeDeadline{10000};

    // True when the file holds at least one audio stream; throws MediaError when it cannot
    // be opened as media, or not within the deadline.
    static bool hasAudioTrack(const QString &path, std::chrono::milliseconds deadline = kProbeDeadline);
    // Seconds; throws MediaError when the file cannot be opened. 0 when unknown.
    static double duration(const QString &path, std::chrono::milliseconds deadline = kProbeDeadline);
    // Writes [start, end) seconds of the file's first audio stream in an MPEG-4 audio
    // file (".m4a"): a whole AAC or ALAC stream as it is (its packets copied), anything
    // else encoded as ALAC, losslessly. Throws MediaError. The file must open within the
    // probe deadline; decoding then takes as long as the file needs.
    // `stopRequested` is asked as the export goes: true ends it early (the partial file stays).
    static void exportM4A(const QString &source, const QString &destination, double start, double end,
                          const std::function<bool()> &stopRequested = {});

    static const char *allowedDemuxers();
};

} // namespace brintovale
