/*
 * Keeps the transcription records as an in-memory list, newest first after loading, and mirrors
 * each one as a JSON file named after its upper-case UUID. Construction merges the legacy folder,
 * then the fallback copies, and only then loads, so the list sees both. A change is made to the
 * list on the calling thread and encoded there; the bytes go to one serial writer, so record files
 * are written in the order of the changes. Results return through a lock-guarded report list to
 * the report context's thread, and the blocking calls flush that queue. Bulk clean-up works on a
 * snapshot on a second thread and merges its outcome back by id.
 */
#include "Services/History/TranscriptionHistory.h"
#include "Platform/Core/AppPaths.h"
#include "Services/History/OfficialCleanupJournalPrivacy.h"
#include "Services/History/RecordingLibrary.h"
#include "Services/History/TwoStageSidecarPrivacy.h"
#include "Platform/Core/SerialExecutor.h"

#include <QCoro/QCoroFuture>

#include <QCoreApplication>
#include <QObject>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

const QString TranscriptionHistory::crashMessage = QStringLiteral("应用异常退出，录音已保留");

namespace {

// Mode 0600, put on fallback copies and on files moved aside, since both hold dictated text.
constexpr QFileDevice::Permissions transcriptionHistoryOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Resolves links in the part of the path that exists and normalises the rest as text, so a file
// that is not there yet still gets a comparable path. On an error only the textual clean-up is
// left.
QString resolvedPath(const QString &path)
{
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
    if (ec)
        return QDir::cleanPath(path);
    return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(p.string())));
}

bool transcriptionHistoryWriteAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    // QSaveFile writes a temporary file, syncs it and renames it over the record.
    QSaveFile file(path);
    // The order of the tests matters: after a failed open or a short write `commit` is not
    // reached, so QSaveFile drops its temporary file and the previous record stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    // The rename itself is made durable before the next write starts, so that
    // after a power loss no later write is on disk without this one.
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not turn the result into a failure, because
    // the rename has already put the new content in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Runs when a write is queued, not when it is carried out, so the job owns a snapshot and later
// changes to the record cannot leak into an earlier write.
QByteArray encode(const TranscriptionRecord &record)
{
    return QJsonDocument(record.toJson()).toJson(QJsonDocument::Indented);
}

// `why` must point to a string: it is written without a null check whenever the file cannot be
// opened or is not a JSON object, and it is handed on to `fromJson`.
std::optional<TranscriptionRecord> decodeFile(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const auto doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Valid JSON can still be the wrong kind: `[]` parses without an error but is no object, so it
    // gets its own message instead of an empty parse error.
    if (!doc.isObject()) {
        *why = parseError.error != QJsonParseError::NoError ? parseError.errorString() : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return TranscriptionRecord::fromJson(doc.object(), why);
}

// An invalid date, as for a missing file, becomes nothing, so that `recoverFromFallback` can tell
// "age unknown" from a real age.
std::optional<QDateTime> transcriptionHistoryModificationDate(const QString &path)
{
    const QDateTime t = QFileInfo(path).lastModified();
    return t.isValid() ? std::optional<QDateTime>(t) : std::nullopt;
}

// `ok` tells an empty file from one that could not be opened; the returned bytes are empty in both
// cases.
QByteArray readAll(const QString &path, bool *ok)
{
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
}

} // namespace

TranscriptionHistory::Folders TranscriptionHistory::defaultFolders()
{
    // The fallback copies hold dictated text: keep them in the user's private
    // runtime folder, not in the shared temporary folder.
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // The runtime location can be empty, and the shared temporary folder is then the last resort;
    // the ownership and mode checks on the fallback folder matter most there.
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    return {AppPaths::applicationSupportURL(), runtime};
}

TranscriptionHistory::TranscriptionHistory(Folders folders)
    : m_recordsDirectory(folders.applicationSupport + QStringLiteral("/.TranscriptionRecords")),
      m_legacyVisibleDirectory(folders.applicationSupport + QStringLiteral("/TranscriptionRecords")),
      m_archiveRoot(folders.applicationSupport + QStringLiteral("/AudioHistory")),
      m_fallbackDirectory(folders.temporary + QStringLiteral("/Brintovale_RecordRecovery")),
      m_officialCleanupDirectory(folders.applicationSupport + QStringLiteral("/Brintovale/OfficialCleanup")),
      m_writeFile(std::move(folders.writeFile)), m_reportContext(std::make_unique<QObject>()),
      m_writer(std::make_unique<SerialExecutor>("history-writes"))
{
    // The order is needed: the legacy folder can be renamed as a whole only while the new one does
    // not exist, the fallback import needs the new folder, and `load` must come last to pick up
    // what both steps brought in.
    migrateVisibleRecordsDirectoryIfNeeded();
    ensureDirectoryExists();
    recoverFromFallback();
    load();
}

TranscriptionHistory::~TranscriptionHistory()
{
    // The queued writes land before the folders and the writer go; their reports
    // are no longer told to anyone.
    m_writer.reset();
}

// Built on the first call, which therefore does the migration, import and load. The report context
// belongs to the thread of that call, so queued reports are delivered there.
TranscriptionHistory &TranscriptionHistory::shared()
{
    static TranscriptionHistory history;
    return history;
}

// Record writes and fallback imports pass through here, so a `writeFile` given with the folders
// replaces them. Sidecars and the bulk clean-up call the atomic writer directly.
bool TranscriptionHistory::write(const QString &path, const QByteArray &bytes, QString *error) const
{
    return m_writeFile ? m_writeFile(path, bytes, error) : transcriptionHistoryWriteAtomically(path, bytes, error);
}

void TranscriptionHistory::migrateVisibleRecordsDirectoryIfNeeded()
{
    const QFileInfo visible(m_legacyVisibleDirectory);
    // `exists` follows links and is false for a dangling one, so the link itself is asked about as
    // well.
    if (!visible.exists() && !visible.isSymLink())
        return;
    const QString failure = QStringLiteral("Failed to migrate visible TranscriptionRecords directory: ");
    // With no new folder yet, one rename moves everything at once and no file-by-file merge is
    // needed.
    if (!QFileInfo::exists(m_recordsDirectory)) {
        if (QDir().rename(m_legacyVisibleDirectory, m_recordsDirectory))
            m_log.info(QStringLiteral("Migrated visible TranscriptionRecords directory to hidden .TranscriptionRecords"));
        else
            m_log.error(failure + QStringLiteral("could not rename ") + m_legacyVisibleDirectory);
        return;
    }
    QDir dir(m_legacyVisibleDirectory);
    // Something stands under the legacy name that is not a folder, such as a plain file or a
    // dangling link; there are no records in it to merge. Removing a link leaves its target alone.
    if (!dir.exists()) {
        QFile::remove(m_legacyVisibleDirectory);
        return;
    }
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        if (QFileInfo(name).suffix() != QLatin1String("json"))
            continue;
        const QString target = m_recordsDirectory + u'/' + name;
        // When both folders hold the same record, the one in the hidden folder wins; the legacy
        // copy goes with its folder below.
        if (QFileInfo::exists(target))
            continue;
        // Stopping at the first failed move keeps the removal below from being reached, so the
        // files not yet moved are still there for the next launch to merge.
        if (!QFile::rename(dir.filePath(name), target)) {
            m_log.error(failure + QStringLiteral("could not move ") + name);
            return;
        }
    }
    // Takes whatever is left in the legacy folder, including files without the json suffix and
    // duplicates skipped above.
    if (dir.removeRecursively())
        m_log.info(QStringLiteral("Merged visible TranscriptionRecords directory into hidden .TranscriptionRecords"));
    else
        m_log.error(failure + QStringLiteral("could not remove ") + m_legacyVisibleDirectory);
}

// Called again before each record write, so a folder deleted while the application runs is
// recreated. A failure is only logged here; the write that follows fails in turn and goes to the
// fallback.
void TranscriptionHistory::ensureDirectoryExists() const
{
    if (QFileInfo::exists(m_recordsDirectory))
        return;
    if (QDir().mkpath(m_recordsDirectory))
        m_log.info(QStringLiteral("Hidden transcription records directory created at ") + m_recordsDirectory);
    else
        m_log.error(QStringLiteral("CRITICAL: Failed to create hidden transcription records directory at ") +
                    m_recordsDirectory + QStringLiteral(": could not create folder — metadata persistence will fail"));
}

// Uses `lstat`, so a link in the folder's place is seen as a link and refused. The mask 077 covers
// every group and other permission: 0700 passes, while 0750 leaves 050 and fails.
bool TranscriptionHistory::fallbackFolderIsTrusted() const
{
    struct stat st{};
    if (::lstat(QFile::encodeName(m_fallbackDirectory).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The writing side's counterpart of `fallbackFolderIsTrusted`: it creates a missing folder and
// tightens a loose one of this user instead of refusing it. `why` must not be null and is set on
// each failure.
bool TranscriptionHistory::ensurePrivateFallbackFolder(QString *why) const
{
    const QByteArray path = QFile::encodeName(m_fallbackDirectory);
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0) {
        QDir().mkpath(QFileInfo(m_fallbackDirectory).path());
        // EEXIST is accepted because another process may create the folder between the two calls.
        // The second `lstat` then inspects what really stands there instead of assuming that it is
        // ours.
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
            *why = QStringLiteral("could not create ") + m_fallbackDirectory;
            return false;
        }
        if (::lstat(path.constData(), &st) != 0) {
            *why = QStringLiteral("could not create ") + m_fallbackDirectory;
            return false;
        }
    }
    // Another user could have made the folder (or a link in its place) first.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        *why = m_fallbackDirectory + QStringLiteral(" is not a private folder of this user");
        return false;
    }
    // A folder of this user that is merely too open is repaired: 0755 & 077 is 055, not zero, so
    // it is set to 0700. Only a failing `chmod` gives up.
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        *why = QStringLiteral("could not make ") + m_fallbackDirectory + QStringLiteral(" private");
        return false;
    }
    return true;
}

// Merges fallback copies into the records folder purely on disk, before the list is loaded. A copy
// without a primary is moved in; otherwise the newer file wins, and a fallback copy is dropped
// only when a readable primary makes it redundant. Whatever cannot be decided stays in place and
// is counted in `kept`.
void TranscriptionHistory::recoverFromFallback()
{
    QDir dir(m_fallbackDirectory);
    if (!dir.exists())
        return;
    if (!fallbackFolderIsTrusted()) {
        // Never import records from a folder that someone else could have planted.
        m_log.warning(QStringLiteral("Ignored fallback folder that is not private to this user: ") + m_fallbackDirectory);
        return;
    }
    int imported = 0;
    int kept = 0;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        if (QFileInfo(name).suffix() != QLatin1String("json"))
            continue;
        const QString entry = dir.filePath(name);
        const QString primary = m_recordsDirectory + u'/' + name;
        QString why;
        // The link test comes first, so a link is kept without its target being read.
        if (QFileInfo(entry).isSymLink() || !decodeFile(entry, &why)) {
            m_log.error(QStringLiteral("Fallback record ") + name + QStringLiteral(" is unreadable; keeping it for inspection"));
            ++kept;
            continue;
        }
        if (!QFileInfo::exists(primary)) {
            // The fallback file is removed only after its copy stands under the primary name. If
            // the copy succeeds but the removal fails, the entry counts as kept and the next
            // launch compares the two files.
            if (QFile::rename(entry, primary) || (QFile::copy(entry, primary) && QFile::remove(entry))) {
                ++imported;
            } else {
                m_log.error(QStringLiteral("Failed to import fallback record ") + name +
                            QStringLiteral(": could not move it into ") + m_recordsDirectory);
                ++kept;
            }
            continue;
        }
        const auto fallbackDate = transcriptionHistoryModificationDate(entry);
        const auto primaryDate = transcriptionHistoryModificationDate(primary);
        QString primaryWhy;
        const bool primaryValid = decodeFile(primary, &primaryWhy).has_value();
        // Without both dates it is unknown which version is newer, so neither file is touched.
        if (!fallbackDate || !primaryDate) {
            ++kept;
        } else if (*fallbackDate > *primaryDate) {
            // The primary exists, and `QFile::rename` does not overwrite, so the newer bytes are
            // written over it. The fallback file goes only after that write succeeded.
            bool ok = false;
            const QByteArray bytes = readAll(entry, &ok);
            QString error = QStringLiteral("could not read it");
            if (ok && write(primary, bytes, &error)) {
                QFile::remove(entry);
                ++imported;
            } else {
                m_log.error(QStringLiteral("Failed to import newer fallback record ") + name + QStringLiteral(": ") + error);
                ++kept;
            }
        } else if (*fallbackDate < *primaryDate) {
            // An older copy is redundant only if the primary decodes; beside a damaged primary it
            // may be the last readable version, so it is kept.
            if (!primaryValid || !QFile::remove(entry))
                ++kept;
        } else {
            // Equal dates say nothing about which is newer, so only identical bytes allow the
            // removal. The two flags keep a pair of unreadable files from passing as equal because
            // both came back empty.
            bool okA = false, okB = false;
            const bool same = primaryValid && readAll(entry, &okA) == readAll(primary, &okB) && okA && okB;
            if (!same || !QFile::remove(entry))
                ++kept;
        }
    }
    if (imported >= 1)
        m_log.info(QStringLiteral("Recovered ") + QString::number(imported) + QStringLiteral(" records from fallback directory"));
    // Any entry blocks the removal of the folder, even one that is no record; the warning below is
    // given only for records that were kept.
    if (dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty()) {
        QDir().rmdir(m_fallbackDirectory);
        return;
    }
    if (kept > 0)
        m_log.warning(QStringLiteral("Kept ") + QString::number(kept) + QStringLiteral(" fallback record(s) in ") +
                      m_fallbackDirectory);
}

void TranscriptionHistory::moveAside(const QString &path)
{
    // A file that does not decode may be a record written by a newer version or a
    // damaged one worth inspecting: keep it under a name the loader skips, so that a
    // later write of the same record never replaces it.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString target = path + QStringLiteral(".corrupt-") + stamp;
    // A second file moved aside within the same second gets the ending `-2`, the next one `-3`, so
    // an earlier one is not overwritten. The suffix is then no longer `json`, which is what the
    // loader tests.
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".corrupt-") + stamp + u'-' + QString::number(n);
    if (QFile::rename(path, target)) {
        QFile::setPermissions(target, transcriptionHistoryOwnerOnly);
        m_log.warning(QStringLiteral("Moved undecodable record aside to ") + target);
    }
}

// Fills a local list and swaps it in at the end. Any file that fails to decode, including one that
// cannot be opened, is logged and moved aside, and the rest still load.
void TranscriptionHistory::load()
{
    QDir dir(m_recordsDirectory);
    if (!dir.exists())
        return;
    std::deque<TranscriptionRecord> loaded;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    // A write cut by a kill leaves its temporary file ("<record>.json.XXXXXX"); nothing
    // writes before the load, so every such file is a leftover.
    static const QRegularExpression leftover(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\.json\\.[A-Za-z0-9]{6}$"));
    int removed = 0;
    for (const QString &name : names)
        if (leftover.match(name).hasMatch() && QFile::remove(dir.filePath(name)))
            ++removed;
    if (removed > 0)
        m_log.info(QStringLiteral("Removed %1 temporary record file(s) left by an interrupted write").arg(removed));
    for (const QString &name : names) {
        // `names` was read before the leftovers were removed and still holds them; their
        // six-character suffix is not `json`, so they are skipped here.
        if (QFileInfo(name).suffix() != QLatin1String("json"))
            continue;
        QString why;
        auto record = decodeFile(dir.filePath(name), &why);
        if (!record) {
            m_log.warning(QStringLiteral("Failed to load record ") + name + QStringLiteral(": ") + why);
            // A dangling link, or a file gone since the listing, has nothing to move and is only
            // logged.
            if (QFileInfo::exists(dir.filePath(name)))
                moveAside(dir.filePath(name));
            continue;
        }
        loaded.push_back(std::move(*record));
    }
    // Newest first, which is also where the create methods insert. The listing is unsorted, so
    // records with equal timestamps have no fixed order between launches.
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const TranscriptionRecord &a, const TranscriptionRecord &b) { return a.timestamp > b.timestamp; });
    records = std::move(loaded);
    m_log.info(QStringLiteral("Loaded ") + QString::number(records.size()) + QStringLiteral(" transcription records"));
}

// The job behind each queued record write; it runs on the writer thread and uses only the id, the
// encoded bytes and the folder paths, not the list. It returns true when the bytes landed in
// either folder.
bool TranscriptionHistory::writeRecordFile(const QUuid &recordID, const QByteArray &bytes) const
{
    ensureDirectoryExists();
    const QString id = upperUUIDString(recordID);
    const QString name = id + QStringLiteral(".json");
    QString why;
    if (write(m_recordsDirectory + u'/' + name, bytes, &why)) {
        // An older fallback copy has lost its purpose once the primary is written; left there, the
        // next launch would have to compare it again.
        removeStaleFallback(recordID);
        return true;
    }
    m_log.error(QStringLiteral("Failed to persist record ") + id + QStringLiteral(" to primary path: ") + why);

    const QString fallbackFile = m_fallbackDirectory + u'/' + name;
    // The folder is checked on each use, and a failed check skips the write, so no text goes into
    // a folder that others can enter. `why` then holds the reason of whichever step failed.
    if (ensurePrivateFallbackFolder(&why) && write(fallbackFile, bytes, &why)) {
        QFile::setPermissions(fallbackFile, transcriptionHistoryOwnerOnly);
        m_log.warning(QStringLiteral("Record ") + id + QStringLiteral(" written to fallback: ") + fallbackFile);
        // The fallback counts as persisted because the next launch imports it, replacing a primary
        // only if the fallback file is newer.
        return true;
    }
    m_log.error(QStringLiteral("Failed to persist record ") + id + QStringLiteral(" to fallback: ") + why);
    return false;
}

// Runs `job` on the writer thread and sends its result back to the report context's thread, where
// `done` is called. An empty `done` is allowed.
void TranscriptionHistory::enqueue(std::function<bool()> job, WriteDone done)
{
    m_writer->post([this, job = std::move(job), done = std::move(done)]() mutable {
        const bool written = job();
        {
            // The report is stored before the delivery is requested, so that the requested call
            // can find it. A `flush` may have delivered it by then, in which case the queued call
            // finds an empty list and does nothing.
            std::lock_guard guard(m_reportsLock);
            m_reports.push_back({std::move(done), written});
        }
        QMetaObject::invokeMethod(m_reportContext.get(), [this] { deliverReports(); }, Qt::QueuedConnection);
    });
}

// Takes all waiting reports at once: if three jobs finish before the event loop runs, the first
// call delivers three and the other two none. The callbacks run outside the lock, so they may
// queue or flush writes themselves.
void TranscriptionHistory::deliverReports()
{
    std::vector<Report> reports;
    {
        std::lock_guard guard(m_reportsLock);
        reports.swap(m_reports);
    }
    for (Report &r : reports)
        if (r.done)
            r.done(r.written);
}

// An empty job at the end of the serial queue finishes only after everything queued before it. The
// waiting reports are then delivered on the calling thread, so callbacks of other writes can run
// inside this call. Not for use from a queued job, which would wait for itself.
void TranscriptionHistory::flush()
{
    m_writer->run<void>([] {}).waitForFinished();
    deliverReports();
}

// Unlike `flush` it has a time limit and calls no callbacks itself; the reports still wait for the
// event loop or a later `flush`.
bool TranscriptionHistory::finishQueuedWritesWithin(std::chrono::milliseconds timeout)
{
    return m_writer->waitForQueued(timeout);
}

// Lets other work share the writer, so that it keeps its order relative to the record writes. The
// job runs off the calling thread and must not touch the list.
void TranscriptionHistory::queueWrite(std::function<bool()> job, WriteDone done)
{
    enqueue(std::move(job), std::move(done));
}

bool TranscriptionHistory::persist(const TranscriptionRecord &record)
{
    // Through the queue, so that it cannot be overtaken by an older queued write.
    bool written = false;
    // Capturing `written` by reference works because `flush` delivers this report before the
    // method returns.
    enqueue([this, id = record.id, bytes = encode(record)] { return writeRecordFile(id, bytes); },
            [&written](bool ok) { written = ok; });
    flush();
    return written;
}

QCoro::Task<bool> TranscriptionHistory::persistAsync(const TranscriptionRecord &record)
{
    // Answered by the write's report on the main thread; a history gone first
    // never reports, and the write counts as not landed.
    auto written = std::make_shared<bool>(false);
    auto reported = std::make_shared<QPromise<void>>();
    reported->start();
    QFuture<void> landed = reported->future();
    enqueue([this, id = record.id, bytes = encode(record)] { return writeRecordFile(id, bytes); },
            [written, reported](bool ok) {
                *written = ok;
                // Finishing the promise is what resumes the coroutine, so the result has to be
                // stored first.
                reported->finish();
            });
    co_await landed;
    co_return *written;
}

// A failure here does not spoil the write that has just succeeded. The copy left behind is older
// than the primary, and the next launch drops it once the primary decodes.
void TranscriptionHistory::removeStaleFallback(const QUuid &id) const
{
    const QString path = m_fallbackDirectory + u'/' + upperUUIDString(id) + QStringLiteral(".json");
    if (!QFileInfo::exists(path))
        return;
    QFile file(path);
    if (!file.remove())
        m_log.warning(QStringLiteral("Could not remove stale fallback for ") + upperUUIDString(id) + QStringLiteral(": ") +
                      file.errorString());
}

// Both sides have their links resolved, so an archive reached through a link still matches. The
// added slash keeps a sibling such as `/a/AudioHistory2` from counting as inside
// `/a/AudioHistory`; `/a/AudioHistory/x/y.wav` gives `x/y.wav`. A file outside the archive is
// reduced to its bare name.
QString TranscriptionHistory::relativeArchivePath(const QString &url) const
{
    const QString root = resolvedPath(m_archiveRoot);
    const QString file = resolvedPath(url);
    if (file.startsWith(root + u'/'))
        return file.mid(root.size() + 1);
    return QFileInfo(url).fileName();
}

std::optional<TranscriptionRecord> TranscriptionHistory::record(const QUuid &id) const
{
    for (const auto &r : records)
        if (r.id == id)
            return r;
    return std::nullopt;
}

// The pointer leads into the list itself, so changes through it are seen at once. It outlives
// insertions at the front of the deque but not an erase or a reload.
TranscriptionRecord *TranscriptionHistory::loadedRecord(const QUuid &id)
{
    for (auto &r : records)
        if (r.id == id)
            return &r;
    return nullptr;
}

// The record takes over the audio's id, which ties the JSON file, the recording and the sidecar
// together. The state and disposition are starting values; `createOrphanRecord` replaces them.
TranscriptionRecord TranscriptionHistory::makeRecord(const ArchivedAudio &audio, const QString &modelName)
{
    TranscriptionRecord record;
    record.id = audio.id;
    record.timestamp = audio.timestamp;
    record.mode = audio.mode;
    record.modelName = modelName;
    record.audioRelativePath = relativeArchivePath(audio.url);
    record.audioDurationSeconds = audio.durationSeconds;
    record.state = TranscriptionRecord::RecordState::archived;
    record.retryCount = 0;
    record.recoveryDisposition = RecoveryDisposition::attention;
    return record;
}

// Called after the record's own write has been queued, so the sidecar is written after the attempt
// to write the record. It has no callback and no error string: a failed sidecar goes unreported
// and does not affect the record.
void TranscriptionHistory::writeSidecar(const ArchivedAudio &audio, const QString &skipLine)
{
    const QString id = upperUUIDString(audio.id);
    if (audio.shouldWriteRecordIDSidecar)
        enqueue([path = QString(audio.folderURL + u'/' + AudioArchive::recordIDFileName), bytes = id.toUtf8()] {
            return transcriptionHistoryWriteAtomically(path, bytes, nullptr);
        }, {});
    else
        m_log.info(skipLine + id);
}

// Blocks until the write is done. The record stays in the list even if the write failed;
// `persisted`, which may be null, is how the caller learns of that.
TranscriptionRecord TranscriptionHistory::createRecord(const ArchivedAudio &audio, const QString &modelName,
                                                       bool *persisted)
{
    TranscriptionRecord record = makeRecord(audio, modelName);
    records.insert(records.begin(), record);
    const bool written = persist(record);
    if (persisted)
        *persisted = written;
    writeSidecar(audio, QStringLiteral("Skipped unsafe record_id sidecar for archived bare audio: "));
    m_log.info(QStringLiteral("Record created: ") + upperUUIDString(record.id) + QStringLiteral(" [") +
               rawValue(record.mode) + QStringLiteral("] state=archived"));
    return record;
}

// Same steps as `createRecord` without the wait: the record is in the list on return, while its
// file may not exist yet and `done` hears the outcome later.
TranscriptionRecord TranscriptionHistory::createRecordQueued(const ArchivedAudio &audio, const QString &modelName,
                                                             WriteDone done)
{
    TranscriptionRecord record = makeRecord(audio, modelName);
    records.insert(records.begin(), record);
    enqueue([this, id = record.id, bytes = encode(record)] { return writeRecordFile(id, bytes); }, std::move(done));
    writeSidecar(audio, QStringLiteral("Skipped unsafe record_id sidecar for archived bare audio: "));
    m_log.info(QStringLiteral("Record created: ") + upperUUIDString(record.id) + QStringLiteral(" [") +
               rawValue(record.mode) + QStringLiteral("] state=archived"));
    return record;
}

// The outcome of the write is only logged, so the record is listed for this run in either case.
// Its background disposition lasts until a retry raises it to attention.
TranscriptionRecord TranscriptionHistory::createOrphanRecord(const ArchivedAudio &audio, const QString &errorMessage)
{
    TranscriptionRecord record = makeRecord(audio, QStringLiteral("unknown"));
    record.state = TranscriptionRecord::RecordState::failed;
    record.errorMessage = errorMessage;
    record.recoveryDisposition = RecoveryDisposition::background;
    records.insert(records.begin(), record);
    persist(record);
    writeSidecar(audio, QStringLiteral("Skipped unsafe record_id sidecar for orphan bare audio: "));
    m_log.info(QStringLiteral("Orphan record created: ") + upperUUIDString(record.id));
    return record;
}

// The change is applied in memory before the write, so false has two meanings: the id is unknown
// and nothing changed, or the change stands in the list but did not reach the disk.
bool TranscriptionHistory::updateRecord(const QUuid &id, const std::function<void(TranscriptionRecord &)> &change)
{
    auto *record = loadedRecord(id);
    if (!record) {
        m_log.warning(QStringLiteral("updateRecord: record ") + upperUUIDString(id) + QStringLiteral(" not found"));
        return false;
    }
    change(*record);
    const bool written = persist(*record);
    m_log.debug(QStringLiteral("Record updated: ") + upperUUIDString(id) + QStringLiteral(" state=") +
                TranscriptionRecord::rawValue(record->state));
    return written;
}

// Here the result says only whether the record was found; success on disk is told through `done`.
// For an unknown id `done` is not called at all.
bool TranscriptionHistory::updateRecordQueued(const QUuid &id, const std::function<void(TranscriptionRecord &)> &change,
                                              WriteDone done)
{
    auto *record = loadedRecord(id);
    if (!record) {
        m_log.warning(QStringLiteral("updateRecord: record ") + upperUUIDString(id) + QStringLiteral(" not found"));
        return false;
    }
    change(*record);
    enqueue([this, id, bytes = encode(*record)] { return writeRecordFile(id, bytes); }, std::move(done));
    m_log.debug(QStringLiteral("Record updated: ") + upperUUIDString(id) + QStringLiteral(" state=") +
                TranscriptionRecord::rawValue(record->state));
    return true;
}

// The id and the record pointer are used only before the write is awaited, because the list may
// change while the coroutine is suspended. False means not found or not written.
QCoro::Task<bool> TranscriptionHistory::updateRecordAsync(const QUuid &id, std::function<void(TranscriptionRecord &)> change)
{
    auto *record = loadedRecord(id);
    if (!record) {
        m_log.warning(QStringLiteral("updateRecord: record ") + upperUUIDString(id) + QStringLiteral(" not found"));
        co_return false;
    }
    change(*record);
    m_log.debug(QStringLiteral("Record updated: ") + upperUUIDString(id) + QStringLiteral(" state=") +
                TranscriptionRecord::rawValue(record->state));
    co_return co_await persistAsync(*record);
}

// A retry also brings the record back to attention: an orphan with count 0 in the background
// becomes count 1 with attention. Both changes stay in memory even if the write fails.
QCoro::Task<bool> TranscriptionHistory::incrementRetryCountAsync(const QUuid &id)
{
    auto *record = loadedRecord(id);
    if (!record)
        co_return false;
    record->retryCount += 1;
    record->recoveryDisposition = RecoveryDisposition::attention;
    co_return co_await persistAsync(*record);
}

// Blocking form of the same step; an unknown id gives false without a log entry.
bool TranscriptionHistory::incrementRetryCount(const QUuid &id)
{
    auto *record = loadedRecord(id);
    if (!record)
        return false;
    record->retryCount += 1;
    record->recoveryDisposition = RecoveryDisposition::attention;
    return persist(*record);
}

// Tries the strongest evidence first: the id stored in the recording's folder, then a UUID in the
// path, then the archive path kept in each record. An id counts only if it belongs to one of the
// given records; otherwise the search goes on.
std::optional<QUuid> TranscriptionHistory::recordID(const QString &audioURL, const std::deque<TranscriptionRecord> &records,
                                                    const QString &archiveRoot)
{
    auto known = [&](const QUuid &id) {
        return std::any_of(records.begin(), records.end(), [&](const TranscriptionRecord &r) { return r.id == id; });
    };
    const QString folder = QFileInfo(audioURL).path();
    if (const auto id = AudioArchive::readRecordID(folder); id && known(*id))
        return id;
    // The folder's path is asked only when the file's path yields no UUID.
    auto named = AudioArchive::extractUUID(audioURL);
    if (!named)
        named = AudioArchive::extractUUID(folder);
    if (named && known(*named))
        return named;
    // Compares cleaned text without resolving links, so `root/x/../y.wav` matches a record stored
    // as `y.wav`, but a path through a link does not.
    const QString wanted = QDir::cleanPath(audioURL);
    for (const auto &r : records)
        if (r.audioRelativePath && QDir::cleanPath(archiveRoot + u'/' + *r.audioRelativePath) == wanted)
            return r.id;
    return std::nullopt;
}

// Everything but delivered and cancelled counts as active, so failed and freshly archived records
// are included.
QSet<QUuid> TranscriptionHistory::activeRecordIDs() const
{
    QSet<QUuid> ids;
    for (const auto &r : records)
        if (r.state != TranscriptionRecord::RecordState::delivered && r.state != TranscriptionRecord::RecordState::cancelled)
            ids.insert(r.id);
    return ids;
}

QSet<QUuid> TranscriptionHistory::allRecordIDs() const
{
    QSet<QUuid> ids;
    for (const auto &r : records)
        ids.insert(r.id);
    return ids;
}

// Clears the record's journal content under the journal's shared lock and leaves the record file
// and the list alone; `finishRecordDeletion` takes those. The bulk clean-up makes the same journal
// call inside a try block, so a caller should expect it to throw.
void TranscriptionHistory::prepareRecordDeletion(const QUuid &id)
{
    std::lock_guard guard(OfficialCleanupJournalPrivacy::lock());
    OfficialCleanupJournalPrivacy::deleteContent({upperUUIDString(id)}, m_officialCleanupDirectory, false);
}

void TranscriptionHistory::finishRecordDeletion(const QUuid &id)
{
    // A queued write of the record must not bring its file back afterwards.
    flush();
    const QString name = upperUUIDString(id) + QStringLiteral(".json");
    // The fallback copy goes first: if it cannot be removed, the throw leaves the primary and the
    // list entry whole. In the other order a surviving fallback would be imported at the next
    // launch and bring the record back.
    for (const QString &folder : {m_fallbackDirectory, m_recordsDirectory}) {
        const QString path = folder + u'/' + name;
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        QFile file(path);
        if (!file.remove())
            throw DeletionError(path + QStringLiteral(": ") + file.errorString());
    }
    // Reached only when both files are gone. After a throw the record is still listed, and a
    // second attempt skips the file already removed.
    std::erase_if(records, [&](const TranscriptionRecord &r) { return r.id == id; });
    m_log.info(QStringLiteral("Record deleted: ") + upperUUIDString(id));
}

// Works only on its arguments and returns which ids were removed or rewritten, because it runs on
// the clean-up thread and must not touch the live list. A failure in the sidecars or the journal
// ends it early; later failures are counted per item.
TranscriptionHistory::RecordFileCleanup
TranscriptionHistory::cleanRecordFiles(const std::deque<TranscriptionRecord> &records, RecordingHistoryCleanupKind kind,
                                       const QString &directory, const QString &archive,
                                       const std::optional<QString> &journal)
{
    using Kind = RecordingHistoryCleanupKind;
    RecordFileCleanup out;
    // The sidecars first: one that cannot be proven stops the clean-up before any
    // record file goes.
    if (kind != Kind::audio) {
        const AudioStorageCleanupResult sidecars = TwoStageSidecarPrivacy::clean(archive, kind);
        if (sidecars.failedItemCount != 0) {
            out.failures = sidecars.failedItemCount;
            return out;
        }
    }
    // Runs before the record files, so that an error here leaves them all in place. Without a
    // journal path, or when only audio is cleaned, the step is skipped.
    if (journal && kind != Kind::audio) {
        QSet<QString> keys;
        for (const auto &r : records)
            keys.insert(upperUUIDString(r.id));
        try {
            std::lock_guard guard(OfficialCleanupJournalPrivacy::lock());
            OfficialCleanupJournalPrivacy::deleteContent(keys, *journal, kind == Kind::all);
        } catch (const std::exception &) {
            out.failures = 1;
            return out;
        }
    }
    if (kind == Kind::all) {
        try {
            // No folder means no record files, so each record counts as removed and the caller
            // drops it from the list.
            if (!AudioStorageService::directoryExists(directory)) {
                for (const auto &r : records)
                    out.removed.insert(r.id);
                return out;
            }
            // Called only for its exception, as the result is dropped. `entryList` below gives an
            // empty list for a folder it cannot read, and an empty list would make every record
            // count as removed.
            AudioStorageService::checkedEntries(directory);
        } catch (const AudioStorageService::Error &) {
            out.failures = 1;
            return out;
        }
        QDir dir(directory);
        const QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        // Records without a file have nothing to delete and count as removed at once; the others
        // are added only after their file is gone.
        for (const auto &r : records)
            if (!names.contains(upperUUIDString(r.id) + QStringLiteral(".json")))
                out.removed.insert(r.id);
        for (const QString &name : names) {
            const QString path = dir.filePath(name);
            // A link to a folder is removed as a link; only a real folder is emptied recursively,
            // so nothing outside the records folder is deleted through a link.
            const bool ok = QFileInfo(path).isDir() && !QFileInfo(path).isSymLink() ? QDir(path).removeRecursively()
                                                                                   : QFile::remove(path);
            if (!ok) {
                ++out.failures;
                continue;
            }
            // `<uuid>.json` gives back the record's id. An entry whose name yields no UUID is
            // deleted too but is not reported as a removed record.
            const QUuid id = QUuid::fromString(QFileInfo(name).completeBaseName());
            if (!id.isNull())
                out.removed.insert(id);
        }
        return out;
    }
    for (const TranscriptionRecord &original : records) {
        TranscriptionRecord r = original;
        bool changed = false;
        // Marks the record as changed only if the field held something, so a record without the
        // text in question is not rewritten.
        auto clear = [&](auto &field) {
            if (field) {
                field.reset();
                changed = true;
            }
        };
        if (kind == Kind::rawTranscript) {
            clear(r.rawTranscript);
            clear(r.utterances);
            clear(r.errorMessage);
        } else if (kind == Kind::processedTranscript) {
            clear(r.processedText);
            clear(r.finalDeliveredText);
            clear(r.errorMessage);
        }
        // Presence counts, not length: a field holding an empty string still counts as text, while
        // an error message alone does not. A record with only a raw transcript and no audio ends
        // without content when raw transcripts are cleaned, so its file goes; with audio it is
        // rewritten instead.
        const bool hasText = r.rawTranscript || r.utterances || r.processedText || r.finalDeliveredText;
        bool hasAudio = false;
        if (r.audioRelativePath) {
            try {
                hasAudio = RecordingLibrary::resolveAudio(archive, r.id, *r.audioRelativePath).has_value();
            } catch (const std::exception &) {
                // Whether the audio exists is unknown here, so the record's file is left as it is
                // rather than deleted on a guess.
                ++out.failures;
                continue;
            }
        }
        const QString file = directory + u'/' + upperUUIDString(r.id) + QStringLiteral(".json");
        if (!hasText && !hasAudio) {
            // A file that was already missing is as good as removed; only one that still stands
            // after the attempt is a failure.
            if (QFile::remove(file) || !QFileInfo::exists(file))
                out.removed.insert(r.id);
            else
                ++out.failures;
        } else if (changed) {
            // The cleaned copy is reported only after it has been written, so the list does not
            // lose text that is still on disk.
            QString why;
            if (QDir().mkpath(directory) &&
                transcriptionHistoryWriteAtomically(file, QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact), &why))
                out.updated.insert(r.id, r);
            else
                ++out.failures;
        }
    }
    return out;
}

QCoro::Task<std::pair<qint64, qint64>> TranscriptionHistory::removeRecordingHistoryContent(RecordingHistoryCleanupKind kind)
{
    static SerialExecutor worker("history-cleanup");
    // The clean-up rewrites record files on its own thread: the queued writes go first.
    flush();
    const std::deque<TranscriptionRecord> snapshot = records;
    const QString directory = m_recordsDirectory;
    const QString archive = m_archiveRoot;
    const QString journal = m_officialCleanupDirectory;
    // The lambda holds copies of the snapshot and the paths and calls a static method, so the
    // worker does not reach into this object while the coroutine is suspended.
    QFuture<RecordFileCleanup> running = worker.run<RecordFileCleanup>(
        [=] { return cleanRecordFiles(snapshot, kind, directory, archive, journal); });
    const RecordFileCleanup outcome = co_await running;
    // Matching by id rather than by position leaves records added during the wait untouched.
    std::erase_if(records, [&](const TranscriptionRecord &r) { return outcome.removed.contains(r.id); });
    for (auto &r : records)
        if (const auto it = outcome.updated.constFind(r.id); it != outcome.updated.constEnd())
            r = *it;
    // Items handled, then failures: 3 records removed, 2 rewritten and 1 failure give (5, 1).
    co_return std::pair<qint64, qint64>(outcome.removed.size() + outcome.updated.size(), outcome.failures);
}

} // namespace brintovale
