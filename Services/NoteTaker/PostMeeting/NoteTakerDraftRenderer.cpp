/*
 * Builds the text of a transcript draft from the JSON speaker artifact. render parses the
 * artifact, pairs utterance i of the recognition result with entry i of the "sources" array, and
 * has line format each pair. The transcript's leading header block, if closed, goes in front
 * unchanged. Two digests, one of the finished text and one of the artifact bytes, let a caller tie
 * the draft to its input.
 */
#include "Services/NoteTaker/PostMeeting/NoteTakerDraftRenderer.h"

#include "Services/NoteTaker/Transcripts/CanonicalJson.h"
#include "Services/Recognition/RecognitionResult.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

namespace brintovale {

// Start 1.5, end 3.25, source "microphone", label "S1" and text "hello" give "[1.500–3.250]
// microphone [S1]: hello"; without a label the second bracket is left out.
QString NoteTakerDraftRenderer::line(double start, double end, const QString &source,
                                     const std::optional<QString> &label, const QString &text)
{
    // 'f' with a fixed precision never groups and always uses a full stop.
    QString out = u'[' + QString::number(start, 'f', 3) + QChar(0x2013) + QString::number(end, 'f', 3)
                  + QStringLiteral("] ") + source;
    if (label)
        out += QStringLiteral(" [") + *label + u']';
    return out + QStringLiteral(": ") + text;
}

NoteTakerRenderedDraft NoteTakerDraftRenderer::render(const QByteArray &artifactBytes, const QString &currentTranscript)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(artifactBytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error("speaker artifact is not JSON");
    const QJsonObject o = doc.object();
    const auto result = RecognitionResult::fromJson(o.value(QStringLiteral("result")).toObject());
    const QJsonValue sources = o.value(QStringLiteral("sources"));
    if (!result || !sources.isArray() || !o.value(QStringLiteral("schema")).isDouble())
        throw std::runtime_error("speaker artifact lacks its keys");
    // Equal counts are what make indexing sources with the utterance index below valid.
    if (o.value(QStringLiteral("schema")).toDouble() != 1 || sources.toArray().size() != result->utterances.size())
        throw NoteTakerDraftMismatch();
    QStringList lines;
    for (int i = 0; i < result->utterances.size(); ++i) {
        const auto &u = result->utterances.at(i);
        const QString source = sources.toArray().at(i).toString();
        if (source != QLatin1String("microphone") && source != QLatin1String("system"))
            throw std::runtime_error("speaker artifact names an unknown source");
        lines << line(u.startTime, u.endTime, source, u.diarizationLabel, u.text);
    }
    QString header;
    // For "---\na: 1\n---\nBody" the closing marker is found at 8, so left(13) keeps the header
    // with its last newline and drops "Body". An opener with no closing marker gives an empty
    // header.
    if (currentTranscript.startsWith(QStringLiteral("---\n"))) {
        const qsizetype close = currentTranscript.indexOf(QStringLiteral("\n---\n"), 4);
        if (close >= 0)
            header = currentTranscript.left(close + 5);
    }
    NoteTakerRenderedDraft draft;
    draft.text = header + lines.join(u'\n') + u'\n';
    draft.draftDigest = noteTakerFingerprint(draft.text.toUtf8());
    draft.artifactDigest = noteTakerFingerprint(artifactBytes);
    return draft;
}

} // namespace brintovale
