/*
 * Brings a meeting's speaker naming into one settled form and checks the fields of a stored record
 * before they enter the state. Normalising rewrites the shared maps of participants, label
 * assignments and turn overrides in place: labels get participants, participants whose names
 * compare equal become one, and unreferenced ones go. The validating methods change no state; they
 * return cleaned copies or throw a Failure, judging labels and ordinals against the loaded result,
 * which therefore has to be set first. Validation belongs before normalising, which takes the maps
 * as it finds them.
 */
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"

#include "Platform/Core/UnicodeText.h"

#include <QFileInfo>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace brintovale {

using Names = NoteTakerSpeakerNames;
using Kind = Names::FailureKind;

namespace {

// Walks whole code points, so a character beyond U+FFFF is judged once and not as two surrogates.
// The format category also covers invisible characters such as the zero-width joiner U+200D, so a
// name with a joined emoji sequence is refused.
bool hasControlOrNewline(const QString &text)
{
    for (const char32_t c : text.toUcs4()) {
        if (UnicodeText::isNewline(c))
            return true;
        const auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

// The limit is inclusive. Nothing is trimmed here, so blanks at either end count towards it.
bool validField(const QString &text, int limit, bool allowEmpty)
{
    if (!allowEmpty && text.isEmpty())
        return false;
    return UnicodeText::characterCount(text) <= limit && !hasControlOrNewline(text);
}

// The canonical decimal form of an ordinal below count: "+3", "03" and "-0" are not.
std::optional<int> turnOrdinal(const QString &key, qsizetype count)
{
    bool ok = false;
    const qlonglong value = key.toLongLong(&ok);
    // Printing the number again and comparing keeps one spelling per ordinal: "3" and "03" both
    // parse to 3 but only "3" passes, so two keys of a stored map cannot land on the same turn.
    if (key.isEmpty() || !ok || QString::number(value) != key || value < 0 || value >= count)
        return std::nullopt;
    return int(value);
}

} // namespace

// Builds the key under which two display names count as the same; it is for comparing, not for
// showing. "José" and "JOSE" both give "jose". A blank name gives an empty string, which
// coalescing takes as having no name.
QString Names::comparisonName(const QString &displayName)
{
    const QString trimmed = UnicodeText::trimmedWhitespaceAndNewlines(displayName);
    if (trimmed.isEmpty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2 *nfkd = icu::Normalizer2::getNFKDInstance(status);
    // Without the normalizers, names still compare regardless of case, but accents and widths then
    // keep them apart.
    if (U_FAILURE(status))
        return UnicodeText::lowercased(trimmed);
    const icu::UnicodeString source(reinterpret_cast<const UChar *>(trimmed.utf16()), int32_t(trimmed.size()));
    const icu::UnicodeString composed = nfc->normalize(source, status);
    // Compatibility decomposition folds full-width forms; dropping the combining marks
    // then folds accents, and case folding the rest.
    const icu::UnicodeString decomposed = nfkd->normalize(composed, status);
    icu::UnicodeString folded;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK)
            folded.append(c);
        // A code point takes one or two UTF-16 units; stepping by one would add characters beyond
        // U+FFFF twice.
        i += U16_LENGTH(c);
    }
    folded.foldCase();
    // Composing again joins what the decomposition split and the mark filter kept, such as the
    // parts of a Hangul syllable. The fixed locale of the lowering keeps the key independent of
    // the user's language.
    icu::UnicodeString result = nfc->normalize(folded, status);
    result.toLower(icu::Locale("en_US_POSIX"));
    // ICU calls do nothing once the status holds an error, so one check covers the whole chain.
    if (U_FAILURE(status))
        return UnicodeText::lowercased(trimmed);
    return QString(reinterpret_cast<const QChar *>(result.getBuffer()), result.length());
}

// Drops the assignment of "spk_-1" only while it is a bare default: it points at the label's own
// deterministic key, and that participant has neither a name nor a recognized person. The
// participant stays in the map until pruning.
void Names::removeLegacyAutomaticHistoricalUnknownAssignment()
{
    const QString key = deterministicKey(unknownLabel);
    const auto assigned = labelAssignments.constFind(unknownLabel);
    if (assigned == labelAssignments.cend() || *assigned != key)
        return;
    const auto participant = participants.constFind(key);
    if (participant == participants.cend() || !participant->displayName.isEmpty()
        || !participant->recognizedPersonIDs.isEmpty())
        return;
    labelAssignments.remove(unknownLabel);
}

void Names::installDeterministicParticipantsForUnassignedLabels()
{
    for (const QString &label : labels()) {
        if (labelAssignments.contains(label) || label == unknownLabel)
            continue;
        installExplicitLegacyParticipantIfNeeded(label);
    }
}

// Unlike the loop above, this also accepts "spk_-1", which is how a schema-1 file can name that
// label. A participant already stored under the key keeps its name and colour.
void Names::installExplicitLegacyParticipantIfNeeded(const QString &rawLabel)
{
    if (labelAssignments.contains(rawLabel))
        return;
    const QString key = deterministicKey(rawLabel);
    if (!participants.contains(key))
        participants.insert(key, Participant{QString(), colorToken(key), {}});
    labelAssignments.insert(rawLabel, key);
}

// The groups are complete before the first merge, and each key sits in just one group, so a merge
// cannot upset a later one. With A "José", B unnamed and C "jose", C merges into A and B is left
// alone.
void Names::coalesceNamedParticipants()
{
    QMap<QString, QStringList> groups;
    QStringList order; // comparison names in first-seen order
    for (const QString &key : orderedParticipantKeys()) {
        const QString name = comparisonName(participants.value(key).displayName);
        if (name.isEmpty())
            continue;
        if (!groups.contains(name))
            order << name;
        groups[name] << key;
    }
    for (const QString &name : order) {
        const QStringList keys = groups.value(name);
        if (keys.size() < 2)
            continue;
        const QStringList sources = keys.mid(1);
        mergeParticipantKeys(QSet<QString>(sources.begin(), sources.end()), keys.first());
    }
}

// Folds the sources into the target, which keeps its colour and, if it has one, its name. The
// target must not be among the sources, because those are removed at the end. Both checks run
// before the first change, so an unknown key leaves the state untouched.
void Names::mergeParticipantKeys(const QSet<QString> &sources, const QString &target)
{
    if (!participants.contains(target))
        throw Failure(Kind::unknownParticipant);
    for (const QString &source : sources)
        if (!participants.contains(source))
            throw Failure(Kind::unknownParticipant);
    const Participant targetParticipant = participants.value(target);
    const QStringList order = orderedParticipantKeys();
    QStringList ids = targetParticipant.recognizedPersonIDs;
    QString displayName = targetParticipant.displayName;
    bool nameTaken = !displayName.isEmpty();
    for (const QString &key : order) {
        if (key != target && !sources.contains(key))
            continue;
        ids += participants.value(key).recognizedPersonIDs;
        // An unnamed target takes the name of the first source in participant order.
        if (!nameTaken && sources.contains(key)) {
            displayName = participants.value(key).displayName;
            nameTaken = true;
        }
    }
    participants.insert(target, Participant{displayName, targetParticipant.colorToken, Participant::unique(ids)});
    for (auto it = labelAssignments.begin(); it != labelAssignments.end(); ++it)
        if (sources.contains(*it))
            *it = target;
    for (auto it = turnOverrides.begin(); it != turnOverrides.end(); ++it)
        if (it->participantKey && sources.contains(*it->participantKey))
            *it = TurnOverride{target, false};
    // Removal comes last, once no assignment or override refers to a source any more.
    for (const QString &source : sources)
        participants.remove(source);
}

void Names::pruneUnreferencedParticipants()
{
    QSet<QString> referenced;
    for (const QString &key : std::as_const(labelAssignments))
        referenced.insert(key);
    for (const auto &override : std::as_const(turnOverrides))
        if (!override.unknown && override.participantKey)
            referenced.insert(*override.participantKey);
    for (auto it = participants.begin(); it != participants.end();)
        it = referenced.contains(it.key()) ? std::next(it) : participants.erase(it);
}

// Pruning has to follow the install step: a named participant stored under a label's deterministic
// key, but not yet assigned, would otherwise be lost instead of picked up.
void Names::normalise()
{
    removeLegacyAutomaticHistoricalUnknownAssignment();
    installDeterministicParticipantsForUnassignedLabels();
    coalesceNamedParticipants();
    pruneUnreferencedParticipants();
}

// The journal can be left out because the digest covers only the naming fields, not the revision,
// the publication or the stored digest.
QString Names::computedSemanticDigest() const
{
    const Record r = record(std::nullopt);
    return semanticDigestOf(r);
}

std::optional<QString> Names::inferredTranscriptDigest(const NoteTakerBoundedRead &read) const
{
    // With a final record set, the transcript beside the artifact is not consulted. A failing read
    // also counts as no digest, so callers get no exception from the reader.
    if (finalRecordURL || !read)
        return std::nullopt;
    const QString folder = QFileInfo(artifactURL).path();
    try {
        return fingerprint(read(folder + QStringLiteral("/transcript.md"), folder, maximumFileBytes));
    } catch (...) {
        return std::nullopt;
    }
}

QMap<QString, QString> Names::validated(const QMap<QString, QString> &names) const
{
    const QStringList known = labels();
    QMap<QString, QString> out;
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (!known.contains(it.key()))
            throw Failure(Kind::unknownLabel);
        const QString name = UnicodeText::trimmedWhitespaceAndNewlines(*it);
        if (!validField(name, 100, true))
            throw Failure(Kind::invalidName);
        // A name that is blank after trimming is dropped without an error, so its label counts as
        // not named.
        if (!name.isEmpty())
            out.insert(it.key(), name);
    }
    return out;
}

QMap<QString, Names::Participant> Names::validatedParticipants(const QMap<QString, Participant> &participants)
{
    QMap<QString, Participant> out;
    for (auto it = participants.cbegin(); it != participants.cend(); ++it) {
        if (!validField(it.key(), 200, false) || !validField(it->colorToken, 100, false))
            throw Failure(Kind::conflict);
        const QString name = UnicodeText::trimmedWhitespaceAndNewlines(it->displayName);
        if (!validField(name, 100, true))
            throw Failure(Kind::invalidName);
        QStringList ids;
        for (const QString &id : it->recognizedPersonIDs)
            ids << UnicodeText::trimmedWhitespaceAndNewlines(id);
        // Trimming comes before the duplicate check, so " p1" and "p1" become one ID. Blank IDs
        // vanish here too, which leaves length and control characters for the check below.
        ids = Participant::unique(ids);
        for (const QString &id : std::as_const(ids))
            if (!validField(id, 200, false))
                throw Failure(Kind::conflict);
        out.insert(it.key(), Participant{name, it->colorToken, ids});
    }
    return out;
}

QMap<int, Names::TurnOverride> Names::validatedTurnOverrides(const QMap<QString, TurnOverride> &overrides,
                                                             const QMap<QString, Participant> &known) const
{
    QMap<int, TurnOverride> out;
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it) {
        const auto ordinal = turnOrdinal(it.key(), result.utterances.size());
        if (!ordinal)
            throw Failure(Kind::conflict);
        // The two forms exclude each other: an unknown turn must carry no key, and any other turn
        // must name a participant from the given map.
        if (it->unknown ? it->participantKey.has_value()
                        : (!it->participantKey || !known.contains(*it->participantKey)))
            throw Failure(Kind::conflict);
        out.insert(*ordinal, *it);
    }
    return out;
}

QMap<int, Names::TurnReview> Names::validatedTurnReviews(const QMap<QString, TurnReview> &reviews) const
{
    QMap<int, TurnReview> out;
    for (auto it = reviews.cbegin(); it != reviews.cend(); ++it) {
        const auto ordinal = turnOrdinal(it.key(), result.utterances.size());
        if (!ordinal)
            throw Failure(Kind::conflict);
        if (it->textOverride) {
            if (UnicodeText::characterCount(*it->textOverride) > 100'000)
                throw Failure(Kind::invalidArtifact);
            for (const char32_t c : it->textOverride->toUcs4()) {
                // Corrected text may span lines and hold tabs, unlike names. Other control
                // characters, carriage return included, are refused.
                if (c == 0x0A || c == 0x09)
                    continue;
                const auto category = QChar::category(c);
                if (category == QChar::Other_Control || category == QChar::Other_Format)
                    throw Failure(Kind::invalidArtifact);
            }
        }
        out.insert(*ordinal, *it);
    }
    return out;
}

} // namespace brintovale
