/*
 * Moves recordings into a uniform folder layout and finds their audio again by stored path or
 * record ID. organize first merges older date folders, then walks the date folders and shortens
 * recording names through compactRecordingFolder. Both steps move items with
 * moveKeepingCompatibility, which leaves a relative link at the old path and lists it in
 * ".hidden". Later passes skip those links, so repeated runs do not move them again. resolveAudio
 * follows them through containedPath and searches the whole tree only as a fallback.
 */
#include "Services/History/RecordingLibrary.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/AudioStorageService.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace brintovale {

namespace {

// Resolves links in the part of the path that exists and tidies the rest by text alone, so a path
// to a vanished file still gets a comparable form.
QString canonical(const QString &path)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(fs::path(QFile::encodeName(path).toStdString()), ec), ec);
    if (ec)
        return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(p.string())));
}

QByteArray nativePath(const QString &path) { return QFile::encodeName(path); }

// lstat: the item itself, a final link not followed. Nothing when absent; throws otherwise.
std::optional<struct stat> linkStatus(const QString &path)
{
    struct stat st {};
    if (::lstat(nativePath(path).constData(), &st) == 0)
        return st;
    if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    throw RecordingLibrary::Error(path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
}

// A dangling link counts as existing. That matters before a rename, which would silently replace
// it.
bool existsNoFollow(const QString &path)
{
    struct stat st {};
    return ::lstat(nativePath(path).constData(), &st) == 0;
}

bool isPlainDirectory(const QFileInfo &info) { return info.isDir() && !info.isSymLink(); }

// Hidden and System bring in dot files and dangling links. The entries come sorted by name, which
// organize relies on to find the newest day.
QFileInfoList listing(const QString &folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

QStringList components(const QString &absolutePath)
{
    return QDir::cleanPath(absolutePath).split(u'/', Qt::SkipEmptyParts);
}

void recordingLibraryWriteAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw RecordingLibrary::Error(path + QStringLiteral(": ") + file.errorString());
}

bool isRecordingMode(const QString &word)
{
    return word == QLatin1String("dictate") || word == QLatin1String("translate") || word == QLatin1String("ask")
           || word == QLatin1String("file");
}

} // namespace

// "03-09-2024" gives "2024-03-09". The piece lengths turn away names already in year-first form,
// and the date check turns away "02-30-2024".
std::optional<QString> RecordingLibrary::isoDateFolderName(const QString &name)
{
    const QStringList pieces = name.split(u'-', Qt::SkipEmptyParts);
    if (pieces.size() != 3 || pieces[0].size() != 2 || pieces[1].size() != 2 || pieces[2].size() != 4)
        return std::nullopt;
    const QDate date = QDate::fromString(name, QStringLiteral("MM-dd-yyyy"));
    if (!date.isValid() || date.toString(QStringLiteral("MM-dd-yyyy")) != name)
        return std::nullopt;
    return pieces[2] + u'-' + pieces[0] + u'-' + pieces[1];
}

bool RecordingLibrary::markHidden(const QString &path)
{
    // A day's list names every link its recordings left, and a name is added after
    // every dictation: it is read and copied through a fixed buffer, never held whole or split.
    const QFileInfo info(path);
    const QString list = info.path() + u'/' + hiddenListFileName;
    const QByteArray name = info.fileName().toUtf8();
    QFile in(list);
    bool endsWithNewline = true;
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly))
            return false;
        char line[4096];
        bool atLineStart = true;
        // readLine stores at most 4095 bytes plus a terminator, so a longer line arrives in
        // pieces. atLineStart keeps a later piece from matching as if it were a whole line.
        while (!in.atEnd()) {
            const qint64 n = in.readLine(line, sizeof line);
            if (n <= 0)
                return false;
            const bool whole = line[n - 1] == '\n';
            const qint64 length = whole ? n - 1 : n;
            // For the name "a.txt", the line "a.txt\n" has n = 6 and length = 5, a match. A last
            // line without a newline also counts.
            if (atLineStart && length == name.size() && std::memcmp(line, name.constData(), size_t(length)) == 0 &&
                (whole || in.atEnd()))
                return true;
            atLineStart = whole;
            endsWithNewline = whole;
        }
        if (!in.seek(0))
            return false;
    }
    // The new list replaces the old one at commit; each early return before that discards the copy
    // and leaves the old list as it was.
    QSaveFile out(list);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (in.isOpen()) {
        char chunk[16384];
        while (!in.atEnd()) {
            const qint64 n = in.read(chunk, sizeof chunk);
            if (n <= 0 || out.write(chunk, n) != n)
                return false;
        }
    }
    // Without this the new name would be glued to an unterminated last line. An empty or absent
    // list keeps the initial true and gets no blank first line.
    if (!endsWithNewline)
        out.write("\n", 1);
    out.write(name + '\n');
    // commit() also fails if one of the two unchecked writes above failed.
    return out.commit();
}

// Renames the item, then puts a link in its place; if the link cannot be made, the rename is
// undone and an Error thrown. Because it uses rename, both paths must be on the same file system.
bool RecordingLibrary::moveKeepingCompatibility(const QString &from, const QString &to)
{
    const QString source = QDir::cleanPath(QFileInfo(from).absoluteFilePath());
    const QString destination = QDir::cleanPath(QFileInfo(to).absoluteFilePath());
    if (source == destination)
        return false;
    const auto status = linkStatus(source);
    if (!status)
        throw Error(source + QStringLiteral(": no such file"));
    // A link here is typically what an earlier move left behind, so there is nothing to move.
    if (S_ISLNK(status->st_mode))
        return false;
    // An occupied destination is left alone, since rename could replace a file or an empty folder
    // there.
    if (existsNoFollow(destination))
        return false;
    if (::rename(nativePath(source).constData(), nativePath(destination).constData()) != 0)
        throw Error(source + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));

    // The link's text is relative to its own folder, so the tree can move as a whole.
    const QStringList parent = components(QFileInfo(source).path());
    // Climbs from the source's folder to the deepest shared folder, then down to the destination.
    // Moving /h/03-09-2024/r to /h/2024-03-09/r shares one component, "h", so the text is
    // "../2024-03-09/r". A rename within one folder gives just the new name.
    const QStringList target = components(destination);
    qsizetype common = 0;
    while (common < parent.size() && common < target.size() && parent[common] == target[common])
        ++common;
    QStringList text;
    for (qsizetype i = common; i < parent.size(); ++i)
        text << QStringLiteral("..");
    text << target.mid(common);
    if (::symlink(nativePath(text.join(u'/')).constData(), nativePath(source).constData()) == 0) {
        // A failure to hide the link is ignored, as the move itself is complete.
        markHidden(source);
        return true;
    }
    // Saved now because the rename below may overwrite errno.
    const QString linkError = QString::fromLocal8Bit(std::strerror(errno));
    if (::rename(nativePath(destination).constData(), nativePath(source).constData()) != 0)
        throw Error(destination + QStringLiteral(": move back failed: ") + QString::fromLocal8Bit(std::strerror(errno)));
    throw Error(source + QStringLiteral(": link failed: ") + linkError);
}

// Turns "10-15-00_<UUID>_dictate" into "10-15-00". A folder that does not fit the pattern or whose
// sidecar disagrees is returned unchanged, while a failed write or move throws.
QString RecordingLibrary::compactRecordingFolder(const QString &folder)
{
    static const QRegularExpression timePattern(QStringLiteral("^\\d{2}-\\d{2}-\\d{2}$"));
    const QFileInfo info(folder);
    // A UUID contains hyphens but no underscores, so it stays in one piece, second from the end.
    const QStringList pieces = info.fileName().split(u'_', Qt::SkipEmptyParts);
    if (pieces.size() < 3 || !timePattern.match(pieces.first()).hasMatch() || !isRecordingMode(pieces.last()))
        return folder;
    const QUuid named = QUuid::fromString(pieces.at(pieces.size() - 2));
    if (named.isNull())
        return folder;

    // The folder is only renamed when its sidecar names the same record.
    const QString sidecar = folder + u'/' + AudioArchive::recordIDFileName;
    // lstat makes a sidecar that is itself a link fail the regular-file test.
    struct stat st {};
    if (::lstat(nativePath(sidecar).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return folder;
    QFile file(sidecar);
    if (!file.open(QIODevice::ReadOnly))
        return folder;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(file.readAll());
    if (decoder.hasError() || QUuid::fromString(text.trimmed()) != named)
        return folder;

    // Written before the move, because the short name no longer carries the mode. If the move then
    // fails, the long name still does, and a later run writes the same file again.
    recordingLibraryWriteAtomically(folder + u'/' + AudioArchive::recordingModeFileName, pieces.last().toUtf8());
    const QString parent = info.path();
    QString chosen = pieces.first();
    // A second recording at the same time becomes "10-15-00_02", a third "10-15-00_03". Such a
    // name splits into two pieces, so the next run leaves it alone.
    for (int counter = 2; existsNoFollow(parent + u'/' + chosen); ++counter)
        chosen = pieces.first() + u'_' + QStringLiteral("%1").arg(counter, 2, 10, QLatin1Char('0'));
    const QString destination = parent + u'/' + chosen;
    if (!moveKeepingCompatibility(folder, destination))
        return folder;
    return destination;
}

// Runs two passes, and the order matters: recordings merged from older date folders are then
// shortened in the same run. An Error is counted and ends work on that date folder, but the
// remaining ones are still handled.
int RecordingLibrary::organize(const QString &root, const QDateTime &changedSince)
{
    auto changed = [&](const QFileInfo &info) { return !changedSince.isValid() || info.lastModified() >= changedSince; };
    static const QRegularExpression datePattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!QFileInfo(root).isDir())
        return 0;
    int failures = 0;

    // Older date folders: their recordings move into the "yyyy-MM-dd" folder.
    for (const QFileInfo &entry : listing(root)) {
        const auto iso = isoDateFolderName(entry.fileName());
        if (!iso || !isPlainDirectory(entry))
            continue;
        const QString target = root + u'/' + *iso;
        if (!QDir().mkpath(target)) {
            ++failures;
            continue;
        }
        bool fullyMoved = true;
        bool failed = false;
        for (const QFileInfo &child : listing(entry.absoluteFilePath())) {
            // Links from earlier moves and dot files such as ".hidden" stay behind and do not
            // count as unmoved.
            if (child.fileName().startsWith(u'.') || child.isSymLink())
                continue;
            try {
                // False means the name is already taken in the target. The recording stays where
                // it is, and its date folder must remain visible.
                if (!moveKeepingCompatibility(child.absoluteFilePath(), target + u'/' + child.fileName()))
                    fullyMoved = false;
            } catch (const Error &) {
                ++failures;
                failed = true;
                break;
            }
        }
        // The old date folder is hidden once its visible recordings have all moved. On later runs
        // markHidden finds the name already listed and succeeds.
        if (!failed && fullyMoved && !markHidden(entry.absoluteFilePath()))
            ++failures;
    }

    // Date folders: long recording folder names shorten, sidecars are hidden. The
    // newest is always looked at: a sidecar written into one of its folders later
    // leaves the date folder's own time alone.
    QFileInfoList days = listing(root);
    days.removeIf([&](const QFileInfo &entry) {
        return !datePattern.match(entry.fileName()).hasMatch() || !isPlainDirectory(entry);
    });
    for (const QFileInfo &entry : days) {
        // Year-first names sort in date order, which makes the last entry the newest day.
        if (!changed(entry) && entry.fileName() != days.last().fileName())
            continue;
        QFileInfoList children;
        if (changedSince.isValid()) {
            for (const QString &child : AudioStorageService::foldersChangedSince(entry.absoluteFilePath(), changedSince))
                children.append(QFileInfo(child));
        } else {
            children = listing(entry.absoluteFilePath());
        }
        // Folders sharing a time get their "_02", "_03" suffixes in this order, so it is fixed by
        // name rather than by how the folder was read.
        std::sort(children.begin(), children.end(),
                  [](const QFileInfo &a, const QFileInfo &b) { return a.fileName() < b.fileName(); });
        for (const QFileInfo &child : children) {
            if (!isPlainDirectory(child))
                continue;
            QString folder;
            try {
                folder = compactRecordingFolder(child.absoluteFilePath());
            } catch (const Error &) {
                ++failures;
                break;
            }
            // Built from the returned folder, which may have just been renamed.
            const QString sidecar = folder + u'/' + AudioArchive::recordIDFileName;
            if (QFileInfo::exists(sidecar))
                markHidden(sidecar);
        }
    }
    return failures;
}

std::optional<QString> RecordingLibrary::containedPath(const QString &root, const QString &relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath))
        return std::nullopt;
    const QString base = canonical(root);
    const QString resolved = canonical(root + u'/' + relativePath);
    // The slash matters: with root "/h/rec", the path "/h/recent/x" would pass a bare prefix test.
    // It also refuses the root itself, for example for ".".
    if (!resolved.startsWith(base + u'/'))
        return std::nullopt;
    return resolved;
}

// Tries the stored path, then searches by ID. A path that containedPath refuses ends the lookup
// without a search.
std::optional<QString> RecordingLibrary::resolveAudio(const QString &root, const QUuid &recordID, const QString &relativePath)
{
    const auto candidate = containedPath(root, relativePath);
    if (!candidate)
        return std::nullopt;
    if (QFileInfo(*candidate).exists())
        return *candidate;
    // Taken from the stored path without resolving links, so a link left by a move still leads to
    // the recording's sidecar.
    const QString folder = QFileInfo(root + u'/' + relativePath).path();
    if (AudioArchive::readRecordID(folder) == recordID)
        return std::nullopt; // its own folder is here and the audio is gone: no search
    const QString fileName = QFileInfo(relativePath).fileName();
    std::optional<QUuid> named;
    if (AudioStorageService::hasAudioExtension(fileName))
        named = AudioArchive::extractUUID(fileName);
    // A file matches in two ways: its own name equals the stored one and carries the record's
    // UUID, or the sidecar beside it names the record. Links are skipped here, so the result is
    // the real item.
    for (const auto &e : AudioStorageService::checkedEntries(root)) {
        const QFileInfo info(e.path);
        if (named == recordID && info.fileName() == fileName && e.isRegularFile && !e.isSymbolicLink)
            return e.path;
        if (info.fileName() == AudioArchive::recordIDFileName && !e.isSymbolicLink &&
            AudioArchive::readRecordID(info.path()) == recordID) {
            const QString sibling = info.path() + u'/' + fileName;
            if (QFileInfo(sibling).isFile() && !QFileInfo(sibling).isSymLink())
                return sibling;
        }
    }
    return std::nullopt;
}

} // namespace brintovale
