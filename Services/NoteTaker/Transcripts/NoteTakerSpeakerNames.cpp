/*
 * Turns a recognition result plus the user's naming decisions into the text of a speaker-named
 * transcript. Each utterance is first given a participant key, from a turn override, a label
 * assignment or a key derived from the label. resolvedTurns() adds names, colours, reviews and
 * sources to it, resolvedParagraphs() merges neighbouring turns that canAppend() accepts, and
 * publishedText() prints the paragraphs. All of this is computed afresh from the state's fields on
 * every call and changes none of them. An utterance's index, its ordinal, is what ties overrides,
 * reviews and sources to it.
 */
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"

#include "Models/L10n.h"
#include "Platform/Core/UnicodeText.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <cmath>

namespace brintovale {

using Names = NoteTakerSpeakerNames;

namespace {

const QString kParticipantPrefix = QStringLiteral("participant-");
// colorToken() indexes this by three hash bits, so it needs exactly eight entries, and reordering
// them would change the colours derived for existing keys.
const char *const kPalette[8] = {"blue", "violet", "teal", "orange", "pink", "green", "indigo", "brown"};

// Returns 0 for empty text. A trailing surrogate pair is combined into one code point; an unpaired
// surrogate is returned as it stands.
char32_t lastCodePoint(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const QChar last = text.back();
    if (last.isLowSurrogate() && text.size() >= 2 && text.at(text.size() - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(text.size() - 2), last);
    return last.unicode();
}

// Kana and Hangul lie outside these ranges, so joinedParagraphText() separates them with a space
// as it does Latin words.
bool isCJKIdeograph(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); }

bool isPunctuationOrSymbol(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

QString Names::sourceName(TranscriptSource source)
{
    return source == TranscriptSource::microphone ? QStringLiteral("microphone") : QStringLiteral("system");
}

// Accepts exactly the two spellings sourceName() writes, case included; anything else gives none.
std::optional<Names::TranscriptSource> Names::sourceFromName(const QString &name)
{
    if (name == QLatin1String("microphone"))
        return TranscriptSource::microphone;
    if (name == QLatin1String("system"))
        return TranscriptSource::system;
    return std::nullopt;
}

// Drops empty and repeated ids but keeps the order of first appearance, which matters because
// resolvedTurns() takes the first recognised id as the person.
QStringList Names::Participant::unique(const QStringList &ids)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString &id : ids) {
        if (id.isEmpty() || seen.contains(id))
            continue;
        seen.insert(id);
        out << id;
    }
    return out;
}

Names::Failure::Failure(FailureKind kind) : DescribedError(kind, message(kind)) {}

QString Names::Failure::message(FailureKind kind)
{
    switch (kind) {
    case FailureKind::invalidArtifact: return L10n::render(QStringLiteral("说话人结果无法读取，原件保留。"), {});
    case FailureKind::unknownLabel: return L10n::render(QStringLiteral("说话人标签已变化，请重新打开命名窗口。"), {});
    case FailureKind::unknownParticipant:
        return L10n::render(QStringLiteral("说话人身份已变化，请重新打开命名窗口。"), {});
    case FailureKind::unknownTurn: return L10n::render(QStringLiteral("发言顺序已变化，请重新打开命名窗口。"), {});
    case FailureKind::invalidName:
        return L10n::render(QStringLiteral("姓名不能包含换行或控制字符，最多 100 个字符。"), {});
    case FailureKind::conflict: return L10n::render(QStringLiteral("说话人结果或姓名已变化，请重新打开后保存。"), {});
    case FailureKind::semanticRevisionExhausted:
        return L10n::render(QStringLiteral("转录内容版本已达到上限；已有文件保留。"), {});
    }
    return {};
}

// ---- Locations

QString Names::namesFileURL(const QString &artifactURL)
{
    const QFileInfo info(artifactURL);
    QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // Only the last extension goes: "a.v2.json" becomes "a.v2.names.json". A dot in first position
    // is not treated as an extension, so the name never ends up empty.
    if (dot > 0)
        name.truncate(dot);
    return info.path() + u'/' + name + QStringLiteral(".names.json");
}

// An explicit record location wins over the one derived from the artifact.
QString Names::namesFileURL() const { return finalRecordURL ? *finalRecordURL : namesFileURL(artifactURL); }

QString Names::transcriptURL(const QString &namesFileURL)
{
    return QFileInfo(namesFileURL).path() + QStringLiteral("/transcript.md");
}

QString Names::artifactFileName() const { return QFileInfo(artifactURL).fileName(); }

// ---- Resolution

QStringList Names::labels() const
{
    QStringList out;
    QSet<QString> seen;
    for (const auto &u : result.utterances) {
        // Order of first appearance is significant: participantFallbackLabels() numbers speakers
        // by position in this list.
        if (!u.diarizationLabel || u.diarizationLabel->isEmpty() || seen.contains(*u.diarizationLabel))
            continue;
        seen.insert(*u.diarizationLabel);
        out << *u.diarizationLabel;
    }
    return out;
}

QString Names::deterministicKey(const QString &rawLabel) const
{
    // Including the artifact digest keeps the same raw label in two artifacts from sharing a key.
    // The NUL marks where the digest ends, so a different split of the same characters gives
    // different input.
    return kParticipantPrefix + fingerprint(QString(digest + QChar(u'\0') + rawLabel).toUtf8());
}

std::optional<QString> Names::participantKey(const QString &rawLabel) const
{
    // Assignments are consulted before the unknown label is ruled out, so even that label can be
    // given a participant.
    const auto it = labelAssignments.constFind(rawLabel);
    if (it != labelAssignments.cend())
        return *it;
    if (rawLabel == unknownLabel)
        return std::nullopt;
    return deterministicKey(rawLabel);
}

namespace {
std::optional<QString> turnKey(const Names &names, int ordinal)
{
    // An override settles the turn by itself: marked unknown, it yields no key even when the
    // utterance has a label. Without one, the ordinal must be a valid utterance index.
    const auto override = names.turnOverrides.constFind(ordinal);
    if (override != names.turnOverrides.cend())
        return override->unknown ? std::nullopt : override->participantKey;
    const auto &label = names.result.utterances.at(ordinal).diarizationLabel;
    if (label && !label->isEmpty())
        return names.participantKey(*label);
    return std::nullopt;
}
} // namespace

QStringList Names::orderedParticipantKeys() const
{
    QHash<QString, int> firstSeen;
    for (int i = 0; i < result.utterances.size(); ++i)
        if (const auto key = turnKey(*this, i); key && !firstSeen.contains(*key))
            firstSeen.insert(*key, i);
    QStringList keys = participants.keys();
    std::stable_sort(keys.begin(), keys.end(), [&](const QString &a, const QString &b) {
        // Participants that no turn resolves to get the largest value and sort after those heard.
        // Only they can tie, since a turn yields at most one key.
        const qint64 fa = firstSeen.value(a, -1) < 0 ? std::numeric_limits<qint64>::max() : firstSeen.value(a);
        const qint64 fb = firstSeen.value(b, -1) < 0 ? std::numeric_limits<qint64>::max() : firstSeen.value(b);
        if (fa != fb)
            return fa < fb;
        // Ties by code point: UTF-16 order would put characters beyond U+FFFF before
        // U+E000..U+FFFF.
        return a.toUcs4() < b.toUcs4();
    });
    return keys;
}

QMap<QString, QString> Names::participantFallbackLabels() const
{
    QMap<QString, QString> out;
    const QStringList all = labels();
    for (int p = 0; p < all.size(); ++p) {
        const auto key = participantKey(all.at(p));
        // The number is the label's position, not a count of participants. With labels A, B, C and
        // B assigned to A's participant, A's key keeps "Speaker 1" and C's is "Speaker 3";
        // "Speaker 2" is not used.
        if (key && !out.contains(*key))
            out.insert(*key, QStringLiteral("Speaker ") + QString::number(p + 1));
    }
    return out;
}

QString Names::colorToken(const QString &participantKey)
{
    const QByteArray hash = QCryptographicHash::hash(participantKey.toUtf8(), QCryptographicHash::Sha256);
    // The low three bits of the first hash byte choose the colour: 0xAB & 7 is 3, giving
    // "speaker-orange". It depends on the key alone, so renaming a participant does not alter it.
    return QStringLiteral("speaker-") + QLatin1String(kPalette[static_cast<unsigned char>(hash.at(0)) & 7]);
}

QList<Names::ResolvedTurn> Names::resolvedTurns() const
{
    const auto fallback = participantFallbackLabels();
    QList<ResolvedTurn> turns;
    turns.reserve(result.utterances.size());
    for (int i = 0; i < result.utterances.size(); ++i) {
        const auto &u = result.utterances.at(i);
        ResolvedTurn t;
        t.participantKey = turnKey(*this, i);
        const Participant *participant = nullptr;
        if (t.participantKey) {
            const auto it = participants.constFind(*t.participantKey);
            if (it != participants.cend())
                participant = &*it;
        }
        // Later assignments win: the generic label, then the numbered fallback, then a non-empty
        // display name.
        t.speakerLabel = QStringLiteral("Unknown speaker");
        if (t.participantKey && fallback.contains(*t.participantKey))
            t.speakerLabel = fallback.value(*t.participantKey);
        if (participant && !participant->displayName.isEmpty())
            t.speakerLabel = participant->displayName;
        if (participant) {
            t.displayName = participant->displayName;
            t.colorToken = participant->colorToken;
            if (!participant->recognizedPersonIDs.isEmpty())
                t.recognizedPersonID = participant->recognizedPersonIDs.first();
        }
        // Unknown means no participant record. Such a turn may still have a key and show a
        // numbered label.
        t.isUnknown = participant == nullptr;
        t.id = digest + u':' + QString::number(i);
        t.ordinal = i;
        if (u.diarizationLabel && !u.diarizationLabel->isEmpty())
            t.rawLabel = u.diarizationLabel;
        t.startTime = u.startTime;
        t.endTime = u.endTime;
        t.originalText = u.text;
        t.text = u.text;
        if (const auto review = turnReviews.constFind(i); review != turnReviews.cend()) {
            t.reviewed = review->reviewed;
            // An override may be empty text, which makes resolvedParagraphs() leave the turn out.
            if (review->textOverride)
                t.text = *review->textOverride;
        }
        if (const auto source = sourceAssignments.constFind(i); source != sourceAssignments.cend())
            t.source = *source;
        t.isCurrentUserCandidate = t.source == TranscriptSource::microphone;
        turns << t;
    }
    return turns;
}

bool Names::canAppend(const ResolvedTurn &turn, const ResolvedParagraph &paragraph)
{
    // Keyed turns are matched by participant, so different raw labels assigned to one person can
    // merge. A turn without a key joins only a paragraph that has none either and carries the same
    // raw label.
    if (turn.participantKey) {
        if (paragraph.participantKey != turn.participantKey)
            return false;
    } else if (paragraph.participantKey || paragraph.rawLabel != turn.rawLabel) {
        return false;
    }
    const int last = paragraph.ordinals.isEmpty() ? -1 : paragraph.ordinals.last();
    // Ordinals must be consecutive. If turn 4 was skipped as empty, turn 5 starts a new paragraph
    // instead of joining turn 3.
    if (turn.ordinal != last + 1)
        return false;
    if (turn.source != paragraph.source)
        return false;
    // Non-finite times have to be refused here, because comparisons with NaN are false and would
    // slip past both limits below.
    if (!std::isfinite(paragraph.startTime) || !std::isfinite(paragraph.endTime) || !std::isfinite(turn.startTime)
        || !std::isfinite(turn.endTime) || turn.startTime > turn.endTime)
        return false;
    // The distance counts in both directions: after a paragraph ending at 30 s, a turn may start
    // from 25 s to 35 s.
    if (std::fabs(turn.startTime - paragraph.endTime) > 5.0)
        return false;
    // The span runs from the paragraph's start to the later end. With a start of 10 s, a turn
    // ending at 70 s fits and one ending at 71 s does not.
    if (std::max(paragraph.endTime, turn.endTime) - paragraph.startTime > 60.0)
        return false;
    // Measured on the joined text, separator included. The limits apply only to appending, so a
    // single turn longer than this still forms its own paragraph.
    return UnicodeText::characterCount(joinedParagraphText(paragraph.text, turn.text)) <= 800;
}

QString Names::joinedParagraphText(const QString &a, const QString &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    const char32_t last = lastCodePoint(a);
    const char32_t first = UnicodeText::firstCodePoint(b);
    if (UnicodeText::isWhiteSpace(last) || UnicodeText::isWhiteSpace(first))
        return a + b;
    // Only the start of b is tested for punctuation: "Yes" and ", but" join directly, while "Yes."
    // and "No" get a space. Two ideographs also join directly, but an ideograph next to a Latin
    // letter gets a space.
    if (isPunctuationOrSymbol(first))
        return a + b;
    if (isCJKIdeograph(last) && isCJKIdeograph(first))
        return a + b;
    return a + u' ' + b;
}

QList<Names::ResolvedParagraph> Names::resolvedParagraphs() const
{
    QList<ResolvedParagraph> out;
    for (const auto &turn : resolvedTurns()) {
        if (turn.text.isEmpty())
            continue;
        if (!out.isEmpty() && canAppend(turn, out.last())) {
            auto &p = out.last();
            p.turnIDs << turn.id;
            p.ordinals << turn.ordinal;
            // Overlapping turns can start earlier or end earlier than what is already merged, so
            // both bounds are widened rather than overwritten.
            p.startTime = std::min(p.startTime, turn.startTime);
            p.endTime = std::max(p.endTime, turn.endTime);
            p.originalText = joinedParagraphText(p.originalText, turn.originalText);
            p.text = joinedParagraphText(p.text, turn.text);
            if (turn.reviewed)
                p.reviewedOrdinals.insert(turn.ordinal);
            continue;
        }
        ResolvedParagraph p;
        // The first turn gives the paragraph its id, speaker fields and source; appended turns
        // leave these as they are.
        p.id = turn.id;
        p.turnIDs = {turn.id};
        p.ordinals = {turn.ordinal};
        p.rawLabel = turn.rawLabel;
        p.participantKey = turn.participantKey;
        p.speakerLabel = turn.speakerLabel;
        p.displayName = turn.displayName;
        p.colorToken = turn.colorToken;
        p.recognizedPersonID = turn.recognizedPersonID;
        p.isUnknown = turn.isUnknown;
        p.startTime = turn.startTime;
        p.endTime = turn.endTime;
        p.originalText = turn.originalText;
        p.text = turn.text;
        if (turn.reviewed)
            p.reviewedOrdinals.insert(turn.ordinal);
        p.source = turn.source;
        p.isCurrentUserCandidate = turn.isCurrentUserCandidate;
        out << p;
    }
    return out;
}

QString Names::publishedText() const
{
    QStringList blocks;
    for (const auto &p : resolvedParagraphs()) {
        double start = p.startTime;
        if (!std::isfinite(start) || start < 0)
            start = 0;
        // The cap, like the zero for negative or non-finite starts, keeps the conversion to an
        // integer defined.
        start = std::min(start, 86'400'000.0);
        const qint64 s = qint64(start);
        // Fractions are cut off and minutes do not roll over into hours: 3725.9 s prints as
        // [62:05].
        blocks << QString::asprintf("[%02lld:%02lld] ", s / 60, s % 60) + p.speakerLabel + u'\n' + p.text;
    }
    return blocks.join(QStringLiteral("\n\n"));
}

RecognitionResult Names::projectedResult(const RecognitionResult &result, double startTime, double endTime)
{
    if (result.utterances.size() != 1)
        return result;
    const auto &only = result.utterances.first();
    // Only a lone utterance with both times zero receives the given range, so existing timings are
    // kept. For example, 0 to 0 with a range of 12 to 47 becomes 12 to 47; an invalid range
    // returns the result unchanged.
    if (only.startTime != 0 || only.endTime != 0 || !std::isfinite(startTime) || !std::isfinite(endTime)
        || startTime < 0 || startTime > endTime)
        return result;
    RecognitionResult projected = result;
    projected.utterances[0].startTime = startTime;
    projected.utterances[0].endTime = endTime;
    return projected;
}

} // namespace brintovale
