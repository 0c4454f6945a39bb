#pragma once
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"

#include <QString>
#include <functional>
#include <utility>

namespace brintovale {

// The file services the post-meeting pipeline needs of the vault and of the audio
// layer, as one port: the composition root fills it from the vault; posix() is the
// plain Linux form (link-free paths, single-link regular files, bounded sizes).
struct PostMeetingFiles {
    // Whole file below root, at most limit bytes.
    NoteTakerBoundedRead read;
    // SHA-256 (lowercase hex) of a regular single-link file below root; may run on any
    // thread and should poll `cancelled` between chunks.
    std::function<QString(const QString &file, const QString &root, const std::function<bool()> &cancelled)> digest;
    // Length in frames and sample rate of an audio file; throws when it cannot be opened.
    std::function<std::pair<qint64, double>(const QString &file)> audioInfo;

    // Called after each durable write of the pipeline's own files (record, artifact);
    // tests take their crash points here.
    std::function<void(const QString &file)> afterWrite;

    static PostMeetingFiles posix();
};

// Thrown by the plain file services; `externalChange` marks a file that is not what it
// must be (a link, several links, not a regular file, too large).
class PostMeetingFileError : public std::runtime_error {
public:
    PostMeetingFileError(QString message, bool externalChange)
        : std::runtime_error(message.toStdString()), m_externalChange(externalChange)
    {
    }
    bool externalChange() const { return m_externalChange; }

private:
    bool m_externalChange;
};

} // namespace brintovale
