#pragma once
#include <QByteArray>
#include <QString>

namespace brintovale {

// The ASR draft of "transcript.md": one line per utterance of the speaker artifact,
// below the transcript's existing header block, which is carried over byte for byte.
struct NoteTakerRenderedDraft {
    QString text;
    QString draftDigest;    // of text
    QString artifactDigest; // of the artifact bytes as read
    bool operator==(const NoteTakerRenderedDraft &) const = default;
};

class NoteTakerDraftRenderer {
public:
    // Throws std::runtime_error for malformed JSON, and the failure `externalChange`
    // reports when the artifact is of another schema or its counts disagree.
    static NoteTakerRenderedDraft render(const QByteArray &artifactBytes, const QString &currentTranscript);
    static QString line(double start, double end, const QString &source, const std::optional<QString> &label,
                        const QString &text);
};

// An artifact or transcript that is not what the pipeline wrote.
class NoteTakerDraftMismatch : public std::runtime_error {
public:
    NoteTakerDraftMismatch() : std::runtime_error("speaker artifact does not match its schema") {}
};

} // namespace brintovale
