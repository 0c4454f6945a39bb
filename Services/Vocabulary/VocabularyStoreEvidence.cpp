// Learning evidence: recording observations, promotion and conflicts, the
// bounded history and its membership bit set, format preferences and phrases.
#include "Services/Vocabulary/VocabularyStore.h"
#include "Models/L10n.h"

#include "Platform/Core/UnicodeText.h"
#include "Services/Vocabulary/VocabularySystemLog.h"
#include "Services/Vocabulary/VocabularyText.h"

#include <QHash>
#include <QSet>

namespace brintovale {

namespace {

using VocabularyStoreEvidenceLevel = VocabularySystemLog::Level;
using VocabularyStoreEvidenceStatus = VocabularyEntry::LearningStatus;

// These constants fix the bit positions that compactedSourceMembershipIndexes gives an id.
// Changing one would move the positions, and ids already marked in a stored bit set would no
// longer be recognised.
constexpr quint64 fnvPrime = 0x100000001B3ULL;
constexpr quint64 forwardStart = 0x14650FB0739D0383ULL;
constexpr quint64 backwardStart = 0x6C62272E07BB0142ULL;
// With 4096 bytes this is 32768 bits. The value is a power of two, which the choice of an odd step
// in compactedSourceMembershipIndexes relies on.
constexpr int membershipBits = VocabularyStore::membershipBytes * 8;

// A missing value reads as an empty string, so a caller can compare with "true" without unwrapping
// an optional.
QString metaOf(const VocabularyEntry &e, const QString &key) { return e.metadataValue(key).value_or(QString()); }

// An optional sign and ASCII digits fitting 64 bits; 0 and anything else mean none.
std::optional<qint64> watermarkOf(const VocabularyEntry &e)
{
    const auto raw = e.metadataValue(QStringLiteral("promotionEvidenceWatermark"));
    if (!raw || raw->isEmpty())
        return std::nullopt;
    // Skips one leading sign, so "+5" gives 5 and "-3" gives -3, while a sign with nothing after
    // it is refused by the next check.
    qsizetype start = (raw->at(0) == QLatin1Char('+') || raw->at(0) == QLatin1Char('-')) ? 1 : 0;
    if (start == raw->size())
        return std::nullopt;
    // Qt's toLongLong accepts surrounding whitespace, so the characters are checked first: " 5"
    // counts as no watermark.
    for (qsizetype i = start; i < raw->size(); ++i)
        if (raw->at(i) < QLatin1Char('0') || raw->at(i) > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    // Digits too large for 64 bits clear ok, and the result is then no watermark rather than a
    // wrapped number.
    const qint64 value = raw->toLongLong(&ok);
    if (!ok || value == 0)
        return std::nullopt;
    return value;
}

// Strength must be looked for in both places, because compaction moves old records into the
// summary and keeps only one flag for all of them.
bool anyStrong(const VocabularyEntry &e)
{
    if (e.evidenceSummary && e.evidenceSummary->hasStrongEvidence)
        return true;
    for (const CorrectionRecord &r : e.corrections)
        if (r.strongEvidence.value_or(false))
            return true;
    return false;
}

// Gives the folded aliases as a set, so spellings that fold to the same key count once.
// recomputeCandidateStates uses these keys both to find conflicts and to count how many different
// aliases back an entry.
QSet<QString> aliasKeys(const VocabularyEntry &e)
{
    QSet<QString> keys;
    for (const QString &alias : VocabularyStore::evidenceAliases(e)) {
        const QString key = VocabularyStore::normalizedAliasKey(alias);
        if (!key.isEmpty())
            keys.insert(key);
    }
    return keys;
}

QString trimmedWhitespaceAndNewlines(const QString &s) { return UnicodeText::trimmedWhitespaceAndNewlines(s); }

} // namespace

QString VocabularyStore::normalizedAliasKey(const QString &alias) { return VocabularyText::foldedKey(alias); }

// Summary aliases come first because they stem from the oldest, already folded records; the
// retained records follow in the order they were added. Repeats are kept here and removed by the
// callers that need a set.
QStringList VocabularyStore::evidenceAliases(const VocabularyEntry &entry)
{
    QStringList out;
    if (entry.evidenceSummary)
        out = entry.evidenceSummary->aliases;
    for (const CorrectionRecord &r : entry.corrections)
        out << r.asrOutput;
    return out;
}

// Counts each known source once, each record without a source id separately, and adds the total
// already folded into the summary. For example, records from A, A and B, one record without an id
// and a summary count of 5 give 2 + 1 + 5 = 8.
qint64 VocabularyStore::distinctEvidenceCount(const VocabularyEntry &entry)
{
    QSet<QUuid> sources;
    qint64 anonymous = 0;
    for (const CorrectionRecord &r : entry.corrections) {
        if (r.sourceEventID)
            sources.insert(*r.sourceEventID);
        else
            ++anonymous;
    }
    return sources.size() + anonymous + (entry.evidenceSummary ? entry.evidenceSummary->distinctSourceCount : 0);
}

// Derives four bit positions from one id by hashing its 16 bytes once forwards and once backwards,
// then stepping from the first hash by the second. The result depends only on the id, so insertion
// and lookup agree on the same positions.
QList<int> VocabularyStore::compactedSourceMembershipIndexes(const QUuid &id)
{
    const QByteArray bytes = id.toRfc4122();
    quint64 f = forwardStart;
    for (int i = 0; i < 16; ++i)
        f = (f ^ quint8(bytes[i])) * fnvPrime;
    quint64 b = backwardStart;
    for (int i = 15; i >= 0; --i)
        b = (b ^ quint8(bytes[i])) * fnvPrime;
    // Forcing the step to be odd keeps the four positions distinct, since the bit count is a power
    // of two. An even step could land on the same bit twice, and a step of zero would give one
    // position four times.
    const quint64 step = b | 1ULL;
    QList<int> positions;
    for (quint64 k = 0; k < 4; ++k)
        positions << int((f + k * step) % quint64(membershipBits));
    return positions;
}

// A bit set of any other length is replaced with an empty one of the full size before marking, so
// the index below stays in range. Ids marked in the replaced array are forgotten.
void VocabularyStore::insertCompactedSourceMembership(const QUuid &id, QByteArray &membership)
{
    if (membership.size() != membershipBytes)
        membership = QByteArray(membershipBytes, '\0');
    // Position 19, for example, is byte 2, bit 3, so the mask is 8. The OR leaves bits set by
    // other ids in place.
    for (int p : compactedSourceMembershipIndexes(id))
        membership[p / 8] = char(quint8(membership[p / 8]) | quint8(1u << (p % 8)));
}

// A clear bit proves that the id was not inserted into this set. A true answer is only probable,
// because other ids together may have set the same four bits. A missing or wrongly sized set
// contains nothing.
bool VocabularyStore::compactedSourceMembershipContains(const QUuid &id, const std::optional<QByteArray> &membership)
{
    if (!membership || membership->size() != membershipBytes)
        return false;
    for (int p : compactedSourceMembershipIndexes(id))
        if ((quint8((*membership)[p / 8]) & (1u << (p % 8))) == 0)
            return false;
    return true;
}

// Merges two alias lists, keeping the last occurrence of each folded key and then at most the 16
// latest aliases. With distinct keys, [a, b] followed by [a, c] becomes [b, a, c].
QStringList VocabularyStore::boundedAliases(const QStringList &existing, const QStringList &appending)
{
    QStringList result;
    QStringList keys;
    for (const QStringList *list : {&existing, &appending}) {
        for (const QString &alias : *list) {
            // The cut comes before the key is made, so two long aliases that agree in their first
            // 80 characters are treated as one.
            const QString cut = UnicodeText::prefixCharacters(alias, maxTermCharacters);
            const QString key = normalizedAliasKey(cut);
            if (key.isEmpty())
                continue;
            // The two lists run in parallel, so both must lose the same index. Removing the older
            // occurrence moves a repeated alias to the end, which keeps the list ordered by latest
            // use.
            for (qsizetype i = keys.size() - 1; i >= 0; --i) {
                if (keys[i] == key) {
                    keys.removeAt(i);
                    result.removeAt(i);
                }
            }
            result << cut;
            keys << key;
        }
    }
    // Drops from the front, where the aliases seen longest ago are.
    if (result.size() > summaryAliasLimit)
        result = result.mid(result.size() - summaryAliasLimit);
    return result;
}

// Folds the oldest records beyond the retained 32 into the entry's summary and returns whether it
// did so. It changes memory only, so saving is left to the caller.
bool VocabularyStore::compactCorrectionEvidenceIfNeeded(qsizetype index)
{
    if (index < 0 || index >= m_entries.size())
        return false;
    VocabularyEntry &e = m_entries[index];
    if (e.corrections.size() <= retainedRecordLimit)
        return false;
    // With 33 records k is 1: the first record is folded and the latest 32 stay. New records are
    // appended at the end, so the front holds the oldest.
    const qsizetype k = e.corrections.size() - retainedRecordLimit;
    const QList<CorrectionRecord> folded = e.corrections.mid(0, k);
    e.corrections = e.corrections.mid(k);
    CorrectionEvidenceSummary s = e.evidenceSummary.value_or(CorrectionEvidenceSummary{});
    QByteArray membership = s.sourceMembership ? *s.sourceMembership : QByteArray(membershipBytes, '\0');
    QStringList foldedAliases;
    for (const CorrectionRecord &r : folded) {
        // A record without a source id cannot be matched with another, so it adds one each time,
        // just as distinctEvidenceCount treats it while it is retained.
        if (!r.sourceEventID) {
            ++s.distinctSourceCount;
        } else if (!compactedSourceMembershipContains(*r.sourceEventID, membership)) {
            // The id is marked in the same step that counts it. A second folded record from the
            // same source then finds its bits set and does not raise the count again.
            insertCompactedSourceMembership(*r.sourceEventID, membership);
            ++s.distinctSourceCount;
        }
        // The flag is only ever raised here, so strong evidence still counts after its record has
        // been folded away.
        if (r.strongEvidence.value_or(false))
            s.hasStrongEvidence = true;
        foldedAliases << r.asrOutput;
    }
    s.aliases = boundedAliases(s.aliases, foldedAliases);
    s.sourceMembership = membership;
    e.evidenceSummary = s;
    return true;
}

// Rebuilds the status of learned substitutions from their evidence: conflicts are found across the
// candidates first, then each learned entry is promoted or set back to pending. It neither saves
// nor adds or removes entries, so indexes held by a caller stay valid.
void VocabularyStore::recomputeCandidateStates()
{
    // The candidate list: substitution entries that are not rejected.
    QList<qsizetype> candidates;
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].isSubstitution() && m_entries[i].resolvedLearningStatus() != VocabularyStoreEvidenceStatus::rejected)
            candidates << i;

    // Two candidates conflict when their alias key sets meet: one pass over the
    // keys instead of comparing every pair.
    QHash<QString, qsizetype> firstOwner;
    QSet<qsizetype> inConflict;
    QHash<qsizetype, QSet<QString>> keysOf;
    for (qsizetype i : candidates) {
        const QSet<QString> keys = aliasKeys(m_entries[i]);
        keysOf.insert(i, keys);
        for (const QString &key : keys) {
            const auto it = firstOwner.constFind(key);
            // The first candidate seen with a key becomes its owner. If candidates 0, 2 and 5
            // share a key, 2 marks 0 and 2, and 5 marks 0 again and itself.
            if (it == firstOwner.constEnd()) {
                firstOwner.insert(key, i);
            } else if (*it != i) {
                inConflict.insert(*it);
                inConflict.insert(i);
            }
        }
    }
    // A key shared by three candidates marks all three; the first owner was
    // marked with the second, every later one is marked on its own.

    for (qsizetype i : candidates) {
        VocabularyEntry &e = m_entries[i];
        // Other sources are skipped only now, after conflict detection. Their aliases can
        // therefore put a learned entry in conflict, but their own status and metadata stay
        // untouched.
        if (e.source != VocabularyEntry::Source::autoLearned)
            continue;
        // Metadata is created so that the inserts and removals below have something to work on; if
        // it is still empty at the end, it is dropped again.
        if (!e.metadata)
            e.metadata = VocabularyEntry::Metadata{};
        const bool manuallyConfirmed = metaOf(e, QStringLiteral("manualConfirmation")) == QLatin1String("true");
        if (inConflict.contains(i)) {
            e.metadata->insert(QStringLiteral("learningConflict"), QStringLiteral("true"));
            // A manual confirmation outranks a conflict: the entry carries the conflict mark but
            // keeps its status.
            if (!manuallyConfirmed)
                e.learningStatus = VocabularyStoreEvidenceStatus::pending;
        } else {
            e.metadata->remove(QStringLiteral("learningConflict"));
            const qint64 n = distinctEvidenceCount(e);
            const qsizetype a = keysOf.value(i).size();
            // Three distinct sources are enough alone. Two need support, either two different
            // alias keys or one strong observation, so two weak reports of the same alias stay
            // pending.
            const bool promotable = n >= 3 || (n == 2 && (a >= 2 || anyStrong(e)));
            const auto w = watermarkOf(e);
            // A watermark holds back promotion until the evidence exceeds it. With a watermark of
            // 3, a count of 3 leaves the entry pending and a count of 4 confirms it, after which
            // the mark is removed.
            if (promotable && (!w || n > *w)) {
                e.learningStatus = VocabularyStoreEvidenceStatus::confirmed;
                e.metadata->remove(QStringLiteral("promotionEvidenceWatermark"));
            } else if (!manuallyConfirmed) {
                // This also takes back an earlier automatic confirmation when the evidence no
                // longer meets the rule; a manual one is left alone.
                e.learningStatus = VocabularyStoreEvidenceStatus::pending;
            }
        }
        if (e.metadata->isEmpty())
            e.metadata.reset();
    }
}

// Records that one dictation turned asrText into termText. Rejected terms and repeated sources are
// sorted out first; new evidence is then appended, compacted, judged together with the other
// candidates and saved. The outcome compares the entry's status before and after that judgement.
VocabularyStore::CandidateOutcome VocabularyStore::recordCandidate(const QString &termText, const QString &asrText,
                                                                   const std::optional<QString> &bundleID,
                                                                   const QUuid &sourceEventID, bool strongEvidence)
{
    using Kind = CandidateOutcome::Kind;
    const QString term = trimmedWhitespaceAndNewlines(termText);
    const QString asr = trimmedWhitespaceAndNewlines(asrText);
    // Blank input is answered with conflict, although no entry is touched and nothing is saved.
    if (term.isEmpty() || asr.isEmpty())
        return CandidateOutcome::of(Kind::conflict);

    // A rejected entry blocks its term whatever the letter case, before any evidence is stored, so
    // repeated observations cannot bring the term back.
    for (const VocabularyEntry &e : m_entries) {
        if (VocabularyText::equalsIgnoringCase(e.term, term) && e.resolvedLearningStatus() == VocabularyStoreEvidenceStatus::rejected) {
            VocabularySystemLog::store(VocabularyStoreEvidenceLevel::info,
                                       QStringLiteral("vocabstore.candidate.skip term=%1 reason=tombstone").arg(e.term));
            return CandidateOutcome::of(Kind::rejectedByUser);
        }
    }

    CorrectionRecord record;
    record.asrOutput = asr;
    record.bundleID = bundleID;
    record.timestamp = now();
    record.sourceEventID = sourceEventID;
    record.strongEvidence = strongEvidence;

    // A re-reported dictation can at most upgrade its strength.
    const auto upgradeAnswer = [&](qsizetype i, const std::function<void(VocabularyEntry &)> &upgrade) {
        // The earlier status is read before the upgrade runs. The answer is confirmed only if the
        // added strength tips the entry over, such as two sources with one alias and no strong
        // record until now.
        const bool before = m_entries[i].resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
        upgrade(m_entries[i]);
        recomputeCandidateStates();
        const bool after = m_entries[i].resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
        saveAndReturnSuccess();
        return CandidateOutcome::of(!before && after ? Kind::confirmed : Kind::duplicateSource);
    };

    qsizetype index = indexOfTerm(term);
    if (index >= 0) {
        VocabularyEntry &e = m_entries[index];
        // The summary is asked first, because a folded record is no longer in the corrections and
        // its source survives only as bits in the membership set.
        if (e.evidenceSummary
            && compactedSourceMembershipContains(sourceEventID, e.evidenceSummary->sourceMembership)) {
            // Nothing would change, so the call returns without a recompute or a save. The summary
            // holds one flag for all folded records, not one per source.
            if (!strongEvidence || e.evidenceSummary->hasStrongEvidence)
                return CandidateOutcome::of(Kind::duplicateSource);
            return upgradeAnswer(index, [](VocabularyEntry &x) { x.evidenceSummary->hasStrongEvidence = true; });
        }
        for (qsizetype r = 0; r < e.corrections.size(); ++r) {
            // A record without a source id never equals the given id and so is never taken for a
            // repeat.
            if (e.corrections[r].sourceEventID != sourceEventID)
                continue;
            if (strongEvidence && !e.corrections[r].strongEvidence.value_or(false))
                return upgradeAnswer(index, [r](VocabularyEntry &x) { x.corrections[r].strongEvidence = true; });
            return CandidateOutcome::of(Kind::duplicateSource);
        }
        // Reached only when neither the summary nor a retained record knows this source, so a
        // source adds evidence to the entry once.
        e.corrections << record;
        compactCorrectionEvidenceIfNeeded(index);
        m_entries[index].lastSeenAt = now();
    } else {
        VocabularyEntry e;
        e.id = QUuid::createUuid();
        e.term = term;
        e.source = Source::autoLearned;
        e.corrections << record;
        e.createdAt = e.lastSeenAt = now();
        // A new entry starts pending, and the recompute below decides its status like that of the
        // others. With a single source it cannot meet the promotion rule yet.
        e.learningStatus = VocabularyStoreEvidenceStatus::pending;
        m_entries << e;
        index = m_entries.size() - 1;
    }

    // Must be read before the recompute; otherwise a fresh promotion would look like an entry that
    // was confirmed all along.
    const bool wasConfirmed = m_entries[index].resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
    recomputeCandidateStates();
    const VocabularyEntry &e = m_entries[index];
    const bool isConfirmed = e.resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
    const qint64 n = distinctEvidenceCount(e);
    // The recompute above has just set or cleared this mark for learned entries, so it reflects
    // the evidence including the new record.
    const bool conflicted = metaOf(e, QStringLiteral("learningConflict")) == QLatin1String("true");
    saveAndReturnSuccess();
    if (wasConfirmed && isConfirmed)
        return CandidateOutcome::of(Kind::alreadyConfirmed);
    if (!wasConfirmed && isConfirmed)
        return CandidateOutcome::of(Kind::confirmed);
    // Also reached when a confirmed entry has just lost its status to a conflict. A pending count
    // may be 3 or more when a watermark holds the entry back.
    return conflicted ? CandidateOutcome::of(Kind::conflict) : CandidateOutcome::pending(n);
}

// ---- format preferences and common phrases -------------------------------------------

QString VocabularyStore::formatCategoryTerm(const QString &category)
{
    // The comparison is exact, so the category must already be trimmed and lowercased, as
    // recordFormatPreference does; "Date" would fall through to the generic label.
    if (category == QLatin1String("number"))
        return QStringLiteral("数字格式");
    if (category == QLatin1String("date"))
        return QStringLiteral("日期格式");
    if (category == QLatin1String("currency"))
        return QStringLiteral("货币格式");
    return L10n::render(QStringLiteral("{0}格式"), {category});
}

namespace {

QString rawTypeOf(const VocabularyEntry &e)
{
    // An entry without a stored type is reported as a vocabulary substitution in the skip
    // messages.
    return VocabularyEntry::rawValue(e.entryType.value_or(VocabularyEntry::EntryType::vocabSubstitution));
}

} // namespace

// Records one observed format for a category and returns the category only when this call turns
// the entry confirmed. Refused input, a first observation, a repeated source and an entry that was
// already confirmed all give nullopt.
std::optional<QString> VocabularyStore::recordFormatPreference(const QString &categoryText, const QString &patternText,
                                                               const std::optional<QString> &bundleID,
                                                               const std::optional<QUuid> &sourceEventID)
{
    const QString c = UnicodeText::lowercased(UnicodeText::trimmedSpacesAndTabs(categoryText));
    const QString p = UnicodeText::trimmedSpacesAndTabs(patternText);
    if (c.isEmpty() || p.isEmpty())
        return std::nullopt;
    const QString label = formatCategoryTerm(c);
    const qsizetype same = indexOfTerm(label);
    // The label serves as the entry's term, so an entry of another type, or of no stored type,
    // that already holds it blocks the preference instead of being converted.
    if (same >= 0 && m_entries[same].entryType != EntryType::formatPreference) {
        VocabularySystemLog::store(VocabularyStoreEvidenceLevel::info,
                                   QStringLiteral("vocabstore.format.skip term=%1 reason=crossTypeCollision existingType=%2")
                                       .arg(label, rawTypeOf(m_entries[same])));
        return std::nullopt;
    }
    // Category and pattern are joined into the alias text, so category "date" with pattern "x" is
    // stored as "date:x". The record is marked strong.
    CorrectionRecord record{c + QLatin1Char(':') + p, bundleID, now(), sourceEventID, true};
    qsizetype index = -1;
    // The lookup goes by the category in the metadata, not by the label, and takes the first match
    // in store order.
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].entryType == EntryType::formatPreference
            && UnicodeText::lowercased(metaOf(m_entries[i], QStringLiteral("category"))) == c) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        VocabularyEntry e = makeEntry(label, Source::autoLearned);
        e.corrections << record;
        e.entryType = EntryType::formatPreference;
        e.metadata = VocabularyEntry::Metadata{{QStringLiteral("category"), c}, {QStringLiteral("pattern"), p}};
        e.learningStatus = VocabularyStoreEvidenceStatus::pending;
        m_entries << e;
        saveAndReturnSuccess();
        return std::nullopt;
    }
    VocabularyEntry &e = m_entries[index];
    // A source already among the retained records changes nothing, not even the pattern.
    // Observations without a source id skip this check and each count as new evidence.
    if (sourceEventID)
        for (const CorrectionRecord &r : e.corrections)
            if (r.sourceEventID == sourceEventID)
                return std::nullopt;
    const bool wasConfirmed = e.resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
    // The latest pattern replaces the earlier one, while the records keep what was observed
    // before.
    if (e.metadata)
        e.metadata->insert(QStringLiteral("pattern"), p);
    e.corrections << record;
    compactCorrectionEvidenceIfNeeded(index);
    m_entries[index].lastSeenAt = now();
    // Two distinct sources suffice whether or not their patterns agree. The status is set here
    // because recomputeCandidateStates considers substitution entries only.
    if (distinctEvidenceCount(m_entries[index]) >= 2)
        m_entries[index].learningStatus = VocabularyStoreEvidenceStatus::confirmed;
    const bool isConfirmed = m_entries[index].resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
    saveAndReturnSuccess();
    return !wasConfirmed && isConfirmed ? std::optional<QString>(c) : std::nullopt;
}

// Follows the same path as recordFormatPreference, but finds its entry by the phrase itself,
// ignoring case. It returns the trimmed phrase only when this call confirms the entry.
std::optional<QString> VocabularyStore::recordBoilerplate(const QString &phraseText, const QString &asrText,
                                                          const std::optional<QString> &bundleID,
                                                          const std::optional<QUuid> &sourceEventID)
{
    const QString q = UnicodeText::trimmedSpacesAndTabs(phraseText);
    const QString a = UnicodeText::trimmedSpacesAndTabs(asrText);
    if (q.isEmpty() || a.isEmpty())
        return std::nullopt;
    const qsizetype same = indexOfTerm(q);
    // A phrase already held as a term by an entry of another type is refused, so a learned
    // substitution is not turned into a phrase.
    if (same >= 0 && m_entries[same].entryType != EntryType::boilerplate) {
        VocabularySystemLog::store(VocabularyStoreEvidenceLevel::info,
                                   QStringLiteral("vocabstore.boilerplate.skip term=%1 reason=crossTypeCollision existingType=%2")
                                       .arg(q, rawTypeOf(m_entries[same])));
        return std::nullopt;
    }
    CorrectionRecord record{a, bundleID, now(), sourceEventID, true};
    qsizetype index = -1;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].entryType == EntryType::boilerplate && VocabularyText::equalsIgnoringCase(m_entries[i].term, q)) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        VocabularyEntry e = makeEntry(q, Source::autoLearned);
        e.corrections << record;
        e.entryType = EntryType::boilerplate;
        // The trigger comes from the first observation. Later calls add their text to the records
        // and leave both metadata values as they are.
        e.metadata = VocabularyEntry::Metadata{{QStringLiteral("phrase"), q}, {QStringLiteral("trigger"), a}};
        e.learningStatus = VocabularyStoreEvidenceStatus::pending;
        m_entries << e;
        saveAndReturnSuccess();
        return std::nullopt;
    }
    VocabularyEntry &e = m_entries[index];
    // The check runs before anything is changed, so reporting the same dictation twice neither
    // adds evidence nor causes a save.
    if (sourceEventID)
        for (const CorrectionRecord &r : e.corrections)
            if (r.sourceEventID == sourceEventID)
                return std::nullopt;
    const bool wasConfirmed = e.resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
    e.corrections << record;
    compactCorrectionEvidenceIfNeeded(index);
    m_entries[index].lastSeenAt = now();
    // The count includes sources folded into the summary, so compaction on the line before does
    // not lose the evidence gathered so far.
    if (distinctEvidenceCount(m_entries[index]) >= 2)
        m_entries[index].learningStatus = VocabularyStoreEvidenceStatus::confirmed;
    const bool isConfirmed = m_entries[index].resolvedLearningStatus() == VocabularyStoreEvidenceStatus::confirmed;
    saveAndReturnSuccess();
    // Returns the phrase as given in this call, which may differ in letter case from the stored
    // term.
    return !wasConfirmed && isConfirmed ? std::optional<QString>(q) : std::nullopt;
}

} // namespace brintovale
