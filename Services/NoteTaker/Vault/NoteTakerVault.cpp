/*
 * Creates, lists and opens meeting folders below raw/meetings in a vault on disk. The constructor
 * fixes the root and the work store base that later calls rely on. Creation prepares the root,
 * plans a name, builds the folder under a hidden name, syncs it, renames it into place and reads
 * it back. Listing opens each visible folder against one shared legacy snapshot and turns the
 * failure of a single folder into an entry in m_recoveryIssues, which every listing that gets that
 * far replaces. Opening takes evidence folders and identity from the meeting itself or from legacy
 * data.
 */
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include "Services/NoteTaker/Vault/DirectoryResolver.h"
#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"
#include "Services/NoteTaker/Vault/NoteTakerLeftoverSweep.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"

#include "Platform/Core/AppPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <functional>
#include <future>
#include <QFileInfo>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brintovale {

using namespace notetaker;
using Reader = NoteTakerLegacyEvidenceReader;
using Package = NoteTakerLegacyEvidencePackage;

namespace {

// open() puts this name in front of the path for a meeting in the trash. prepareRoot() spells the
// same name out in its folder list, so the two must change together.
const QString kNoteTakerVaultTrash = QStringLiteral(".brintovale-trash");

// Leftovers older than this process are not in use by it: its saves and creations all
// start after the first vault is made.
const QDateTime &vaultProcessStart()
{
    // Fixed by the first call, which the constructor makes, so that later vaults and sweeps
    // compare against the same instant.
    static const QDateTime start = QDateTime::currentDateTimeUtc();
    return start;
}
// Used both to write and to read folder names. Its output is 19 characters for a four-digit year,
// such as 2024-03-05_16-07-09, and fallbackCreatedDate() cuts names at that length.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd_HH-mm-ss");

// Takes the error from errno, so it has to come right after the failed call, before another call
// can change the value.
[[noreturn]] void throwSystem(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// lstat looks at the entry itself, so a dangling symbolic link counts as present. Any lstat error
// gives false, not just a missing entry.
bool lexists(const QString &url)
{
    struct stat st {};
    return ::lstat(nativePath(url).constData(), &st) == 0;
}

} // namespace

// --- construction ------------------------------------------------------------------

NoteTakerVault::NoteTakerVault(const QUrl &root, Layout layout, QTimeZone timeZone,
                               SynchronizationOverride synchronizationOverride,
                               std::optional<QString> workStoreBase, RootAccess rootAccess)
    : m_layout(layout), m_timeZone(std::move(timeZone)), m_synchronizationOverride(std::move(synchronizationOverride))
{
    (void)vaultProcessStart();
    if (!root.isLocalFile())
        throw Failure::invalidRoot();
    m_root = canonicalRoot(root);
    // An empty override stays empty here; readSnapshot() and evidenceDirectory() replace an empty
    // base with the default one.
    m_workStoreBase = QDir::cleanPath(workStoreBase ? *workStoreBase : NoteTakerVault::workStoreBase());
    // An existing root is checked and nothing is created in it; otherwise the root and its fixed
    // folders are made when absent.
    if (rootAccess == RootAccess::existing)
        DirectoryResolver(m_root).requireDirectory(m_root);
    else
        prepareRoot();
}

QString NoteTakerVault::workStoreBase()
{
    return joined(AppPaths::applicationSupportURL(), QStringLiteral("WorkStore"));
}

// Splits the path at its deepest existing ancestor, passes that part through
// Reader::physicalRoot() and appends the missing names unchanged. With /mnt present but not
// /mnt/x/y, the missing list ends as x, y and both are joined onto the physical form of /mnt. A
// root that does not exist yet can therefore still be given.
QString NoteTakerVault::canonicalRoot(const QUrl &root)
{
    if (!root.isLocalFile())
        throw Failure::invalidRoot();
    QString current = trimmedPath(QDir::cleanPath(root.toLocalFile()));
    // The walk below climbs from parent to parent, which needs an absolute path.
    if (!current.startsWith(QLatin1Char('/')))
        throw Failure::invalidRoot();
    QStringList missing;
    while (!DirectoryResolver::exists(current)) {
        // The root directory is its own parent; without this test the loop would not end if even
        // that were reported as absent.
        const QString parent = parentPath(current);
        if (parent == current)
            throw Failure::invalidRoot();
        // The walk goes from the leaf upwards, so prepending keeps the names in path order.
        missing.prepend(lastComponent(current));
        current = parent;
    }
    QString out = Reader::physicalRoot(current);
    for (const QString &name : missing)
        out = joined(out, name);
    return out;
}

// Makes the missing part of the root and the fixed folders below it. It runs again before each
// creation, so a folder removed since construction comes back; for folders already there it
// amounts to checks and syncs.
void NoteTakerVault::prepareRoot() const
{
    QString current = m_root;
    QStringList created;
    while (!DirectoryResolver::exists(current)) {
        const QString parent = parentPath(current);
        if (parent == current)
            throw Failure::invalidRoot();
        // Parents have to come first in this list, because each mkdir makes a single level.
        created.prepend(current);
        current = parent;
    }
    // Every folder is made and checked first, then all are synced with their parents
    // at once: on a share that answers each sync late, one wait instead of a dozen.
    QStringList syncs;
    // The parent is listed along with the folder because the new name is an entry in the parent,
    // and syncing the folder alone would not cover it.
    const auto prepare = [&](const QString &url) {
        prepareDirectoryComponent(url, false);
        syncs << url << parentPath(url);
    };
    // The deepest existing folder goes through the same checks as the new ones, so a file or link
    // in its place is caught before anything is made below it.
    prepare(current);
    for (const QString &folder : created)
        prepare(folder);
    const DirectoryResolver resolver(m_root);
    // Each parent stands before its children here, for the same one-level mkdir.
    for (const char *folder : {"raw", "raw/meetings", ".brintovale-trash", ".brintovale-trash/raw",
                               ".brintovale-trash/raw/meetings"}) {
        const QString url = resolver.resolve(QString::fromLatin1(folder), false);
        resolver.ensureNoSymlinkParents(url);
        prepare(url);
    }
    // The list holds repeats: raw appears as itself and again as the parent of raw/meetings. The
    // parallel path drops them.
    synchronizeDirectories(syncs);
}

// Syncs the folders in parallel, one thread each. With an override, or fewer than two folders, it
// goes through the list in order, repeats included, and stops at the first failure.
void NoteTakerVault::synchronizeDirectories(const QStringList &urls) const
{
    if (m_synchronizationOverride || urls.size() < 2) {
        for (const QString &url : urls)
            synchronizeDirectory(url);
        return;
    }
    QStringList distinct;
    for (const QString &url : urls)
        if (!distinct.contains(url))
            distinct << url;
    std::vector<std::future<void>> syncs;
    // The path is copied into the task, while the vault is used through this. That holds because
    // the function does not return before each task has ended.
    for (const QString &url : std::as_const(distinct))
        syncs.push_back(std::async(std::launch::async, [this, url] { synchronizeDirectory(url); }));
    std::exception_ptr first; // the failure of the earliest folder in the list
    for (auto &sync : syncs)
        try {
            // Every result is collected even after a failure, so the remaining folders are still
            // synced. The error kept depends on the position in the list, not on which task failed
            // first in time.
            sync.get();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    if (first)
        std::rethrow_exception(first);
}

// Runs steps that must not depend on each other's results, since their order is open when they run
// in parallel. A step may call this function again, as the folder step in buildPreparedMeeting()
// does.
void NoteTakerVault::runTogether(std::vector<std::function<void()>> steps) const
{
    if (m_synchronizationOverride || steps.size() < 2) {
        // Run in sequence, a failing step keeps the later ones from starting; run in parallel,
        // each step has been started before a failure is seen.
        for (auto &step : steps)
            step();
        return;
    }
    std::vector<std::future<void>> running;
    for (auto &step : steps)
        running.push_back(std::async(std::launch::async, std::move(step)));
    std::exception_ptr first;
    for (auto &r : running)
        try {
            // Waiting for every step before rethrowing matters to buildPreparedMeeting(): its
            // cleanup deletes the folder that the steps write into, so none may still be running.
            r.get();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    if (first)
        std::rethrow_exception(first);
}

// fsync on a directory makes its entries durable, meaning the names created in it or renamed into
// it. An override replaces the call entirely.
void NoteTakerVault::synchronizeDirectory(const QString &url) const
{
    if (m_synchronizationOverride) {
        m_synchronizationOverride(url);
        return;
    }
    const int fd = ::open(nativePath(url).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Failure::throwErrno();
    if (::fsync(fd) != 0) {
        // Kept before close, which may set errno itself.
        const int e = errno;
        ::close(fd);
        throw Failure::io(e);
    }
    ::close(fd);
}

// Makes one folder level if nothing has that name, then checks what is there, whether new or old.
// The parent has to exist. Callers that pass false for sync must sync the folder and its parent
// themselves, as prepareRoot() does.
void NoteTakerVault::prepareDirectoryComponent(const QString &url, bool sync) const
{
    const DirectoryResolver resolver(m_root);
    // For a dangling link lexists() is true, so mkdir is skipped and the checks below judge the
    // entry.
    if (!DirectoryResolver::exists(url) && !lexists(url)) {
        if (::mkdir(nativePath(url).constData(), 0777) != 0)
            throwSystem("mkdir");
    }
    resolver.requireDirectory(url);
    resolver.requireNonSymlink(url);
    if (sync) {
        synchronizeDirectory(url);
        synchronizeDirectory(parentPath(url));
    }
}

// Syncs a file and then its parent folder, so that both the content and the name reach the disk.
// An override gets the file's path alone, with no second call for the parent.
void NoteTakerVault::synchronize(const QString &url) const
{
    if (m_synchronizationOverride) {
        m_synchronizationOverride(url);
        return;
    }
    const int fd = ::open(nativePath(url).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Failure::throwErrno();
    // Closes the descriptor on the error path as well as on the normal one. It stays open while
    // the parent is synced.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fsync(fd) != 0)
        Failure::throwErrno();
    synchronizeDirectory(parentPath(url));
}

// Takes the caller's snapshot or reads a fresh one. Listing reads once and hands the result to
// each open(), which saves a reload of the legacy inventory per meeting.
NoteTakerLegacyEvidenceSnapshot
NoteTakerVault::readSnapshot(const std::optional<NoteTakerLegacyEvidenceSnapshot> &given) const
{
    const QString base = m_workStoreBase.isEmpty() ? workStoreBase() : m_workStoreBase;
    NoteTakerLegacyEvidenceSnapshot snapshot;
    if (given) {
        snapshot = *given;
    } else {
        Reader reader;
        reader.vaultRoot = Reader::physicalRoot(m_root);
        reader.workStoreRoot = Reader::physicalRoot(base);
        reader.requestedWorkStoreRoot = base;
        snapshot = reader.reloadSnapshot();
    }
    // Applied to a passed snapshot as well as a fresh one, because the caller's may have been read
    // for other roots.
    snapshot.requireRoots(m_root, base);
    return snapshot;
}

// --- names and front matter --------------------------------------------------------

QString NoteTakerVault::folderDate(const QDateTime &date) const
{
    // Wall time in the vault's zone: 14:07:09 UTC on 5 March 2024 becomes 2024-03-05_16-07-09 in a
    // zone two hours ahead.
    return date.toTimeZone(m_timeZone).toString(kDateFormat);
}

// The reverse of folderDate(): 2024-03-05_16-07-09 in a zone two hours ahead gives 14:07:09 UTC.
// Text that does not fit the format gives nullopt.
std::optional<QDateTime> NoteTakerVault::parseFolderDate(const QString &text) const
{
    const QDateTime parsed = QDateTime::fromString(text, kDateFormat);
    if (!parsed.isValid())
        return std::nullopt;
    // The text carries no zone, so just the date and time fields are taken from the parsed value
    // and placed in the vault's zone.
    const QDateTime zoned(parsed.date(), parsed.time(), m_timeZone);
    if (!zoned.isValid())
        return std::nullopt;
    return zoned.toUTC();
}

// Turns a title into a folder name part: runs of letters and digits joined by single hyphens, so
// "Café: Plan B!" becomes cafe-plan-b. A title without a letter, digit or kept mark gives
// untitled.
QString NoteTakerVault::slug(const QString &title)
{
    // Case and accents folded away (decompose, drop non-spacing marks, recompose).
    const QString decomposed = title.normalized(QString::NormalizationForm_D);
    QString folded;
    folded.reserve(decomposed.size());
    // Steps by code point: a surrogate pair is classified and copied as one character, since half
    // of a pair has no useful category. A high surrogate at the very end counts as one unit.
    for (qsizetype i = 0; i < decomposed.size();) {
        char32_t c = decomposed.at(i).unicode();
        qsizetype width = 1;
        if (decomposed.at(i).isHighSurrogate() && i + 1 < decomposed.size()) {
            c = QChar::surrogateToUcs4(decomposed.at(i), decomposed.at(i + 1));
            width = 2;
        }
        if (QChar::category(c) != QChar::Mark_NonSpacing)
            folded += decomposed.mid(i, width);
        i += width;
    }
    folded = folded.normalized(QString::NormalizationForm_C).toCaseFolded();

    QStringList pieces;
    QString piece;
    for (qsizetype i = 0; i < folded.size();) {
        char32_t c = folded.at(i).unicode();
        qsizetype width = 1;
        if (folded.at(i).isHighSurrogate() && i + 1 < folded.size()) {
            c = QChar::surrogateToUcs4(folded.at(i), folded.at(i + 1));
            width = 2;
        }
        // Marks that got through the first pass, such as spacing vowel signs, are part of their
        // word and must not split it.
        const bool keep = QChar::isLetterOrNumber(c) || QChar::isMark(c);
        if (keep) {
            // A separator closes a piece only if one has begun, so several in a row, or some at
            // the start, add no extra hyphens.
            piece += folded.mid(i, width);
        } else if (!piece.isEmpty()) {
            pieces.append(piece);
            piece.clear();
        }
        i += width;
    }
    if (!piece.isEmpty())
        pieces.append(piece);
    const QString result = pieces.join(QLatin1Char('-')).toLower();
    if (result.isEmpty())
        return QStringLiteral("untitled");
    // With the 19 characters of the date, the 9 of -meeting- and the 9 of a possible clash suffix,
    // 120 bytes make a name of at most 157 bytes for four-digit years, below the usual limit of
    // 255.
    return truncateUTF8(result, 120);
}

// Keeps whole user-visible characters while their UTF-8 size fits, so neither a byte sequence nor
// a combined character is cut. With a limit of 5, "abécd" adds up to 1, 2, 4 and 5 bytes; the d
// would make 6, so the result is "abéc".
QString NoteTakerVault::truncateUTF8(const QString &text, int maximumBytes)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    int total = 0;
    QString out;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        const QString character = text.mid(start, end - start);
        const int size = int(character.toUtf8().size());
        if (total + size > maximumBytes)
            break;
        total += size;
        out += character;
        start = end;
    }
    return out;
}

// The date is in UTC with whole seconds, unlike the folder name, which uses the vault's zone.
QByteArray NoteTakerVault::frontmatter(const QString &title, const QDateTime &createdAt)
{
    QByteArray out = "---\ntype: raw\nsource_form: meeting\ndate: ";
    out += createdAt.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")).toUtf8();
    out += "\ntitle: ";
    // Written as a JSON string, a form YAML also reads, so a colon or quote in the title does not
    // break the front matter.
    out += json::stringLiteral(title);
    out += "\n---\n";
    return out;
}

// --- creation ----------------------------------------------------------------------

void NoteTakerVault::writeNew(const QString &url, const QByteArray &bytes) const
{
    // O_EXCL makes an existing name an error, a link included, so nothing is overwritten. The
    // content is not synced here; the caller does that next.
    const int fd = ::open(nativePath(url).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        throwSystem("create");
    qsizetype written = 0;
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at offset
    // 4 with 6 left. Empty content skips the loop and leaves an empty file, as for a new
    // transcript.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            // The partly written file stays behind; during creation it goes when the staging
            // folder is removed.
            const int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "write");
        }
        written += n;
    }
    ::close(fd);
}

NoteTakerMeeting NoteTakerVault::createMeeting(const QString &title, const QDateTime &createdAt, const QString &state,
                                               std::optional<double> duration,
                                               const std::optional<CalendarAssociation> &calendarAssociation)
{
    // Comes before planning, which looks for clashes in raw/meetings. The second step is
    // buildPreparedMeeting() rather than buildMeeting(), which would prepare the root again.
    prepareRoot();
    return buildPreparedMeeting(planMeeting(title, createdAt, state, duration, calendarAssociation));
}

// Works out the name and paths without writing to disk. The plan reserves nothing: the name can be
// taken before the build, which therefore checks again.
NoteTakerVault::PlannedMeeting NoteTakerVault::planMeeting(const QString &title, const QDateTime &createdAt,
                                                           const QString &state, std::optional<double> duration,
                                                           const std::optional<CalendarAssociation> &calendarAssociation) const
{
    const DirectoryResolver resolver(m_root);
    QString name = folderDate(createdAt) + QStringLiteral("-meeting-") + slug(title);
    QString folder = resolver.resolve(QStringLiteral("raw/meetings/") + name, false);
    // Names have a resolution of one second, so the same title twice in one second clashes. Only a
    // meeting with a calendar association gets a second name.
    if (DirectoryResolver::exists(folder)) {
        if (!calendarAssociation)
            throw Failure::collision();
        // The separators stay when there is no account, giving provider||event.
        const QString key = calendarAssociation->provider + QLatin1Char('|')
                            + (calendarAssociation->accountID ? json::uuidText(*calendarAssociation->accountID)
                                                              : QString())
                            + QLatin1Char('|') + calendarAssociation->eventID;
        const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
        // Four digest bytes give 8 hexadecimal digits. The suffix depends on the event alone, so
        // the same event planned again at the same second and title reaches the same name and is a
        // collision, not a third folder.
        name += QLatin1Char('-') + QString::fromLatin1(digest.left(4).toHex());
        folder = resolver.resolve(QStringLiteral("raw/meetings/") + name, false);
        if (DirectoryResolver::exists(folder))
            throw Failure::collision();
    }
    // The same paths finalizedNativeMeeting() reads back once the folder is in place.
    Meeting meeting;
    meeting.relativePath = QStringLiteral("raw/meetings/") + name;
    meeting.folderURL = folder;
    meeting.noteURL = joined(folder, QStringLiteral("note.md"));
    meeting.transcriptURL = joined(folder, QStringLiteral("transcript.md"));
    meeting.rawASRDirectoryURL = joined(folder, QStringLiteral("raw-asr"));
    meeting.microphoneDirectoryURL = joined(joined(folder, QStringLiteral("audio")), QStringLiteral("microphone"));
    meeting.systemDirectoryURL = joined(joined(folder, QStringLiteral("audio")), QStringLiteral("system"));
    meeting.recordingStateURL = joined(folder, QStringLiteral("recording.json"));
    meeting.title = title;
    meeting.createdAt = createdAt;
    meeting.state = state;
    meeting.duration = duration;
    meeting.calendarAssociation = calendarAssociation;
    return PlannedMeeting{name, meeting};
}

// For a plan made earlier with planMeeting(), which does not make the vault's folders.
NoteTakerMeeting NoteTakerVault::buildMeeting(const PlannedMeeting &plan) const
{
    prepareRoot();
    return buildPreparedMeeting(plan);
}

// Needs a prepared root. From the plan it uses the name and the recorded values; the folder is
// resolved again against this vault's root instead of taken from the planned paths.
NoteTakerMeeting NoteTakerVault::buildPreparedMeeting(const PlannedMeeting &plan) const
{
    const DirectoryResolver resolver(m_root);
    const QString name = plan.name;
    const QString folder = resolver.resolve(QStringLiteral("raw/meetings/") + name, false);
    const QString &title = plan.meeting.title;
    const QDateTime &createdAt = plan.meeting.createdAt;
    const QString &state = plan.meeting.state;
    const std::optional<double> &duration = plan.meeting.duration;
    const std::optional<CalendarAssociation> &calendarAssociation = plan.meeting.calendarAssociation;
    // An early exit that spares the work of staging. The rename below decides the matter.
    if (lexists(folder))
        throw Failure::collision();
    resolver.ensureNoSymlinkParents(folder);
    // Built under a hidden name (listings skip dot names) and renamed into place when
    // whole: a crash leaves no half-made meeting, only a hidden folder the next listing
    // removes. A failure removes that folder, which is all this call made.
    const QString meetings = parentPath(folder);
    // mkdir fails on an existing name, so success means the folder belongs to this call and may be
    // deleted on failure. It lies beside the final folder because a rename cannot cross file
    // systems. A taken name is retried; the tenth failure, at attempt 9, is thrown.
    QString staging;
    for (int attempt = 0; staging.isEmpty(); ++attempt) {
        const QString candidate = joined(meetings, QLatin1String(NoteTakerLeftoverSweep::kMeetingStagingPrefix)
                                                       + QUuid::createUuid().toString(QUuid::Id128).left(12));
        if (::mkdir(nativePath(candidate).constData(), 0777) == 0)
            staging = candidate;
        else if (errno != EEXIST || attempt > 8)
            throwSystem("mkdir");
    }
    try {
        // Steps that do not depend on each other run side by side (one after the other
        // with a synchronization override, which sees them in order): on a slow share a
        // new note waits for a few answers, not for two dozen in a row.
        const auto makeFolder = [staging](const char *sub) {
            // The returned step may run on another thread, so the staging path is copied. The
            // pointer sub is kept as it is, which requires string literals as arguments.
            return [staging, sub] {
                if (::mkdir(nativePath(joined(staging, QString::fromLatin1(sub))).constData(), 0777) != 0)
                    throwSystem("mkdir");
            };
        };
        const RecordingState record{createdAt, title, state, duration, calendarAssociation};
        // The audio folder has to exist before its two subfolders, so these form one step. The
        // files need just the staging folder and can be written meanwhile.
        std::vector<std::function<void()>> first{[this, makeFolder] {
                                                     makeFolder("raw-asr")();
                                                     makeFolder("audio")();
                                                     runTogether({makeFolder("audio/microphone"), makeFolder("audio/system")});
                                                 }};
        for (const auto &[file, bytes] : {std::pair{QStringLiteral("note.md"), frontmatter(title, createdAt)},
                                          std::pair{QStringLiteral("transcript.md"), QByteArray()},
                                          std::pair{QStringLiteral("recording.json"), record.encoded()}}) {
            // Path and bytes are copied into the step, because the pairs are gone once the loop
            // ends and the steps start after it.
            first.push_back([this, url = joined(staging, file), bytes = bytes] {
                writeNew(url, bytes);
                synchronize(url);
            });
        }
        runTogether(std::move(first));
        QStringList folders;
        for (const char *dir : {"audio/microphone", "audio/system", "audio", "raw-asr"})
            folders << joined(staging, QString::fromLatin1(dir));
        folders << staging;
        // Runs once the steps have finished, so that the folders already hold their entries, and
        // before the rename, so that the final name does not appear ahead of synced content.
        synchronizeDirectories(folders);
        // Exclusive: a meeting that appeared under the name meanwhile is a collision.
        if (::renameat2(AT_FDCWD, nativePath(staging).constData(), AT_FDCWD, nativePath(folder).constData(),
                        RENAME_NOREPLACE)
            != 0) {
            if (errno == EEXIST || errno == ENOTEMPTY)
                throw Failure::collision();
            // EINVAL is what renameat2 reports when the file system does not support the flag;
            // other errors are final.
            if (errno != EINVAL)
                throwSystem("rename");
            // A file system without the exclusive flag: the check and the plain rename.
            if (lexists(folder))
                throw Failure::collision();
            // A plain rename replaces an empty folder of the same name without an error, which is
            // why lexists() is asked first.
            if (::rename(nativePath(staging).constData(), nativePath(folder).constData()) != 0)
                throwSystem("rename");
        }
    } catch (...) {
        // The steps have ended by now, so nothing writes into the folder while it is deleted. The
        // original exception goes on to the caller.
        QDir(staging).removeRecursively();
        throw;
    }
    // Makes the new name durable, from the meeting folder up to the root. An error from here on is
    // thrown with the meeting already in place.
    synchronizeDirectories({folder, joined(m_root, QStringLiteral("raw/meetings")), joined(m_root, QStringLiteral("raw")), m_root});
    return finalizedNativeMeeting(QStringLiteral("raw/meetings/") + name);
}

// Reads a meeting that must have the complete native layout: three files and three folders. Unlike
// open(), it consults no legacy snapshot. A new meeting is returned through here, so its values
// come from the disk and not from the plan.
NoteTakerMeeting NoteTakerVault::finalizedNativeMeeting(const QString &relativePath) const
{
    const DirectoryResolver resolver(m_root);
    const QStringList components = resolver.validatedMeetingComponents(relativePath);
    const QString path = components.join(QLatin1Char('/'));
    const QString folder = resolver.resolve(path, true);
    resolver.requireDirectory(folder);
    const auto child = [&](const QString &name) {
        QString url = folder;
        for (const QString &c : resolver.relativeComponents(name))
            url = joined(url, c);
        resolver.ensureNoSymlinkParents(url);
        resolver.requireNonSymlink(url);
        return url;
    };
    QStringList files;
    // The order matters: files[0], files[1] and files[2] are used by position below, as are the
    // folders in dirs.
    for (const char *name : {"note.md", "transcript.md", "recording.json"}) {
        const QString url = child(QString::fromLatin1(name));
        if (!DirectoryResolver::exists(url))
            throw Failure::notFound(QString::fromLatin1(name));
        files.append(url);
    }
    QStringList dirs;
    for (const char *name : {"raw-asr", "audio/microphone", "audio/system"}) {
        const QString url = child(QString::fromLatin1(name));
        resolver.requireDirectory(url);
        dirs.append(url);
    }
    const RecordingState record =
        RecordingState::decode(Package::bytes(files[2], folder, Package::sidecarLimit));
    // Filled by position. Many neighbouring fields are strings, so a swapped pair would still
    // compile; open() relies on the same order.
    return Meeting{path,         folder,         files[0],      files[1],     dirs[0],
                   dirs[1],      dirs[2],        files[2],      record.title, record.createdAt,
                   record.state, record.duration, record.calendarAssociation};
}

// --- listing -----------------------------------------------------------------------

std::vector<NoteTakerMeeting>
NoteTakerVault::listMeetings(const std::optional<NoteTakerLegacyEvidenceSnapshot> &legacySnapshot)
{
    if (!m_leftoversSwept) {
        // Set before the sweep, so each vault object tries it once, whatever the outcome.
        m_leftoversSwept = true;
        sweepLeftovers(vaultProcessStart());
    }
    // The empty prefix also tells the listing that these meetings are not in the trash.
    return listMeetings(QStringLiteral("raw/meetings"), QString(), legacySnapshot);
}

// Removes abandoned meeting folders first, then leftovers of saves inside each meeting. An
// exception ends the sweep, and the count reached so far is returned.
int NoteTakerVault::sweepLeftovers(const QDateTime &before)
{
    int removed = 0;
    try {
        const DirectoryResolver resolver(m_root);
        const QString meetings = resolver.resolve(QStringLiteral("raw/meetings"), false);
        // lstat does not follow a link, so a raw/meetings that is a link to elsewhere is left
        // alone.
        struct stat st {};
        if (::lstat(nativePath(meetings).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return 0;
        removed += NoteTakerLeftoverSweep::sweepMeetingStaging(meetings, before);
        // Where the note page keeps unsaved text it could not save.
        QString recovery;
        try {
            recovery = resolver.resolve(QLatin1String(NoteTakerLeftoverSweep::kRecoveryFolder), false);
        } catch (...) {
            // A link or foreign entry of that name: staged texts stay where they are.
        }
        // Without QDir::Hidden the dot names are left out, so this loop does not enter staging
        // folders that the first sweep kept.
        for (const QString &name : QDir(meetings).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
            removed += NoteTakerLeftoverSweep::sweepSaveStaging(joined(meetings, name), before, recovery);
    } catch (...) {
        // Best effort: a vault the resolver refuses is reported by the listing itself.
    }
    return removed;
}

// One unreadable folder does not end the listing: its error is stored under the prefix and
// relative path, and the next one is tried. Errors in the snapshot or in the listed folder itself
// do reach the caller.
std::vector<NoteTakerMeeting>
NoteTakerVault::listMeetings(const QString &in, const QString &issuePrefix,
                             const std::optional<NoteTakerLegacyEvidenceSnapshot> &legacySnapshot)
{
    const NoteTakerLegacyEvidenceSnapshot snapshot = readSnapshot(legacySnapshot);
    std::map<QString, NoteTakerReadIssue> issues;
    for (size_t i = 0; i < snapshot.globalIssues.size(); ++i) {
        const auto &g = snapshot.globalIssues[i];
        issues.emplace(QStringLiteral("legacy-inventory-") + QString::number(i),
                       NoteTakerReadIssue::context(g.message(), g.cause()));
    }
    // Replaces the issues of the previous listing before the folder is looked at, so an early
    // return still leaves the inventory issues of this one.
    m_recoveryIssues = issues;

    const DirectoryResolver resolver(m_root);
    const QString folder = resolver.resolve(in, false);
    // A folder that does not exist is an empty list; a dangling link in its place goes on to the
    // check below.
    if (!DirectoryResolver::exists(folder) && !lexists(folder))
        return {};
    resolver.requireDirectory(folder);
    QDir dir(folder);
    if (!dir.exists())
        throw std::system_error(ENOENT, std::generic_category(), "listing");
    // QDir::System also brings in broken links, which would otherwise be missing from the list and
    // raise no issue.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);

    std::vector<Meeting> meetings;
    for (const QString &name : names) {
        if (name.startsWith(QLatin1Char('.')))
            continue;
        // Stays without the trash name even when the listed folder is in the trash; open() adds
        // it, and the issue key has the prefix for it.
        const QString relativePath = QStringLiteral("raw/meetings/") + name;
        const QString entry = joined(folder, name);
        try {
            struct stat st {};
            // The first look does not follow links, so a link is refused even if it leads to a
            // folder. An entry that vanished meanwhile passes here and fails at stat, which
            // records an issue.
            if (::lstat(nativePath(entry).constData(), &st) == 0) {
                if (S_ISLNK(st.st_mode))
                    throw Failure::symbolicLink();
            } else if (errno != ENOENT) {
                Failure::throwErrno();
            }
            struct stat target {};
            if (::stat(nativePath(entry).constData(), &target) != 0)
                throwSystem("resource value");
            // Plain files among the meetings are passed over without an issue.
            if (!S_ISDIR(target.st_mode))
                continue;
            try {
                meetings.push_back(open(relativePath, !issuePrefix.isEmpty(), snapshot, false));
            } catch (const NoteTakerCompatibilityIssue &) {
                // Saved at once, because a failure of the second attempt would be a different
                // exception, and this one explains the problem.
                const std::exception_ptr first = std::current_exception();
                try {
                    // The retry ignores the incompatible legacy record, so a meeting can be in the
                    // list and have an issue as well.
                    meetings.push_back(open(relativePath, !issuePrefix.isEmpty(), snapshot, true));
                } catch (...) {
                }
                m_recoveryIssues.insert_or_assign(issuePrefix + relativePath, NoteTakerReadIssue::from(first));
            }
        } catch (...) {
            m_recoveryIssues.insert_or_assign(issuePrefix + relativePath,
                                              NoteTakerReadIssue::from(std::current_exception()));
        }
    }
    // Descending order puts the newest first for names that start with a date. Normalizing makes
    // composed and decomposed spellings equal, and UCS-4 compares whole code points where UTF-16
    // would compare surrogates.
    std::stable_sort(meetings.begin(), meetings.end(), [](const Meeting &a, const Meeting &b) {
        return a.relativePath.normalized(QString::NormalizationForm_C).toUcs4()
               > b.relativePath.normalized(QString::NormalizationForm_C).toUcs4();
    });
    return meetings;
}

// --- opening -----------------------------------------------------------------------

std::optional<NoteTakerMeeting> NoteTakerVault::withoutNote(const QString &relativePath) const
{
    // Describes a meeting from its recording state or its folder name without asking for note.md.
    // Any failure gives nullopt. The note, transcript and evidence paths stay unset, and duration
    // and calendar association are not carried over.
    try {
        const DirectoryResolver resolver(m_root);
        const QStringList components = resolver.validatedMeetingComponents(relativePath);
        const QString folder = resolver.resolve(components.join(QLatin1Char('/')), true);
        resolver.requireDirectory(folder);
        const QString stateURL = joined(folder, QStringLiteral("recording.json"));
        resolver.requireNonSymlink(stateURL);
        const MeetingIdentity identity = meetingIdentity(folder, stateURL, components[2], std::nullopt);
        Meeting meeting;
        meeting.relativePath = components.join(QLatin1Char('/'));
        meeting.folderURL = folder;
        meeting.title = identity.title;
        meeting.createdAt = identity.createdAt;
        meeting.state = identity.state;
        return meeting;
    } catch (...) {
        return std::nullopt;
    }
}

// Opens a meeting whose note and transcript must exist, while evidence and recording state may
// come from legacy data. With allowCompatibilityIssue, a record that raises such an issue is
// treated as absent.
NoteTakerMeeting NoteTakerVault::open(const QString &relativePath, bool inTrash,
                                      const std::optional<NoteTakerLegacyEvidenceSnapshot> &legacySnapshot,
                                      bool allowCompatibilityIssue) const
{
    const DirectoryResolver resolver(m_root);
    const QStringList components = resolver.validatedMeetingComponents(relativePath);
    const QString leafName = components[2];
    const QString joinedPath = components.join(QLatin1Char('/'));
    // Only the place on disk changes for the trash. The snapshot lookup and the returned relative
    // path use the form without the trash name.
    const QString path = inTrash ? QString(kNoteTakerVaultTrash + QLatin1Char('/') + joinedPath) : joinedPath;
    const QString folder = resolver.resolve(path, true);
    resolver.requireDirectory(folder);

    const auto fileIn = [&](const QString &name) {
        QString url = folder;
        for (const QString &c : resolver.relativeComponents(name))
            url = joined(url, c);
        resolver.ensureNoSymlinkParents(url);
        resolver.requireNonSymlink(url);
        if (!DirectoryResolver::exists(url))
            throw Failure::notFound(name);
        return url;
    };
    const QString note = fileIn(QStringLiteral("note.md"));
    const QString transcript = fileIn(QStringLiteral("transcript.md"));

    const NoteTakerLegacyEvidenceSnapshot snapshot = readSnapshot(legacySnapshot);
    std::optional<WorkStoreRecord> record;
    try {
        record = snapshot.record(folder, joinedPath);
    } catch (const NoteTakerCompatibilityIssue &) {
        if (!allowCompatibilityIssue)
            throw;
        record.reset();
    }

    const auto members = record ? record->localSourceMembers : QSet<QString>{};
    const auto hasMaterial = [&](auto predicate) {
        if (!record)
            return false;
        return std::any_of(members.begin(), members.end(), predicate);
    };
    // Transcription output counts in either of two places, evidence/asr.json or a .json file below
    // evidence/raw-asr.
    const bool rawMaterial = hasMaterial([](const QString &m) {
        return m == QLatin1String("evidence/asr.json")
               || (m.startsWith(QLatin1String("evidence/raw-asr/")) && m.endsWith(QLatin1String(".json")));
    });
    // The extension is compared without case, so evidence/audio/microphone/a.CAF counts; the
    // folder part must match exactly.
    const bool micMaterial = hasMaterial([](const QString &m) {
        return m.startsWith(QLatin1String("evidence/audio/microphone/")) && m.toLower().endsWith(QLatin1String(".caf"));
    });
    const bool sysMaterial = hasMaterial([](const QString &m) {
        return m.startsWith(QLatin1String("evidence/audio/system/")) && m.toLower().endsWith(QLatin1String(".caf"));
    });
    const std::optional<QString> localRoot = record ? record->localPackageRoot : std::nullopt;
    // An empty argument means the evidence folder itself. Raw transcription needs that, since
    // asr.json lies directly in it.
    const auto legacyDir = [&](const char *sub) -> std::optional<QString> {
        if (!record)
            return std::nullopt;
        return *sub ? joined(record->evidenceURL, QString::fromLatin1(sub)) : record->evidenceURL;
    };
    const QString rawASR = evidenceDirectory(localRoot, rawMaterial, legacyDir(""), joined(folder, QStringLiteral("raw-asr")));
    const QString microphone = evidenceDirectory(localRoot, micMaterial, legacyDir("audio/microphone"),
                                                 joined(folder, QStringLiteral("audio/microphone")));
    const QString system = evidenceDirectory(localRoot, sysMaterial, legacyDir("audio/system"),
                                             joined(folder, QStringLiteral("audio/system")));

    // The meeting's own recording.json wins; the copy in the local package is used when that one
    // is absent.
    QString stateURL = joined(folder, QStringLiteral("recording.json"));
    if (!Package::present(stateURL) && localRoot)
        stateURL = joined(*localRoot, QStringLiteral("current/recording.json"));

    const MeetingIdentity identity = meetingIdentity(folder, stateURL, leafName, record);
    return Meeting{joinedPath,         folder,
                   note,               transcript,
                   rawASR,             microphone,
                   system,             stateURL,
                   identity.title,     identity.createdAt,
                   identity.state,     identity.duration,
                   identity.calendarAssociation};
}

// Chooses in this order: the legacy folder if the local package lists material for it, the
// meeting's own folder if it exists, the work store's folder if there is no local package and the
// path passes validation, and otherwise the meeting's own path. That last path may not exist, so
// callers cannot count on a folder being there.
QString NoteTakerVault::evidenceDirectory(const std::optional<QString> &localRoot, bool hasLocalMaterial,
                                          const std::optional<QString> &legacy, const QString &migrated) const
{
    if (localRoot && legacy && hasLocalMaterial) {
        Reader::validateOptionalPath(*legacy, *localRoot, true);
        return *legacy;
    }
    const DirectoryResolver resolver(m_root);
    resolver.ensureNoSymlinkParents(migrated);
    resolver.requireNonSymlink(migrated);
    if (DirectoryResolver::isDirectory(migrated))
        return migrated;
    if (!localRoot && legacy) {
        const QString base = Reader::physicalRoot(m_workStoreBase.isEmpty() ? workStoreBase() : m_workStoreBase);
        if (Reader::validateOptionalPath(*legacy, base, true))
            return *legacy;
    }
    return migrated;
}

// Takes title, date and state from the recording file, else from a work store record that has a
// creation date, else from the folder name. Nothing is caught here, so an exception from a
// recording file that is present reaches the caller instead of leading to the next source.
NoteTakerVault::MeetingIdentity NoteTakerVault::meetingIdentity(const QString &folder, const QString &stateURL,
                                                                const QString &leafName,
                                                                const std::optional<WorkStoreRecord> &workStore) const
{
    if (DirectoryResolver::exists(stateURL)) {
        DirectoryResolver(m_root).requireNonSymlink(stateURL);
        const RecordingState r = RecordingState::decode(Package::bytes(stateURL, folder, Package::sidecarLimit));
        return {r.title, r.createdAt, r.state, r.duration, r.calendarAssociation};
    }
    const qsizetype marker = leafName.indexOf(QStringLiteral("-meeting-"));
    QString nameTitle = leafName;
    // The marker is 9 characters long. In 2024-03-05_16-07-09-meeting-weekly-sync it starts at 19,
    // so the title is read from 28 as weekly-sync. With nothing after the marker the whole name
    // serves as the title.
    if (marker >= 0 && marker + 9 < leafName.size())
        nameTitle = leafName.mid(marker + 9);
    if (workStore && workStore->recording && workStore->recording->createdAt) {
        const auto &block = *workStore->recording;
        // A missing title or state is filled in one by one, so a record with just a date is still
        // used.
        return {block.title ? *block.title : nameTitle, *block.createdAt,
                block.state ? *block.state : QStringLiteral("stopped"), block.duration, block.calendarAssociation};
    }
    return {nameTitle, fallbackCreatedDate(leafName, folder), QStringLiteral("stopped"), std::nullopt, std::nullopt};
}

QDateTime NoteTakerVault::fallbackCreatedDate(const QString &leafName, const QString &folder) const
{
    // Requires something after the 19 characters of the date, so a bare date as the whole name is
    // not parsed.
    if (leafName.size() > 19) {
        if (auto parsed = parseFolderDate(leafName.left(19)))
            return *parsed;
    }
    // Not every file system records a birth time; without one it is invalid and the current time
    // is used, which then differs from one call to the next.
    const QFileInfo info(folder);
    const QDateTime born = info.birthTime();
    if (born.isValid())
        return born.toUTC();
    return QDateTime::currentDateTimeUtc();
}

} // namespace brintovale
