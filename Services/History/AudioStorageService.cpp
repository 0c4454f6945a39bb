/*
 * Measures, cleans and fills the folders that hold recorded and imported audio. Destructive
 * operations list the whole tree through checkedEntries first and give up before deleting if any
 * part cannot be read, while the size helpers answer with zero or a partial sum instead of
 * failing. Symbolic links are listed but not descended into by that walk. Removing one kind of
 * recording content is followed by pruning folders left with nothing but bookkeeping files. The
 * import and archive functions choose destinations and move audio in. No lease is taken here, so
 * callers must arrange exclusion themselves.
 */
#include "Services/History/AudioStorageService.h"
#include "Services/History/RecordingLibrary.h"
#include "Services/History/TwoStageSidecarPrivacy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <dirent.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace brintovale {

namespace {

// Converts through Qt's file name encoding, so the standard library sees the same bytes on disk as
// QFile does.
fs::path toPath(const QString &path) { return fs::path(QFile::encodeName(path).toStdString()); }
QString fromPath(const fs::path &p) { return QFile::decodeName(QByteArray::fromStdString(p.string())); }

using Error = AudioStorageService::Error;

Error errorFrom(const std::error_code &ec, const QString &path)
{
    // Only a missing path keeps a code of its own; other system errors become unknown and are told
    // apart by the message text.
    const auto code = ec == std::errc::no_such_file_or_directory ? Error::Code::noSuchFile : Error::Code::unknown;
    return Error(code, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(ec.message().c_str())));
}

bool writeStoreFileAtomically(const QString &path, const QByteArray &bytes)
{
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed or
    // short write leaves an earlier file at this path untouched.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// Direct children, hidden ones included; nothing when the folder cannot be listed.
std::optional<std::vector<fs::path>> children(const QString &dir)
{
    std::error_code ec;
    fs::directory_iterator it(toPath(dir), ec), end;
    if (ec)
        return std::nullopt;
    std::vector<fs::path> out;
    for (; it != end; it.increment(ec)) {
        if (ec)
            return std::nullopt;
        out.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop before the
    // check inside it can run. Without this test a truncated listing would pass as complete.
    if (ec)
        return std::nullopt;
    return out;
}

// A path that is already gone counts as success. A symbolic link is removed itself, not its
// target. False can also mean that part of a tree was deleted before the error.
bool removeAll(const QString &path)
{
    std::error_code ec;
    fs::remove_all(toPath(path), ec);
    return !ec;
}

// Appends each entry before descending into it, so parents precede their children. The first error
// throws out of the whole recursion, so callers never get a partial list as a result.
void walk(const fs::path &dir, std::vector<AudioStorageService::Entry> &out)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec)
        throw errorFrom(ec, fromPath(dir));
    for (; it != end; it.increment(ec)) {
        if (ec)
            throw errorFrom(ec, fromPath(dir));
        // Reads the entry itself rather than what it points to. A link to a folder is therefore
        // not a directory here, which keeps the walk inside the root and free of cycles.
        const fs::file_status st = it->symlink_status(ec);
        if (ec)
            throw errorFrom(ec, fromPath(it->path()));
        AudioStorageService::Entry e;
        e.path = fromPath(it->path());
        e.isSymbolicLink = fs::is_symlink(st);
        e.isDirectory = fs::is_directory(st);
        e.isRegularFile = fs::is_regular_file(st);
        out.push_back(e);
        if (e.isDirectory)
            walk(it->path(), out);
    }
    if (ec)
        throw errorFrom(ec, fromPath(dir));
}

std::vector<AudioStorageService::Entry> directoriesLongestFirst(const std::vector<AudioStorageService::Entry> &entries)
{
    std::vector<AudioStorageService::Entry> dirs;
    for (const auto &e : entries)
        if (e.isDirectory)
            dirs.push_back(e);
    // A child's path is longer than its parent's, so sorting by length puts "/a/b/c" before
    // "/a/b". Bottom-up removal depends on this: a parent can only be found empty once its
    // children are gone.
    std::stable_sort(dirs.begin(), dirs.end(), [](const auto &a, const auto &b) { return a.path.size() > b.path.size(); });
    return dirs;
}

QString resolvedStoragePath(const QString &path)
{
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest, so
    // it also works for a file not yet created. On error the path is only made absolute and tidied
    // as text.
    const fs::path p = fs::weakly_canonical(fs::absolute(toPath(path), ec), ec);
    return ec ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : QDir::cleanPath(fromPath(p));
}

} // namespace

const QStringList &AudioStorageService::audioFileExtensions()
{
    static const QStringList list{QStringLiteral("aac"),  QStringLiteral("aif"),  QStringLiteral("aiff"),
                                  QStringLiteral("audio"), QStringLiteral("caf"), QStringLiteral("flac"),
                                  QStringLiteral("m4a"),  QStringLiteral("m4v"),  QStringLiteral("mov"),
                                  QStringLiteral("mp3"),  QStringLiteral("mp4"),  QStringLiteral("ogg"),
                                  QStringLiteral("opus"), QStringLiteral("wav"),  QStringLiteral("webm"),
                                  QStringLiteral("wma")};
    return list;
}

// Names that do not count as content: pruneRecordingHistoryShells deletes a folder holding nothing
// else. Adding a name here makes such files disposable. Transcript files are absent, so a folder
// with a transcript survives.
const QStringList &AudioStorageService::shellFileNames()
{
    static const QStringList list{QStringLiteral("record_id.txt"),
                                  QStringLiteral("completed_file_transcription.txt"),
                                  QStringLiteral(".recovery-buffer"),
                                  QStringLiteral(".recording-mode"),
                                  QStringLiteral(".DS_Store"),
                                  QStringLiteral(".brintovale-folder-view-v1"),
                                  QStringLiteral(".DS_Store.before-brintovale-v1"),
                                  // the file managers' hide list the folder tidying writes
                                  RecordingLibrary::hiddenListFileName};
    return list;
}

bool AudioStorageService::hasAudioExtension(const QString &path)
{
    // Compares the part after the last dot in lower case, so "Talk.WAV" matches "wav" and
    // "talk.wav.txt" does not.
    return audioFileExtensions().contains(QFileInfo(path).suffix().toLower());
}

// Returns 0 for a missing path, a folder, a link or an error as well as for an empty file, so 0
// does not prove that the file exists.
quint64 AudioStorageService::regularFileSize(const QString &url)
{
    std::error_code ec;
    const fs::path p = toPath(url);
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::is_regular_file(st))
        return 0;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : quint64(size);
}

bool AudioStorageService::directoryExists(const QString &url)
{
    std::error_code ec;
    const auto st = fs::symlink_status(toPath(url), ec);
    if (ec) {
        // Absence is an ordinary answer, while other errors throw, so an unreadable folder is not
        // mistaken for an empty one. The not_found test below covers a missing path reported
        // without an error code.
        if (ec == std::errc::no_such_file_or_directory)
            return false;
        throw errorFrom(ec, url);
    }
    if (st.type() == fs::file_type::not_found)
        return false;
    if (fs::is_directory(st))
        return true;
    // A link to a folder ends up here too, because the status is read without following links. A
    // root that is itself a link is therefore refused.
    throw Error(Error::Code::notAFolder, url + QStringLiteral(" is not a folder"));
}

std::vector<AudioStorageService::Entry> AudioStorageService::checkedEntries(const QString &root)
{
    std::vector<Entry> out;
    // A root that does not exist gives an empty list, so cleaning a folder that was never created
    // succeeds with nothing done.
    if (!directoryExists(root))
        return out;
    walk(toPath(root), out);
    return out;
}

std::vector<AudioStorageService::Entry> AudioStorageService::checkedRegularFiles(const QString &root)
{
    std::vector<Entry> files;
    for (auto &e : checkedEntries(root))
        if (e.isRegularFile && !e.isSymbolicLink)
            files.push_back(std::move(e));
    return files;
}

qint64 AudioStorageService::regularFileCount(const QString &item)
{
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(toPath(item), ec)))
        return 1;
    // Anything but a regular file is counted as a tree. A link makes checkedRegularFiles throw,
    // and so counts as 0.
    try {
        return qint64(checkedRegularFiles(item).size());
    } catch (const Error &) {
        return 0;
    }
}

// Passes raw directory names without building path objects. The pointer is valid only during the
// call, since readdir may reuse its buffer. Returning false from visit stops the listing, and a
// folder that cannot be opened gives no calls.
void AudioStorageService::forEachName(const QString &folder, const std::function<bool(const char *name)> &visit)
{
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (!visit(name))
            break;
    }
    ::closedir(dir);
}

QStringList AudioStorageService::foldersChangedSince(const QString &folder, const QDateTime &since)
{
    QStringList changed;
    const qint64 from = since.toMSecsSinceEpoch();
    std::string path = QFile::encodeName(folder).toStdString() + '/';
    // One buffer serves all names: it is cut back to "folder/" before the next name is added. For
    // "/h" the base is 3, the length of "/h/".
    const size_t base = path.size();
    forEachName(folder, [&](const char *name) {
        path.resize(base);
        path += name;
        struct stat st {};
        // The time is cut to whole milliseconds to match Qt: 5 s and 250,999,999 ns give 5250, and
        // an equal time counts as changed. A folder's time moves when entries are added, removed
        // or renamed in it, not when an existing file is edited in place.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000 >= from)
            changed.append(QFile::decodeName(QByteArray(path.data(), qsizetype(path.size()))));
        return true;
    });
    return changed;
}

bool AudioStorageService::isRecoveryBuffer(const QString &folder)
{
    const QString marker = folder + QStringLiteral("/.recovery-buffer");
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(toPath(marker), ec)) || ec)
        return false;
    QFile f(marker);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Asks for one byte more than the marker holds, so "v1" matches but "v12" or "v1" with a
    // newline does not. archiveCompletedFileTranscription writes exactly these two bytes.
    return f.read(3) == QByteArrayLiteral("v1");
}

quint64 AudioStorageService::audioFilesSize(const QString &url)
{
    try {
        quint64 sum = 0;
        for (const auto &f : checkedRegularFiles(url))
            if (hasAudioExtension(f.path))
                sum += regularFileSize(f.path);
        return sum;
    } catch (const Error &) {
        // One unreadable subfolder makes the whole answer 0; the part already summed is dropped.
        return 0;
    }
}

// Counts regular files whatever their extension. Unlike audioFilesSize, it skips folders without
// permission and keeps the partial sum if the iteration breaks off, so the figure can be too low.
quint64 AudioStorageService::directorySize(const QString &url)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(toPath(url), fs::directory_options::skip_permission_denied, ec), end;
    if (ec)
        return 0;
    quint64 sum = 0;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        std::error_code entryError;
        // is_regular_file follows links here, so links need their own test, or a linked file's
        // target would be added to the sum.
        if (it->is_regular_file(entryError) && !it->is_symlink(entryError) && !entryError) {
            const auto size = it->file_size(entryError);
            if (!entryError)
                sum += quint64(size);
        }
    }
    return sum;
}

// Expects the storage base folder. For the history it takes two sums: audio files alone, and all
// regular files including transcripts.
AudioStorageUsage AudioStorageService::scan(const QString &base)
{
    AudioStorageUsage u;
    const QString history = base + QStringLiteral("/AudioHistory");
    u.recordingHistoryBytes = audioFilesSize(history);
    u.recordingHistoryContentBytes = directorySize(history);
    std::error_code ec;
    fs::directory_iterator it(toPath(history), ec);
    // True for any direct child, even an empty folder or a zero-byte file, so there can be
    // something to clean while both sums are 0.
    u.recordingHistoryHasEntries = !ec && it != fs::directory_iterator();
    u.importCacheBytes = directorySize(base + QStringLiteral("/.AudioCache"));
    u.agentJobAudioBytes = audioFilesSize(base + QStringLiteral("/AgentJobs/Audio"));
    u.importedHistoryBytes = audioFilesSize(base + QStringLiteral("/ImportedAudio"));
    return u;
}

AudioStorageCleanupResult AudioStorageService::clearDirectoryContents(const QString &dir)
{
    try {
        if (!directoryExists(dir))
            return {};
        // The list is thrown away; the call is there to throw if any part of the tree is
        // unreadable, before the first deletion.
        checkedEntries(dir);
    } catch (const Error &) {
        return {0, 0, 1};
    }
    const auto kids = children(dir);
    if (!kids)
        return {0, 0, 1};
    AudioStorageCleanupResult r;
    for (const auto &child : *kids) {
        const QString path = fromPath(child);
        // Only one term applies: a regular file cannot be opened as a directory, so directorySize
        // gives 0, and a folder has a regularFileSize of 0. Size and count must be taken before
        // the removal.
        const quint64 bytes = directorySize(path) + regularFileSize(path);
        const qint64 count = regularFileCount(path);
        if (removeAll(path)) {
            r.deletedFileCount += count;
            r.reclaimedBytes += bytes;
        } else {
            // A child that could not be fully removed counts as one failure, and files already
            // deleted inside it are not added to the totals.
            r.failedItemCount += 1;
        }
    }
    return r;
}

// Works from the deepest folder up and lists each one again, so a parent emptied by the previous
// steps goes too. The root stays, as it is not among its own entries, and removed folders do not
// raise the file count.
AudioStorageCleanupResult AudioStorageService::removeEmptyDirectories(const QString &root)
{
    std::vector<Entry> entries;
    try {
        entries = checkedEntries(root);
    } catch (const Error &) {
        return {0, 0, 1};
    }
    AudioStorageCleanupResult r;
    for (const auto &d : directoriesLongestFirst(entries)) {
        const auto kids = children(d.path);
        if (!kids) {
            r.failedItemCount += 1;
        } else if (kids->empty()) {
            std::error_code ec;
            if (!fs::remove(toPath(d.path), ec) || ec)
                r.failedItemCount += 1;
        }
    }
    return r;
}

AudioStorageCleanupResult AudioStorageService::removeAudioFiles(const QString &dir)
{
    std::vector<Entry> files;
    try {
        files = checkedRegularFiles(dir);
    } catch (const Error &) {
        return {0, 0, 1};
    }
    AudioStorageCleanupResult r;
    for (const auto &f : files) {
        if (!hasAudioExtension(f.path))
            continue;
        // Read before the removal, since afterwards the size would be 0.
        const quint64 size = regularFileSize(f.path);
        if (QFile::remove(f.path)) {
            r.deletedFileCount += 1;
            r.reclaimedBytes += size;
        } else {
            r.failedItemCount += 1;
        }
    }
    // Also removes folders that were empty before this call, and adds their failures to the same
    // result.
    return r + removeEmptyDirectories(dir);
}

AudioStorageCleanupResult AudioStorageService::removeFiles(const QString &name, const QString &dir)
{
    std::vector<Entry> files;
    try {
        files = checkedRegularFiles(dir);
    } catch (const Error &) {
        return {0, 0, 1};
    }
    AudioStorageCleanupResult r;
    for (const auto &f : files) {
        // The whole file name must match, case included, at any depth. Unlike removeAudioFiles,
        // emptied folders are left for the pruning step.
        if (QFileInfo(f.path).fileName() != name)
            continue;
        const quint64 size = regularFileSize(f.path);
        if (QFile::remove(f.path)) {
            r.deletedFileCount += 1;
            r.reclaimedBytes += size;
        } else {
            r.failedItemCount += 1;
        }
    }
    return r;
}

// Deletes folders that are empty or hold only files named in shellFileNames. A folder with just
// record_id.txt and .DS_Store goes; one that also holds transcript.txt stays as it is. Deepest
// folders come first, so a parent can qualify once its subfolders are gone, and the root itself is
// never removed.
AudioStorageCleanupResult AudioStorageService::pruneRecordingHistoryShells(const QString &root)
{
    std::vector<Entry> entries;
    try {
        entries = checkedEntries(root);
    } catch (const Error &) {
        return {0, 0, 1};
    }
    AudioStorageCleanupResult r;
    for (const auto &folder : directoriesLongestFirst(entries)) {
        const auto kids = children(folder.path);
        if (!kids) {
            r.failedItemCount += 1;
            continue;
        }
        std::error_code ec;
        if (kids->empty()) {
            if (!fs::remove(toPath(folder.path), ec) || ec)
                r.failedItemCount += 1;
            continue;
        }
        bool keep = false;
        for (const auto &k : *kids) {
            std::error_code kec;
            const auto st = fs::symlink_status(k, kec);
            // One unknown name or one remaining subfolder keeps the folder, even a subfolder that
            // bears a shell file's name. The decision is complete before any file is deleted, so a
            // kept folder loses none of its bookkeeping files.
            if ((!kec && fs::is_directory(st)) || !shellFileNames().contains(fromPath(k.filename()))) {
                keep = true;
                break;
            }
        }
        if (keep)
            continue;
        for (const auto &k : *kids) {
            const QString path = fromPath(k);
            const quint64 size = regularFileSize(path);
            std::error_code rec;
            if (fs::remove(k, rec) && !rec) {
                r.deletedFileCount += 1;
                r.reclaimedBytes += size;
            } else {
                r.failedItemCount += 1;
            }
        }
        // Listed again because a deletion may have failed or a file may have arrived meanwhile. If
        // something is left, the folder stays without adding a further failure.
        const auto again = children(folder.path);
        if (again && again->empty() && (!fs::remove(toPath(folder.path), ec) || ec))
            r.failedItemCount += 1;
    }
    return r;
}

AudioStorageCleanupResult AudioStorageService::removeRecordingHistoryContent(RecordingHistoryCleanupKind kind,
                                                                             const QString &root)
{
    AudioStorageCleanupResult r;
    switch (kind) {
    case RecordingHistoryCleanupKind::all:
        // Returns directly, since clearing the root's contents leaves no shells to prune.
        return clearDirectoryContents(root);
    case RecordingHistoryCleanupKind::audio:
        r = removeAudioFiles(root);
        break;
    case RecordingHistoryCleanupKind::rawTranscript:
        // Two-stage sidecars hold every sentence's draft: they follow the raw text.
        r = removeFiles(QStringLiteral("raw_transcript.txt"), root);
        r += TwoStageSidecarPrivacy::clean(root, kind);
        break;
    // Two file names belong to the processed text; both are removed at any depth before the
    // sidecars are handled.
    case RecordingHistoryCleanupKind::processedTranscript:
        r = removeFiles(QStringLiteral("transcript.txt"), root) +
            removeFiles(QStringLiteral("undelivered_text.v1.json"), root);
        r += TwoStageSidecarPrivacy::clean(root, kind);
        break;
    }
    // After any failure the pruning is skipped, so bookkeeping files such as record_id.txt remain
    // for folders whose content could not be removed.
    if (r.failedItemCount != 0)
        return r;
    return r + pruneRecordingHistoryShells(root);
}

// The size test avoids reading files that cannot match. Two missing files both have size 0 and
// pass it, but then fail to open, so the answer is still false.
bool AudioStorageService::filesAreIdentical(const QString &a, const QString &b)
{
    if (regularFileSize(a) != regularFileSize(b))
        return false;
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 chunk = 1 << 20;
    for (;;) {
        const QByteArray ca = fa.read(chunk);
        const QByteArray cb = fb.read(chunk);
        if (ca != cb)
            return false;
        // An empty read means either the end or an error, so both files must be free of errors
        // before they count as equal. Reading 1 MiB at a time keeps memory use bounded for long
        // recordings.
        if (ca.isEmpty())
            return fa.error() == QFileDevice::NoError && fb.error() == QFileDevice::NoError;
    }
}

// Looks for an identical file anywhere under the directory first and returns it with false;
// otherwise it returns an unused name directly in the directory with true. Nothing is created or
// reserved here.
AudioImportDestination AudioStorageService::importDestination(const QString &source, const QString &directory)
{
    const quint64 sourceSize = regularFileSize(source);
    std::vector<Entry> candidates;
    try {
        // If the directory cannot be listed, the candidates stay empty and the search for
        // duplicates is skipped.
        candidates = checkedRegularFiles(directory);
    } catch (const Error &) {
    }
    // Sorting by path makes the choice among several identical copies independent of directory
    // order.
    std::sort(candidates.begin(), candidates.end(), [](const auto &x, const auto &y) { return x.path < y.path; });
    for (const auto &c : candidates)
        if (regularFileSize(c.path) == sourceSize && filesAreIdentical(source, c.path))
            return {resolvedStoragePath(c.path), false};
    const QFileInfo info(source);
    const QString base = info.completeBaseName();
    const QString ext = info.suffix();
    QString candidate = directory + u'/' + info.fileName();
    // With "talk.mp3" taken, the next tries are "talk-2.mp3" and "talk-3.mp3"; "a.b.mp3" becomes
    // "a.b-2.mp3". The separate link test is needed because exists() follows links and reports
    // false for a dangling one.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = directory + u'/' + base + u'-' + QString::number(n) + (ext.isEmpty() ? QString() : u'.' + ext);
    return {resolvedStoragePath(candidate), true};
}

std::optional<QString> AudioStorageService::managedDirectChildFileURL(const QString &path, const QString &directory)
{
    const QString root = resolvedStoragePath(directory);
    const QString candidate = resolvedStoragePath(path);
    // Both sides are resolved before comparing, so ".." segments and links cannot disguise the
    // real parent. For directory "/d", "/d/a.wav" passes while "/d/sub/a.wav" does not, nor does a
    // link in "/d" that points to a file elsewhere.
    if (QFileInfo(candidate).path() != root)
        return std::nullopt;
    std::error_code ec;
    const auto st = fs::symlink_status(toPath(candidate), ec);
    // Tested before the error code, which may also be set for a missing file. A file that is
    // already gone is still accepted as long as its parent matches.
    if (st.type() == fs::file_type::not_found)
        return candidate;
    if (ec || !fs::is_regular_file(st))
        return std::nullopt;
    return candidate;
}

// Moves a finished file transcription into its own new folder under the root. Only a missing
// folder or missing audio makes it fail; the archive is still returned when the transcript cannot
// be stored.
std::optional<CompletedFileTranscriptionArchive>
AudioStorageService::archiveCompletedFileTranscription(const QString &sourceURL, const std::optional<QString> &transcriptURL,
                                                       const QString &root, const QDateTime &now, const QUuid &id,
                                                       bool preserveAudio)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(toPath(sourceURL), ec)) || ec || !hasAudioExtension(sourceURL))
        return std::nullopt;
    const QLocale posix = QLocale::c();
    const QDateTime local = now.toLocalTime();
    // Gives a day folder and inside it a name like "14-07-09_ID_file" in local time. The C locale
    // keeps the digits plain whatever the user's language, and the id separates archives made in
    // the same second.
    const QString folder = root + u'/' + posix.toString(local, QStringLiteral("yyyy-MM-dd")) + u'/' +
                           posix.toString(local, QStringLiteral("HH-mm-ss")) + u'_' +
                           id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral("_file");
    const QString destination = folder + QStringLiteral("/recording.") + QFileInfo(sourceURL).suffix();
    auto fail = [&]() -> std::optional<CompletedFileTranscriptionArchive> {
        // The folder is deleted only while no audio is at the destination, so cleaning up after a
        // failure cannot take a recording with it.
        if (!QFileInfo::exists(destination))
            removeAll(folder);
        return std::nullopt;
    };
    if (!QDir().mkpath(folder))
        return fail();
    // Written before the audio arrives, so isRecoveryBuffer can already recognise the folder when
    // the recording appears in it.
    if (!preserveAudio)
        writeStoreFileAtomically(folder + QStringLiteral("/.recovery-buffer"), QByteArrayLiteral("v1"));
    // The copy is tried only if the move fails, and in that case the source stays where it was.
    if (!QFile::rename(sourceURL, destination) && !QFile::copy(sourceURL, destination))
        return fail();
    {
        QFile f(destination);
        // setFileTime needs an open file, and ReadWrite opens it without truncating. The time is
        // set to the archive moment because a moved file would otherwise keep its older one.
        if (f.open(QIODevice::ReadWrite))
            f.setFileTime(now, QFileDevice::FileModificationTime);
    }
    if (transcriptURL) {
        QFile t(*transcriptURL);
        if (t.open(QIODevice::ReadOnly)) {
            const QByteArray text = t.readAll();
            const QString decoded = QString::fromUtf8(text);
            // Invalid UTF-8 decodes to replacement characters and encodes to other bytes: FF comes
            // back as EF BF BD. Such a file fails the comparison and is not stored as a
            // transcript.
            if (decoded.toUtf8() == text)
                writeStoreFileAtomically(folder + QStringLiteral("/transcript.txt"), text);
        }
    }
    // Takes the name from the path text, so it works although the source may have been moved by
    // now. Without a transcript the second value is left empty.
    const QString marker = QStringLiteral("source_filename=") + QFileInfo(sourceURL).fileName() +
                           QStringLiteral("\ntranscript_path=") + transcriptURL.value_or(QString());
    writeStoreFileAtomically(folder + QStringLiteral("/completed_file_transcription.txt"), marker.toUtf8());
    return CompletedFileTranscriptionArchive{destination, folder};
}

} // namespace brintovale
