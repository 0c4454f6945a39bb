/*
 * Holds the vocabulary as one in-memory list of entries and writes that whole list to a single
 * file after each change. Opening the shared store loads the file, brings older data up to date,
 * compacts, prunes and then caches the prompt. The editing methods share one path: find the entry
 * by ID or term, change it in place, re-evaluate the candidates where needed, and save. A
 * successful save also refreshes the cached prompt and posts the change notification. Edits stay
 * in memory even when the save fails; only the import of legacy terms is rolled back.
 */
#include "Services/Vocabulary/VocabularyStore.h"

#include "Platform/Core/AppPaths.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/Vocabulary/VocabularySystemLog.h"
#include "Services/Vocabulary/VocabularyText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <mutex>

namespace brintovale {

namespace {

using Level = VocabularySystemLog::Level;

// The holder is allocated once and never freed, so the shared store is not destroyed during static
// destruction at exit, when other globals it uses may already be gone.
std::unique_ptr<VocabularyStore> &sharedHolder()
{
    static auto *holder = new std::unique_ptr<VocabularyStore>();
    return *holder;
}
std::once_flag g_sharedOnce;

VocabularyStore::Environment defaultEnvironment()
{
    return {UserDefaults::standard(), [] { return QDateTime::currentDateTimeUtc(); }};
}

QString trimmedSpacesAndTabs(const QString &text) { return UnicodeText::trimmedSpacesAndTabs(text); }

} // namespace

// Only recordedPending carries a number, as in "recordedPending(evidenceCount: 2)". The switch has
// no default, which lets the compiler warn when a new kind is not handled; the empty string after
// it covers values outside the enum.
QString VocabularyStore::CandidateOutcome::logForm() const
{
    switch (kind) {
    case Kind::recordedPending: return QStringLiteral("recordedPending(evidenceCount: %1)").arg(evidenceCount);
    case Kind::rejectedByUser: return QStringLiteral("rejectedByUser");
    case Kind::duplicateSource: return QStringLiteral("duplicateSource");
    case Kind::conflict: return QStringLiteral("conflict");
    case Kind::confirmed: return QStringLiteral("confirmed");
    case Kind::alreadyConfirmed: return QStringLiteral("alreadyConfirmed");
    }
    return {};
}

// ---- creation ------------------------------------------------------------------

VocabularyStore::VocabularyStore(QString fileURL, Environment environment, bool isShared)
    : m_fileURL(std::move(fileURL)), m_env(std::move(environment)), m_isShared(isShared)
{
    // now() calls the clock without checking it, so an environment without one gets the system
    // clock here.
    if (!m_env.now)
        m_env.now = [] { return QDateTime::currentDateTimeUtc(); };
}

VocabularyStore &VocabularyStore::shared()
{
    std::call_once(g_sharedOnce, [] {
        if (!sharedHolder())
            sharedHolder() = openShared(AppPaths::applicationSupportURL() + QStringLiteral("/vocabulary.json"),
                                        defaultEnvironment());
    });
    return *sharedHolder();
}

// Using up the once flag first keeps a later shared() from opening the real file over the
// installed store. The assignment destroys the previous store, so references obtained from
// shared() before this call are no longer valid. A null store must be followed by a real one
// before shared() is called again.
void VocabularyStore::installShared(std::unique_ptr<VocabularyStore> store)
{
    std::call_once(g_sharedOnce, [] {});
    sharedHolder() = std::move(store);
    if (sharedHolder())
        sharedHolder()->updateCachedPrompt();
}

// The order matters: the legacy import needs to know whether the file supplied any entries, and
// pruning comes last so that it sees the loaded and migrated list. compactionPass() changes memory
// only, hence the save after it. The closing prompt update is needed because no step may have had
// a reason to save.
std::unique_ptr<VocabularyStore> VocabularyStore::openShared(const QString &fileURL, Environment environment)
{
    std::unique_ptr<VocabularyStore> s(new VocabularyStore(fileURL, std::move(environment), true));
    QDir().mkpath(QFileInfo(fileURL).absolutePath()); // a failure shows in the first save
    s->load();
    s->migrateLearningStatesIfNeeded();
    s->migrateFromUserDefaultsIfNeeded();
    if (s->compactionPass())
        s->saveAndReturnSuccess();
    s->pruneStaleEntries();
    s->updateCachedPrompt();
    return s;
}

// Only a store that made up its own temporary file name removes its files, including the .bak that
// a second save leaves behind. A path passed in by the caller stays on disk.
VocabularyStore::~VocabularyStore()
{
    if (!m_ownsTemporaryFile)
        return;
    QFile::remove(m_fileURL);
    QFile::remove(m_fileURL + QStringLiteral(".bak"));
}

// Starts from the given entries without reading a file, and skips the legacy import and the
// pruning, so the user's old defaults key is untouched and stale candidates survive. A file is
// written at this point only if an entry lacked an explicit status; compaction results wait for
// the next save.
std::unique_ptr<VocabularyStore> VocabularyStore::selfCheck(QList<VocabularyEntry> entries, std::optional<QString> fileURL)
{
    const QString file = fileURL ? *fileURL
                                 : QDir::tempPath() + QStringLiteral("/brintovale-vocabulary-self-check-")
                                       + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                       + QStringLiteral(".json");
    std::unique_ptr<VocabularyStore> s(new VocabularyStore(file, defaultEnvironment(), false));
    s->m_ownsTemporaryFile = !fileURL;
    s->m_entries = std::move(entries);
    s->migrateLearningStatesIfNeeded();
    s->compactionPass();
    return s;
}

// Follows the shared opening but without import and pruning. It can still write to the given file,
// or move it aside when it cannot be decoded.
std::unique_ptr<VocabularyStore> VocabularyStore::selfCheckFromFile(const QString &fileURL)
{
    std::unique_ptr<VocabularyStore> s(new VocabularyStore(fileURL, defaultEnvironment(), false));
    s->load();
    s->migrateLearningStatesIfNeeded();
    if (s->compactionPass())
        s->saveAndReturnSuccess();
    return s;
}

// Converting to UTC here makes the literal Z in the set-aside file name true whatever clock was
// supplied.
QDateTime VocabularyStore::now() const { return m_env.now().toUTC(); }

void VocabularyStore::load()
{
    QFile file(m_fileURL);
    // A missing file is a normal first run: the list stays empty and m_loadFailed stays false.
    if (!file.exists())
        return;
    QString error;
    std::optional<QList<VocabularyEntry>> decoded;
    if (!file.open(QIODevice::ReadOnly))
        error = file.errorString();
    else
        decoded = VocabularyFileCodec::decode(file.readAll(), &error);
    // Closed before the rename below, since Windows refuses to rename a file that is still open.
    file.close();
    if (decoded) {
        m_entries = *decoded;
        VocabularySystemLog::store(Level::info, QStringLiteral("vocabstore.loaded count=%1").arg(m_entries.size()));
        return;
    }
    m_loadFailed = true;
    m_entries.clear();
    VocabularySystemLog::store(Level::error, QStringLiteral("vocabstore.load.failed: ") + error);
    // The unreadable file is the user's only copy: it goes aside under a
    // time-stamped name before anything can be saved over it, never deleted.
    const QString aside = m_fileURL + QStringLiteral(".unreadable-")
        + now().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString target = aside;
    // The stamp has a resolution of one second, so a name may be taken; the next tries end in
    // "-2", "-3" and so on.
    for (int n = 2; QFile::exists(target); ++n)
        target = aside + QStringLiteral("-%1").arg(n);
    // Copy and remove is the fallback when renaming fails. If the copy succeeds but the original
    // cannot be removed, this still counts as failure and saving is turned off, because the
    // unreadable file is still in the place a save would overwrite.
    if (QFile::rename(m_fileURL, target) || (QFile::copy(m_fileURL, target) && QFile::remove(m_fileURL))) {
        m_setAsideFileURL = target;
        VocabularySystemLog::store(Level::error, QStringLiteral("vocabstore.load.setAside path=") + target);
    } else {
        m_saveBlocked = true;
        VocabularySystemLog::store(Level::error,
                                   QStringLiteral("vocabstore.load.setAside failed — saving is off for this run"));
    }
}

// Writes the status that was so far only derived into each entry that has none. Once all entries
// have one, the pass changes nothing and does not save.
void VocabularyStore::migrateLearningStatesIfNeeded()
{
    bool changed = false;
    for (VocabularyEntry &e : m_entries) {
        if (!e.learningStatus) {
            e.learningStatus = e.resolvedLearningStatus();
            changed = true;
        }
    }
    if (!changed)
        return;
    saveAndReturnSuccess();
    VocabularySystemLog::store(Level::info,
                               QStringLiteral("vocabstore.migrated explicit learning states count=%1").arg(m_entries.size()));
}

void VocabularyStore::migrateFromUserDefaultsIfNeeded()
{
    if (!m_env.defaults)
        return;
    const auto legacy = m_env.defaults->optString(legacyDefaultsKey);
    if (!legacy || legacy->isEmpty())
        return;
    // Entries from the file take precedence: the legacy list is dropped, not merged.
    if (!m_entries.isEmpty()) {
        m_env.defaults->remove(legacyDefaultsKey);
        return;
    }
    bool imported = false;
    for (const QString &piece : legacy->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString term = trimmedSpacesAndTabs(piece);
        // Terms added earlier in this loop are searched too, so "Kafka", " kafka " and "Qt" on
        // three lines import as two entries, Kafka and Qt.
        if (term.isEmpty() || indexOfTerm(term) >= 0)
            continue;
        VocabularyEntry e = makeEntry(term, Source::manual);
        m_entries << e;
        imported = true;
    }
    if (!imported) {
        m_env.defaults->remove(legacyDefaultsKey);
        return;
    }
    // The legacy key goes only after the terms are safely in the file. Otherwise it stays and the
    // next opening tries again.
    if (saveAndReturnSuccess()) {
        m_env.defaults->remove(legacyDefaultsKey);
        VocabularySystemLog::store(Level::info,
                                   QStringLiteral("vocabstore.migrated count=%1 from UserDefaults").arg(m_entries.size()));
    } else {
        VocabularySystemLog::store(Level::error,
                                   QStringLiteral("vocabstore.migrate.saveFailed — keeping legacy UserDefaults key"));
        // Clearing everything undoes just this import, since the list was empty when it began.
        m_entries.clear();
    }
}

bool VocabularyStore::compactionPass()
{
    bool any = false;
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        any = compactCorrectionEvidenceIfNeeded(i) || any;
    return any;
}

void VocabularyStore::pruneStaleEntries()
{
    const QDateTime cutoff = now().addDays(-staleCandidateDays);
    const qsizetype before = m_entries.size();
    // All three conditions must hold, so manual, confirmed and rejected entries are kept at any
    // age. An entry last seen exactly at the cutoff stays as well. Edits that refresh lastSeenAt
    // also postpone the pruning.
    m_entries.removeIf([&](const VocabularyEntry &e) {
        return e.source == Source::autoLearned && e.resolvedLearningStatus() == LearningStatus::pending
            && e.lastSeenAt < cutoff;
    });
    const qsizetype removed = before - m_entries.size();
    if (removed == 0)
        return;
    saveAndReturnSuccess();
    VocabularySystemLog::store(Level::info,
                               QStringLiteral("vocabstore.prune removed=%1 (stale auto-learned, >%2 days, below threshold)")
                                   .arg(removed)
                                   .arg(staleCandidateDays));
}

// Returns true only when the new contents are committed. Every failure is logged and leaves the
// prompt cache alone and the notification unsent.
bool VocabularyStore::saveAndReturnSuccess()
{
    const auto fail = [](const QString &why) {
        VocabularySystemLog::store(Level::error, QStringLiteral("vocabstore.save.failed: ") + why);
        return false;
    };
    if (m_saveBlocked)
        return fail(QStringLiteral("the unreadable vocabulary file could not be moved aside"));
    const QByteArray bytes = VocabularyFileCodec::encode(m_entries);
    // After a failed load no backup is taken, so an earlier .bak is not replaced by a file that
    // could not be read. QFile::copy does not overwrite, hence the removal first. A backup that
    // fails does not stop the save.
    if (!m_loadFailed && QFile::exists(m_fileURL)) {
        const QString backup = m_fileURL + QStringLiteral(".bak");
        QFile::remove(backup);
        QFile::copy(m_fileURL, backup);
    }
    // QSaveFile writes to a temporary file and replaces the real one on commit, so a failure
    // before that leaves the previous vocabulary in place.
    QSaveFile out(m_fileURL);
    if (!out.open(QIODevice::WriteOnly))
        return fail(out.errorString());
    if (out.write(bytes) != bytes.size()) {
        const QString why = out.errorString();
        out.cancelWriting();
        return fail(why);
    }
    if (!out.commit())
        return fail(out.errorString());
    // The file on disk is now one this store wrote, so later saves may back it up again.
    m_loadFailed = false;
    // The prompt is refreshed before the notification so that observers reading it get the new
    // one.
    updateCachedPrompt();
    NotificationCenter::shared().post(didChangeNotification);
    return true;
}

// ---- queries -----------------------------------------------------------------------

qsizetype VocabularyStore::indexOf(const QUuid &id) const
{
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].id == id)
            return i;
    return -1;
}

qsizetype VocabularyStore::indexOfTerm(const QString &term) const
{
    // Ignores case and returns the first match in list order, or -1. As with indexOf(), the index
    // holds only until entries are removed or reordered.
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        if (VocabularyText::equalsIgnoringCase(m_entries[i].term, term))
            return i;
    return -1;
}

// Sets both dates from a single clock reading, so a new entry has equal creation and last-seen
// times. It does not set learningStatus; addManualTerm() does that itself.
VocabularyEntry VocabularyStore::makeEntry(const QString &term, Source source) const
{
    VocabularyEntry e;
    e.id = QUuid::createUuid();
    e.term = term;
    e.source = source;
    e.createdAt = e.lastSeenAt = now();
    return e;
}

// Narrower than the status alone: a pending entry that is not an auto-learned substitution is left
// out. The result holds copies, so changes must go back through the editing methods by ID.
QList<VocabularyEntry> VocabularyStore::pendingTerms() const
{
    QList<VocabularyEntry> out;
    for (const VocabularyEntry &e : m_entries)
        if (e.source == Source::autoLearned && e.isSubstitution() && e.resolvedLearningStatus() == LearningStatus::pending)
            out << e;
    return out;
}

// Filters by status only, whatever the source or type, so it also returns the entries that
// deleteAndReject() leaves behind.
QList<VocabularyEntry> VocabularyStore::rejectedTerms() const
{
    QList<VocabularyEntry> out;
    for (const VocabularyEntry &e : m_entries)
        if (e.resolvedLearningStatus() == LearningStatus::rejected)
            out << e;
    return out;
}

// Filters by type only, so rejected and pending preferences are included.
QList<VocabularyEntry> VocabularyStore::formatPreferences() const
{
    QList<VocabularyEntry> out;
    for (const VocabularyEntry &e : m_entries)
        if (e.entryType == EntryType::formatPreference)
            out << e;
    return out;
}

QList<VocabularyEntry> VocabularyStore::boilerplateEntries() const
{
    QList<VocabularyEntry> out;
    for (const VocabularyEntry &e : m_entries)
        if (e.entryType == EntryType::boilerplate)
            out << e;
    return out;
}

std::optional<VocabularyEntry> VocabularyStore::entry(const QString &term) const
{
    const qsizetype i = indexOfTerm(term);
    return i < 0 ? std::nullopt : std::optional<VocabularyEntry>(m_entries[i]);
}

std::optional<VocabularyEntry> VocabularyStore::entry(const QUuid &id) const
{
    const qsizetype i = indexOf(id);
    return i < 0 ? std::nullopt : std::optional<VocabularyEntry>(m_entries[i]);
}

// ---- editing -------------------------------------------------------------------------

namespace {

void setMeta(VocabularyEntry &e, const QString &key, const QString &value)
{
    if (!e.metadata)
        e.metadata = VocabularyEntry::Metadata{};
    e.metadata->insert(key, value);
}

void removeMeta(VocabularyEntry &e, const QString &key)
{
    if (e.metadata)
        e.metadata->remove(key);
}

// Removing the last key leaves an empty map behind; this turns it back into no metadata at all.
void dropEmptyMeta(VocabularyEntry &e)
{
    if (e.metadata && e.metadata->isEmpty())
        e.metadata.reset();
}

} // namespace

// Returns whether the list changed, not whether the save worked. An unknown term is added as
// confirmed. A known one from another source, even a rejected one, is taken over as manual and
// confirmed but keeps its stored spelling and corrections. A term that is already manual gives
// false, as does one that is empty or too long after trimming.
bool VocabularyStore::addManualTerm(const QString &text)
{
    const QString term = trimmedSpacesAndTabs(text);
    const int length = UnicodeText::characterCount(term);
    if (term.isEmpty() || length > maxTermCharacters)
        return false;
    const qsizetype i = indexOfTerm(term);
    if (i < 0) {
        VocabularyEntry e = makeEntry(term, Source::manual);
        e.learningStatus = LearningStatus::confirmed;
        m_entries << e;
        saveAndReturnSuccess();
        return true;
    }
    VocabularyEntry &e = m_entries[i];
    if (e.source == Source::manual)
        return false;
    e.source = Source::manual;
    e.learningStatus = LearningStatus::confirmed;
    e.lastSeenAt = now();
    recomputeCandidateStates();
    saveAndReturnSuccess();
    return true;
}

void VocabularyStore::updateTerm(const QUuid &id, const QString &newTerm)
{
    const QString term = trimmedSpacesAndTabs(newTerm);
    const int length = UnicodeText::characterCount(term);
    if (term.isEmpty() || length > maxTermCharacters)
        return;
    const qsizetype i = indexOf(id);
    if (i < 0)
        return;
    // The entry's own ID is left out of the comparison, so a change of case alone, such as
    // "github" to "GitHub", is allowed. A clash with another entry ends the call without any
    // change.
    for (const VocabularyEntry &other : m_entries)
        if (other.id != id && VocabularyText::equalsIgnoringCase(other.term, term))
            return;
    m_entries[i].term = term;
    m_entries[i].lastSeenAt = now();
    saveAndReturnSuccess();
}

// Keeps the entry as a rejected marker instead of removing it, and turns a manual term into an
// auto-learned one. With its corrections cleared, a later allowRelearning() removes it entirely.
void VocabularyStore::deleteAndReject(const QUuid &id)
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return;
    VocabularyEntry &e = m_entries[i];
    e.source = Source::autoLearned;
    e.learningStatus = LearningStatus::rejected;
    e.corrections.clear();
    e.evidenceSummary.reset();
    e.metadata.reset();
    e.lastSeenAt = now();
    recomputeCandidateStates();
    saveAndReturnSuccess();
}

// Works on rejected entries only. One that still has corrections, as after rejectCandidate(),
// returns to pending, and its distinct evidence count at this moment is stored as text: four
// pieces give "4". One without corrections has nothing to resume from and is removed.
void VocabularyStore::allowRelearning(const QUuid &id)
{
    const qsizetype i = indexOf(id);
    if (i < 0 || m_entries[i].resolvedLearningStatus() != LearningStatus::rejected)
        return;
    VocabularyEntry &e = m_entries[i];
    if (!e.corrections.isEmpty()) {
        setMeta(e, QStringLiteral("promotionEvidenceWatermark"), QString::number(distinctEvidenceCount(e)));
        e.learningStatus = LearningStatus::pending;
        removeMeta(e, QStringLiteral("manualConfirmation"));
        e.lastSeenAt = now();
    } else {
        // The reference e must not be used after this, because later entries move into its place.
        m_entries.removeAt(i);
    }
    recomputeCandidateStates();
    saveAndReturnSuccess();
}

// Accepts pending entries only. The two metadata keys are opposites: confirming sets
// manualConfirmation and drops the watermark, and undoConfirmation() does the reverse.
void VocabularyStore::confirmCandidate(const QUuid &id)
{
    const qsizetype i = indexOf(id);
    if (i < 0 || m_entries[i].resolvedLearningStatus() != LearningStatus::pending)
        return;
    VocabularyEntry &e = m_entries[i];
    e.learningStatus = LearningStatus::confirmed;
    setMeta(e, QStringLiteral("manualConfirmation"), QStringLiteral("true"));
    removeMeta(e, QStringLiteral("promotionEvidenceWatermark"));
    e.lastSeenAt = now();
    saveAndReturnSuccess();
}

// Unlike deleteAndReject(), this keeps the source, corrections and metadata, which is what lets
// allowRelearning() bring the candidate back.
void VocabularyStore::rejectCandidate(const QUuid &id)
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return;
    m_entries[i].learningStatus = LearningStatus::rejected;
    m_entries[i].lastSeenAt = now();
    recomputeCandidateStates();
    saveAndReturnSuccess();
}

void VocabularyStore::updatePronoun(const QUuid &id, const std::optional<QString> &pronoun)
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return;
    VocabularyEntry &e = m_entries[i];
    // No value, an empty string and one of only spaces and tabs all mean the same: the pronoun is
    // removed.
    const QString trimmed = pronoun ? trimmedSpacesAndTabs(*pronoun) : QString();
    if (!trimmed.isEmpty()) {
        setMeta(e, QStringLiteral("pronoun"), trimmed);
    } else {
        removeMeta(e, QStringLiteral("pronoun"));
        dropEmptyMeta(e);
    }
    e.lastSeenAt = now();
    saveAndReturnSuccess();
}

void VocabularyStore::undoConfirmation(const QUuid &id)
{
    const qsizetype i = indexOf(id);
    // Entries that were not auto-learned are left alone. For the others the present evidence count
    // becomes the watermark, as in allowRelearning().
    if (i < 0 || m_entries[i].source != Source::autoLearned)
        return;
    VocabularyEntry &e = m_entries[i];
    setMeta(e, QStringLiteral("promotionEvidenceWatermark"), QString::number(distinctEvidenceCount(e)));
    e.learningStatus = LearningStatus::pending;
    removeMeta(e, QStringLiteral("manualConfirmation"));
    e.lastSeenAt = now();
    saveAndReturnSuccess();
}

// Leaves no rejected marker, unlike deleteAndReject(), so rejectedTerms() will not list the term
// afterwards.
void VocabularyStore::removeEntry(const QUuid &id)
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return;
    m_entries.removeAt(i);
    recomputeCandidateStates();
    saveAndReturnSuccess();
}

// The emptied list is saved like any other, so the previous file is first copied to .bak under the
// usual conditions and stays there until the next save replaces it.
void VocabularyStore::removeAllEntries()
{
    m_entries.clear();
    saveAndReturnSuccess();
}

} // namespace brintovale
