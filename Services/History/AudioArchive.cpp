/*
 * Keeps recordings as folders on disk, finds them again and clears out old ones. A new recording
 * gets a folder inside a date folder; its name carries time, id and mode, and small sidecar files
 * add the rest. The code holds no other index, so the purges and the orphan search read everything
 * back from names and sidecars through the same few helpers, and a change to either affects them
 * all. Separately, WAV headers whose sizes were left at zero can be filled in from the file's
 * length.
 */
#include "Services/History/AudioArchive.h"
#include "Platform/Core/AppPaths.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QTimeZone>
#include <algorithm>
#include <cstring>
#include <sndfile.h>
#include <unistd.h>

namespace brintovale {

namespace {

// QSaveFile writes to a temporary file and puts it in place on commit, so a failure leaves the
// earlier content of path as it was. The reason goes to error when one is given.
bool writeAtomically(const QString &path, const QByteArray &bytes, QString *error = nullptr)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        if (error) *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

// canonicalFilePath is empty for a path that does not exist; the cleaned text is used then, with
// its links unresolved.
QString canonicalOrClean(const QString &path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

bool isSymlink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

QString upperUUID(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Used by the size-based purge for an unreadable modification time, which makes the item rank as
// the oldest.
QDateTime AudioRetentionDistantPast() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc()); }

// Malformed text parses to the null id, so a null id written out in full also counts as no id.
std::optional<QUuid> parseUUID(const QString &text)
{
    const QUuid id = QUuid::fromString(text);
    if (id.isNull()) return std::nullopt;
    return id;
}

} // namespace

// One of these files is enough to make a folder a recording folder, even when its audio is gone.
// Adding a name here therefore changes what the purges and the orphan search treat as one unit.
const QStringList &AudioArchive::recordingSidecars()
{
    static const QStringList list{recordIDFileName, rawTranscriptFileName, transcriptFileName,
                                  completedFileTranscriptionFileName};
    return list;
}

const QStringList &AudioArchive::audioFileExtensions()
{
    return AudioStorageService::audioFileExtensions();
}

QString AudioArchive::modeWord(DictationMode mode)
{
    switch (mode) {
    case DictationMode::dictate: return QStringLiteral("dictate");
    case DictationMode::translate: return QStringLiteral("translate");
    case DictationMode::askAnything: return QStringLiteral("ask");
    }
    return QStringLiteral("dictate");
}

AudioArchive::Environment AudioArchive::defaultEnvironment()
{
    Environment env;
    env.applicationSupport = [] { return AppPaths::applicationSupportURL(); };
    env.isAudioPreservationEnabled = [] { return true; };
    env.now = [] { return QDateTime::currentDateTime(); };
    return env;
}

// applicationSupport must be set, since it is called here without a check; now, prepareViews and
// isAudioPreservationEnabled may be left empty.
AudioArchive::AudioArchive(Environment environment) : m_env(std::move(environment))
{
    const QString support = m_env.applicationSupport();
    const QString legacy = support + u'/' + legacyRootFolderName;
    const QString root = rootURL();
    // This has to run before the mkpath below: the legacy folder is renamed only while the new
    // root does not exist, and mkpath creates that root.
    if (QFileInfo::exists(legacy) && !QFileInfo::exists(root)) {
        if (QDir().rename(legacy, root))
            m_log.info(QStringLiteral("Migrated AudioArchive → AudioHistory"));
        else
            m_log.error(QStringLiteral("Failed to migrate AudioArchive → AudioHistory: could not rename ") + legacy);
    }
    QDir().mkpath(root);
}

// Built on the first call, which therefore also runs the constructor's folder migration and
// creation.
AudioArchive &AudioArchive::shared()
{
    static AudioArchive instance;
    return instance;
}

QString AudioArchive::rootURL() const
{
    return m_env.applicationSupport() + u'/' + rootFolderName;
}

// An ask recording made at 14:05:09 gets the folder name 14-05-09_UUID_ask. extractUUID and
// extractMode split that name on underscores, so neither the time format nor a mode word may
// contain one, and the mode has to stay last.
AudioArchive::NewFolder AudioArchive::makeRecordingFolder(DictationMode mode)
{
    NewFolder f;
    f.id = QUuid::createUuid();
    f.instant = m_env.now ? m_env.now() : QDateTime::currentDateTime();
    // The C locale keeps the digits plain whatever the user's language. Date folders named this
    // way sort by name in order of time, which changedRecordingFolders relies on to find the
    // newest.
    const QLocale posix = QLocale::c();
    const QDateTime local = f.instant.toLocalTime();
    const QString dateName = posix.toString(local, QStringLiteral("yyyy-MM-dd"));
    const QString name = posix.toString(local, QStringLiteral("HH-mm-ss")) + u'_' +
                         f.id.toString(QUuid::WithoutBraces).toUpper() + u'_' + modeWord(mode);
    const QString root = rootURL();
    const QString dateFolder = root + u'/' + dateName;
    f.folder = dateFolder + u'/' + name;
    QDir().mkpath(f.folder); // a failure surfaces in the file operations that follow
    // With preservation off the folder is still made and only gains a marker file. An unset
    // callback counts as preservation being on.
    if (m_env.isAudioPreservationEnabled && !m_env.isAudioPreservationEnabled())
        writeAtomically(f.folder + u'/' + recoveryMarkerFileName, recoveryMarkerContent.toUtf8());
    if (m_env.prepareViews) m_env.prepareViews({root, dateFolder, f.folder});
    return f;
}

// existingRecordingFileURL looks for this same fixed stem, so the two must change together. A
// source without a suffix ends up as recording.wav.
QString AudioArchive::recordingFileURL(const QString &folder, const QString &preferredExtension)
{
    const QString ext = preferredExtension.isEmpty() ? QStringLiteral("wav") : preferredExtension;
    return folder + QStringLiteral("/recording.") + ext;
}

AudioArchive::ArchivePath AudioArchive::createArchivePath(DictationMode mode, const QString &preferredExtension)
{
    const NewFolder f = makeRecordingFolder(mode);
    return {recordingFileURL(f.folder, preferredExtension), f.id, f.folder};
}

// Moves the source into a new folder, or copies it when the move fails, in which case the source
// stays where it was. Both calls refuse to overwrite, which does not matter here because the
// folder name holds a fresh id. The answer is empty only when both fail.
std::optional<ArchivedAudio> AudioArchive::archive(const QString &source, DictationMode mode)
{
    const NewFolder f = makeRecordingFolder(mode);
    const QString suffix = QFileInfo(source).suffix();
    const QString destination = recordingFileURL(f.folder, suffix);
    const QString folderName = QFileInfo(f.folder).fileName();
    const QString fileName = QFileInfo(destination).fileName();
    if (QFile::rename(source, destination)) {
        m_log.info(QStringLiteral("Audio archived (move): ") + folderName + u'/' + fileName);
    } else {
        QFile src(source);
        if (!src.copy(destination)) {
            m_log.error(QStringLiteral("Failed to archive audio: ") + src.errorString());
            return std::nullopt;
        }
        m_log.info(QStringLiteral("Audio archived (copy): ") + folderName + u'/' + fileName);
    }
    ArchivedAudio a;
    a.id = f.id;
    a.url = destination;
    a.folderURL = f.folder;
    a.mode = mode;
    a.timestamp = f.instant;
    // Measured on the archived file, as the source may be gone after the move. A format that
    // cannot be read gives 0 and does not fail the archiving.
    a.durationSeconds = audioDuration(destination);
    a.shouldWriteRecordIDSidecar = true;
    return a;
}

// Tries both a write and a delete in the root, since the archive needs both. A canary left behind
// by a failed delete is simply replaced by the next check.
bool AudioArchive::isHealthy()
{
    const QString canary = rootURL() + QStringLiteral("/.canary");
    QString error;
    if (!writeAtomically(canary, QByteArrayLiteral("ok"), &error)) {
        m_log.error(QStringLiteral("Audio archive health check failed: ") + error);
        return false;
    }
    QFile f(canary);
    if (!f.remove()) {
        m_log.error(QStringLiteral("Audio archive health check failed: ") + f.errorString());
        return false;
    }
    return true;
}

// Only a known audio suffix is cut off, so a folder name containing a dot stays whole. An id has
// hyphens but no underscores and so survives the split; when a name holds two ids, the first one
// wins, which wrapped legacy files depend on.
std::optional<QUuid> AudioArchive::extractUUID(const QString &url)
{
    const QFileInfo info(url);
    QString name = info.fileName();
    if (audioFileExtensions().contains(info.suffix().toLower())) name = info.completeBaseName();
    for (const QString &piece : name.split(u'_', Qt::SkipEmptyParts))
        if (auto id = parseUUID(piece)) return id;
    return std::nullopt;
}

// A missing, unreadable or malformed file all give the same empty answer. examineRecordingFolder
// has to tell these apart and so reads the file itself.
std::optional<QUuid> AudioArchive::readRecordID(const QString &folder)
{
    QFile f(folder + u'/' + recordIDFileName);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return parseUUID(QString::fromUtf8(f.readAll()).trimmed());
}

// The mode file decides when its whole content is a known word. The comparison is exact, so a
// trailing newline or an unknown word falls through to the name, and dictate is the last resort.
DictationMode AudioArchive::extractMode(const QString &url)
{
    QFile f(url + u'/' + recordingModeFileName);
    if (f.open(QIODevice::ReadOnly)) {
        const QString content = QString::fromUtf8(f.readAll());
        if (content == QLatin1String("translate")) return DictationMode::translate;
        if (content == QLatin1String("ask") || content == QLatin1String("askAnything")) return DictationMode::askAnything;
        if (content == QLatin1String("dictate") || content == QLatin1String("file")) return DictationMode::dictate;
    }
    QStringList pieces = QFileInfo(url).fileName().toLower().split(u'_', Qt::SkipEmptyParts);
    // Undoes the naming of wrapLegacyBareAudioFile: legacy_14-05-09_ask_UUID becomes 14-05-09 and
    // ask, so the last piece is the mode again. The size check makes sure that something remains
    // between the two removed pieces.
    if (pieces.size() > 2 && pieces.first() == QLatin1String("legacy") && parseUUID(pieces.last())) {
        pieces.removeFirst();
        pieces.removeLast();
    }
    if (pieces.isEmpty()) return DictationMode::dictate;
    // Names starting with recovery carry the mode second, others last. The cut at the dot below
    // lets a bare file work too: ask.m4a gives ask.
    QString token = (pieces.first() == QLatin1String("recovery") && pieces.size() >= 2) ? pieces.at(1) : pieces.last();
    const int dot = token.indexOf(u'.');
    if (dot >= 0) token = token.left(dot);
    if (token == QLatin1String("translate")) return DictationMode::translate;
    if (token == QLatin1String("ask") || token == QLatin1String("askanything")) return DictationMode::askAnything;
    return DictationMode::dictate;
}

// A sidecar alone is enough, so a true answer does not mean that audio is present; callers ask
// existingRecordingFileURL for that.
bool AudioArchive::isRecordingFolder(const QString &folder)
{
    for (const QString &sidecar : recordingSidecars())
        if (QFileInfo::exists(folder + u'/' + sidecar)) return true;
    return existingRecordingFileURL(folder).has_value();
}

// Takes the first match in directory order. recording.WAV matches, while recording.tmp.wav does
// not, because nothing after the stem may hold another dot.
std::optional<QString> AudioArchive::existingRecordingFileURL(const QString &folder)
{
    if (!QFileInfo(folder).isDir()) return std::nullopt;
    // Read by name, with nothing made for the entries passed over: a day's folder is
    // asked this too (whether it is itself a recording folder) after every dictation.
    static constexpr char stem[] = "recording.";
    std::optional<QString> found;
    // Answering true moves on to the next name; answering false ends the listing with the match
    // found.
    AudioStorageService::forEachName(folder, [&](const char *name) {
        if (std::strncmp(name, stem, sizeof stem - 1) != 0) return true;
        const char *suffix = name + sizeof stem - 1;
        if (std::strchr(suffix, '.') || !audioFileExtensions().contains(QString::fromUtf8(suffix).toLower()))
            return true;
        found = QFileInfo(QDir(folder), QFile::decodeName(name)).absoluteFilePath();
        return false;
    });
    return found;
}

// Accepts a file only when it is the audio of an unfinished recording folder properly inside the
// root. Each check below can only refuse, and the checks on text come before those that read the
// disk further.
bool AudioArchive::isDiscoverableRecordingFile(const QString &file, const QString &archiveRoot)
{
    // Both sides are resolved first, so a root reached through a link still compares equal. The
    // slash added in the prefix test keeps a sibling such as AudioHistory2 from passing as a child
    // of AudioHistory.
    const QString root = canonicalOrClean(archiveRoot);
    const QString path = canonicalOrClean(file);
    if (path == root || !path.startsWith(root + u'/')) return false;
    const QStringList rootParts = root.split(u'/', Qt::SkipEmptyParts);
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    // Needs at least one folder between root and file: a file lying directly in the root has just
    // one part more than the root and is refused.
    if (parts.size() < rootParts.size() + 2) return false;
    // A file reached through a linked folder under the root, as the caller named it, is not discoverable.
    const QString givenRoot = QDir::cleanPath(archiveRoot);
    const QString given = QDir::cleanPath(file);
    if (given.startsWith(givenRoot + u'/')) {
        QString step = givenRoot;
        const QStringList rest = given.mid(givenRoot.size() + 1).split(u'/', Qt::SkipEmptyParts);
        for (int i = 0; i + 1 < rest.size(); ++i) {
            step += u'/' + rest.at(i);
            if (isSymlink(step)) return false;
        }
    }
    // Walks the folders between root and parent, leaving out the parent, which is checked on its
    // own below. For root/day/rec/recording.wav only day is visited. A recording folder on the way
    // means the file is nested inside another recording.
    QString walk = root;
    for (int i = rootParts.size(); i < parts.size() - 2; ++i) {
        walk += u'/' + parts.at(i);
        if (isSymlink(walk) || isRecordingFolder(walk)) return false;
    }
    const QString parent = QFileInfo(path).absolutePath();
    if (isSymlink(parent)) return false;
    const QFileInfo fi(path);
    if (!fi.isFile() || fi.isSymLink()) return false;
    if (QFileInfo::exists(parent + u'/' + transcriptFileName)) return false;
    if (!isRecordingFolder(parent)) return false;
    // A folder may hold several audio files that fit the name; only the one
    // existingRecordingFileURL picks is accepted, so both functions agree on which file the
    // recording is.
    const auto recording = existingRecordingFileURL(parent);
    if (!recording || canonicalOrClean(*recording) != path) return false;
    // The id has to be in the folder's name; one that is only in the record id file does not count
    // here.
    return extractUUID(parent).has_value();
}

// Once transcript.txt exists, findOrphans and isDiscoverableRecordingFile treat the recording as
// finished, so write it only when the text is final. The raw transcript does not have this effect.
bool AudioArchive::saveTranscript(const QString &text, const QString &folder)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    QString error;
    if (writeAtomically(folder + u'/' + transcriptFileName, text.toUtf8(), &error)) {
        log.info(QStringLiteral("Transcript saved: ") + QFileInfo(folder).fileName() + QStringLiteral("/transcript.txt"));
        return true;
    }
    log.error(QStringLiteral("Failed to save transcript: ") + error);
    return false;
}

bool AudioArchive::saveRawTranscript(const QString &text, const QString &folder)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    QString error;
    if (writeAtomically(folder + u'/' + rawTranscriptFileName, text.toUtf8(), &error)) {
        log.info(QStringLiteral("Raw transcript saved: ") + QFileInfo(folder).fileName() +
                 QStringLiteral("/raw_transcript.txt"));
        return true;
    }
    log.error(QStringLiteral("Failed to save raw transcript: ") + error);
    return false;
}

// Frames divided by sample rate: 48000 frames at 16000 per second are 3 seconds. A missing file,
// an unreadable format and an empty recording all answer 0, so 0 does not prove that the file is
// empty.
double AudioArchive::audioDuration(const QString &url)
{
    if (!QFileInfo::exists(url)) return 0;
    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(url).constData(), SFM_READ, &info);
    if (!f) return 0;
    sf_close(f);
    if (info.samplerate <= 0) return 0;
    return static_cast<double>(info.frames) / info.samplerate;
}

// Fills in the RIFF and data sizes of a WAV file whose header still holds zeros. It first works
// out a data size without writing anything and leaves the file alone whenever the layout is in
// doubt; only then are one or two 32-bit fields overwritten in place. The samples are not touched.
void AudioArchive::repairZeroLengthWAVHeaderIfNeeded(const QString &url)
{
    // All positions and sizes are 64-bit: a chunk size near 2^32 must end the walk,
    // never wrap the position back into the file.
    if (QFileInfo(url).suffix().toLower() != QLatin1String("wav"))
        return;
    QFile file(url);
    const qint64 length = QFileInfo(url).size();
    if (length <= 20 || !file.open(QIODevice::ReadWrite))
        return;
    const uchar *bytes = file.map(0, length);
    QByteArray copy;
    // Where the file cannot be mapped, it is read into memory instead; copy stays empty in the
    // mapped case, which the unmap step below tests.
    if (!bytes) {
        copy = file.readAll();
        if (copy.size() != length)
            return;
        bytes = reinterpret_cast<const uchar *>(copy.constData());
    }
    // Reads a little-endian 32-bit value without a bounds check, so callers must first make sure
    // that four bytes are there.
    auto le32 = [&](qint64 at) {
        return quint64(bytes[at]) | quint64(bytes[at + 1]) << 8 | quint64(bytes[at + 2]) << 16 |
               quint64(bytes[at + 3]) << 24;
    };
    auto is = [&](qint64 at, const char *tag) { return std::memcmp(bytes + at, tag, 4) == 0; };
    if (!is(0, "RIFF") || !is(8, "WAVE"))
        return;
    // The one layout in which a zero data size can be repaired: the data header at 4088 and, eight
    // bytes on, the samples from 4096 to the end of the file.
    constexpr qint64 dataChunkAt = 4088;
    constexpr qint64 samplesAt = 4096;
    const quint64 riffSize = le32(4);

    std::optional<quint64> dataSize; // D
    bool repairDataSize = false;
    bool decided = false;
    qint64 p = 12;
    // Needs a whole 8-byte chunk header, which keeps the reads of tag and size inside the file.
    while (!decided && p + 8 <= length) {
        const quint64 size = le32(p + 4);
        const qint64 available = length - p - 8;
        if (is(p, "data")) {
            decided = true;
            // Both sizes are filled in, so there is nothing to repair. A single zero is enough to
            // go on.
            if (size != 0 && riffSize != 0)
                return;
            if (size != 0) {
                // A data size that is already present is trusted only if the file really holds
                // that many bytes; then just the RIFF size is rewritten.
                if (available <= 0 || quint64(available) < size)
                    return;
                dataSize = size;
            } else {
                // With a zero size, the length follows from the fixed layout alone, so a data
                // chunk at another position is left as it is.
                if (p + 4 != dataChunkAt + 4)
                    return;
                dataSize = quint64(length - samplesAt);
                repairDataSize = true;
            }
            break;
        }
        // A chunk that claims more than the file holds ends the walk undecided, and the fixed
        // position is tried below instead.
        if (size > quint64(available) || (size != 0 && available == 0))
            break;
        // Chunks are padded to an even length: a 16-byte chunk at 12 leads to 36, and a 17-byte
        // one to 38.
        p += 8 + qint64(size) + qint64(size & 1);
    }
    // The walk found no data chunk, so the header is looked for directly at its fixed place. The
    // length check covers the eight header bytes read from 4088 to 4095.
    if (!decided) {
        if (length < samplesAt || !is(dataChunkAt, "data"))
            return;
        const quint64 c = le32(dataChunkAt + 4);
        if (c != 0 && riffSize != 0)
            return;
        if (length == samplesAt || quint64(length - samplesAt) < c)
            return;
        if (c == 0) {
            dataSize = quint64(length - samplesAt);
            repairDataSize = true;
        } else {
            dataSize = c;
        }
    }
    // The size must be a nonzero multiple of 4, and both values must fit in 32 bits; the RIFF
    // field holds the length minus 8, hence the extra 8 in the limit. A file of 132096 bytes gets
    // a data size of 128000 and a RIFF size of 132088.
    if (!dataSize || *dataSize < 1 || *dataSize % 4 != 0 || *dataSize >= (quint64(1) << 32) ||
        quint64(length) >= (quint64(1) << 32) + 8)
        return;
    // The lambdas above read through bytes, so they must not be called after this.
    if (copy.isEmpty())
        file.unmap(const_cast<uchar *>(bytes));
    // Flushes and syncs each field before reporting success, so the first is handed to the disk
    // before the second is written.
    auto put32 = [&](qint64 at, quint64 v) {
        const char le[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
        return file.seek(at) && file.write(le, 4) == 4 && file.flush() && ::fsync(file.handle()) == 0;
    };
    // If work stops between the two writes, the data size is still zero and the next call repairs
    // it, as only a header with both sizes set is skipped.
    if (!put32(4, quint64(length - 8)))
        return;
    if (repairDataSize)
        put32(dataChunkAt + 4, *dataSize);
}

namespace {

const QStringList &bareFileExtensions()
{
    static const QStringList list{QStringLiteral("m4a"), QStringLiteral("wav"), QStringLiteral("caf")};
    return list;
}

// A loose audio file from outside the folder layout. The recording prefix is left out because such
// a file belongs to its folder and is handled with it.
bool isBareFileName(const QString &path)
{
    const QFileInfo info(path);
    return bareFileExtensions().contains(info.suffix().toLower()) &&
           !info.fileName().startsWith(QLatin1String("recording."));
}

// A folder holding this file is left alone by both purges, and findOrphans does not delete it when
// its audio is missing.
const QString checkpointFileName = QStringLiteral("undelivered_text.v1.json");

// The first of the two files that opens decides, and text of white space alone counts as none. The
// retention pass asks this before it gives up a recovery buffer's audio.
bool hasTextFile(const QString &folder)
{
    for (const char *name : {"transcript.txt", "raw_transcript.txt"}) {
        QFile f(folder + u'/' + QLatin1String(name));
        if (f.open(QIODevice::ReadOnly))
            return !QString::fromUtf8(f.readAll()).trimmed().isEmpty();
    }
    return false;
}

// Looks only at direct children of the root. Hidden and system entries count as content, so a
// folder holding just a hidden file stays, and rmdir itself refuses a folder that has filled up
// since the listing.
void removeEmptyDateFolders(const QString &root)
{
    QDir dir(root);
    for (const QFileInfo &child : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks)) {
        QDir d(child.absoluteFilePath());
        if (d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty())
            dir.rmdir(child.fileName());
    }
}

// Modification time without following a link; nothing when it cannot be read.
std::optional<QDateTime> modificationDate(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    const QDateTime t = info.lastModified();
    if (!t.isValid())
        return std::nullopt;
    return t;
}

} // namespace

namespace {

// One audio file in the retention pass, with what decides its fate. recordID is empty when none
// was found, which keeps the file; bare marks a loose file, whose parent folder must not be
// watched as if it were a recording.
struct RetentionCandidate {
    QString audio;
    QDateTime date;
    std::optional<QUuid> recordID;
    bool completedImport = false;
    bool buffer = false;
    bool bare = false;
};

// One recording folder's part in a retention pass: a candidate when it holds audio;
// answers false when a checkpoint holds it (it is looked at again later). Throws
// AudioStorageService::Error when what it needs cannot be read.
bool examineRecordingFolder(const QString &folder, std::vector<RetentionCandidate> &candidates)
{
    if (!AudioArchive::isRecordingFolder(folder))
        return true;
    // Checked before the audio is looked at, so a checkpoint holds the folder in either case.
    if (QFileInfo::exists(folder + u'/' + checkpointFileName))
        return false;
    const auto audio = AudioArchive::existingRecordingFileURL(folder);
    if (!audio)
        return true;
    auto date = modificationDate(*audio);
    if (!date)
        throw AudioStorageService::Error(AudioStorageService::Error::Code::unknown,
                                         QStringLiteral("no modification date for ") + *audio);
    std::optional<QUuid> id;
    // A folder without an id file becomes a candidate with no id, which the purge keeps. An id
    // file that is present but unreadable or malformed stops the whole pass instead, so no
    // deletion rests on a guess.
    QFile idFile(folder + u'/' + AudioArchive::recordIDFileName);
    if (idFile.exists()) {
        if (!idFile.open(QIODevice::ReadOnly))
            throw AudioStorageService::Error(AudioStorageService::Error::Code::unknown, idFile.errorString());
        const QString text = QString::fromUtf8(idFile.readAll()).trimmed();
        id = parseUUID(text);
        if (!id)
            throw AudioStorageService::Error(AudioStorageService::Error::Code::corruptFile,
                                             QStringLiteral("record_id.txt in ") + folder +
                                                 QStringLiteral(" does not hold a record identifier"));
    }
    candidates.push_back({*audio, *date, id,
                          QFileInfo::exists(folder + u'/' + AudioArchive::completedFileTranscriptionFileName),
                          AudioStorageService::isRecoveryBuffer(folder)});
    return true;
}

// The folders a pass after `scan` reads: those it watched (followed when the
// organiser has since moved them, within the root only) and the recording folders
// of the date folders changed since it looked, the newest date folder always.
QStringList changedRecordingFolders(const QString &root, const AudioArchive::RetentionScan &scan)
{
    const QDateTime since = scan.changedSince();
    const QString base = QFileInfo(root).canonicalFilePath() + u'/';
    QSet<QString> seen;
    QStringList folders;
    // A folder can be both watched and in a changed date folder; the set keeps it from being
    // examined, and ranked, twice. A link is followed only when its target lies under the root.
    auto add = [&](const QString &path) {
        const QFileInfo info(path);
        const QString real = info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath();
        if (real.isEmpty() || (info.isSymLink() && !real.startsWith(base)) || seen.contains(real))
            return;
        seen.insert(real);
        folders.append(real);
    };
    for (const QString &folder : scan.watched)
        add(folder);
    const QFileInfoList days =
        QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (qsizetype d = 0; d < days.size(); ++d) {
        // The list is sorted by name, so the last entry is the newest day. It is read whatever its
        // time says; older days are skipped unless they changed since the last look.
        if (d != days.size() - 1 && days[d].lastModified() < since)
            continue;
        for (const QString &child : AudioStorageService::foldersChangedSince(days[d].absoluteFilePath(), since))
            add(child);
    }
    return folders;
}

} // namespace

// A scan that looked at 10:00:05 answers 10:00:03, so a change in the same tick as the look is
// read again and not missed. An incomplete scan answers an invalid time; purgeExpired reads the
// whole root in that case.
QDateTime AudioArchive::RetentionScan::changedSince() const
{
    // A margin for file systems whose times are coarser than the clock's.
    return complete ? lookedAt.addSecs(-2) : QDateTime();
}

// Deletes audio files but leaves their recording folders and sidecars. It gathers candidates,
// sorts them newest first, picks the buffers to spare and only then deletes, so an error while
// gathering means that nothing is removed. A negative retentionDays does nothing; 0 sets no age
// limit, so only recovery buffers can go. With a completed scan just the watched and changed
// folders are read, otherwise the whole root.
AudioStorageCleanupResult AudioArchive::purgeExpired(const QString &archiveRoot, int retentionDays,
                                                     const QSet<QUuid> &activeIDs, const QSet<QUuid> &terminalIDs,
                                                     const QDateTime &now, RetentionScan *scan)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    if (retentionDays < 0)
        return {};
    const bool whole = !scan || !scan->complete;
    // Taken before the reading starts, so a change made during the pass is newer than this time
    // and is picked up by the next one.
    const QDateTime lookedAt = QDateTime::currentDateTime();
    std::vector<RetentionCandidate> candidates;
    QStringList held;
    try {
        if (whole) {
            for (const auto &e : AudioStorageService::checkedEntries(archiveRoot)) {
                if (e.isSymbolicLink)
                    continue;
                if (!e.isDirectory) {
                    // Loose files are met only here, in a whole pass; the shorter pass below deals
                    // in folders.
                    if (!e.isRegularFile || !isBareFileName(e.path))
                        continue;
                    auto date = modificationDate(e.path);
                    if (!date)
                        throw AudioStorageService::Error(AudioStorageService::Error::Code::unknown,
                                                         QStringLiteral("no modification date for ") + e.path);
                    candidates.push_back({e.path, *date, extractUUID(e.path), false,
                                          AudioStorageService::isRecoveryBuffer(QFileInfo(e.path).path()), true});
                    continue;
                }
                if (!examineRecordingFolder(e.path, candidates))
                    held.append(e.path);
            }
        } else {
            for (const QString &folder : changedRecordingFolders(archiveRoot, *scan))
                if (!examineRecordingFolder(folder, candidates))
                    held.append(folder);
        }
    } catch (const AudioStorageService::Error &error) {
        log.warning(QStringLiteral("Retention scan failed; no audio removed: ") + error.localizedDescription());
        // Makes the next pass read everything again, since this one may have stopped halfway.
        if (scan)
            scan->complete = false;
        return {0, 0, 1};
    }
    // Completed imports drop out before the ranking, so this pass does not delete them and they
    // take none of the five newest places.
    std::erase_if(candidates, [](const RetentionCandidate &c) { return c.completedImport; });
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RetentionCandidate &a, const RetentionCandidate &b) { return a.date > b.date; });
    // With 7 days and a now of the 30th, the cutoff is the 23rd at the same time of day; only
    // audio strictly older than that is past it.
    const std::optional<QDateTime> cutoff =
        retentionDays > 0 ? std::optional<QDateTime>(now.addDays(-retentionDays)) : std::nullopt;
    auto eligible = [&](const RetentionCandidate &c) {
        return c.recordID && terminalIDs.contains(*c.recordID) && !activeIDs.contains(*c.recordID);
    };
    // Spares up to five of the newest eligible buffers, apart from the five newest candidates
    // overall. With five newer ordinary recordings in front, the buffers ranked sixth to tenth are
    // still kept.
    QSet<QString> protectedBuffers;
    for (const auto &c : candidates) {
        if (protectedBuffers.size() >= 5)
            break;
        if (eligible(c) && c.buffer)
            protectedBuffers.insert(c.audio);
    }
    AudioStorageCleanupResult result;
    for (size_t p = 0; p < candidates.size(); ++p) {
        const RetentionCandidate &c = candidates[p];
        const QString folder = QFileInfo(c.audio).path();
        // What stays and may go later, or ranks among the newest five, is read again next time.
        auto keep = [&] {
            // Ordinary recordings beyond the first five are not watched; they come up again when
            // their folder changes or in a whole pass. A bare file is left out because its parent
            // is a shared folder.
            if ((p < 5 || c.buffer) && !c.bare)
                held.append(folder);
        };
        // Without an id there is no way to tell whether the record is finished, so the audio
        // stays.
        if (p < 5 || !c.recordID) {
            keep();
            continue;
        }
        // Tested before the terminal ids, so an id found in both sets is kept.
        if (activeIDs.contains(*c.recordID)) {
            log.debug(QStringLiteral("Skipping purge of active record ") + upperUUID(*c.recordID));
            keep();
            continue;
        }
        // A record that is not terminal stays. A buffer goes by its text and not its age: it needs
        // a transcript on disk and no spared place. Other audio goes by the cutoff alone.
        bool remove = false;
        if (!terminalIDs.contains(*c.recordID))
            remove = false;
        else if (c.buffer)
            remove = hasTextFile(folder) && !protectedBuffers.contains(c.audio);
        else
            remove = cutoff && c.date < *cutoff;
        if (!remove) {
            keep();
            continue;
        }
        // Has to be read before the removal, after which there is no file to measure.
        const quint64 size = AudioStorageService::regularFileSize(c.audio);
        QFile f(c.audio);
        if (f.remove()) {
            result.deletedFileCount += 1;
            result.reclaimedBytes += size;
        } else {
            result.failedItemCount += 1;
            // Keeps the folder watched, so a failed removal is tried again in the next pass.
            if (!c.bare)
                held.append(folder);
            log.warning(QStringLiteral("Failed to purge: ") + QFileInfo(c.audio).fileName() + QStringLiteral(": ") +
                        f.errorString());
        }
    }
    if (whole)
        removeEmptyDateFolders(archiveRoot);
    // Stored only after a pass that read all it needed. wholeAt moves only with a whole pass, so a
    // caller can tell how long ago the last one was.
    if (scan) {
        scan->complete = true;
        scan->lookedAt = lookedAt;
        if (whole)
            scan->wholeAt = lookedAt;
        scan->watched = std::move(held);
    }
    if (result.deletedFileCount >= 1)
        log.info(QStringLiteral("Purged %1 archived recording payload(s) older than %2 days")
                     .arg(result.deletedFileCount)
                     .arg(retentionDays));
    return result;
}

// Works on whole items: a recording folder goes with its transcripts and sidecars, unlike in the
// overload above, and terminal ids are not asked for. Returns the paths that were removed.
QStringList AudioArchive::purgeExpired(int retentionDays, quint64 maxSizeBytes, const QSet<QUuid> &activeIDs,
                                       const QString &archiveRoot)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    struct Candidate {
        QString url;
        QDateTime date;
        quint64 size = 0;
        std::optional<QUuid> recordID;
    };
    std::vector<Candidate> candidates;
    const std::function<void(const QString &)> walk = [&](const QString &dir) {
        const QFileInfoList entries =
            QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
        for (const QFileInfo &e : entries) {
            if (e.isSymLink())
                continue;
            const QDateTime date = e.lastModified().isValid() ? e.lastModified() : AudioRetentionDistantPast();
            if (e.isDir()) {
                const QString path = e.absoluteFilePath();
                // Other folders are descended into, but a recording folder is one item and is not
                // entered. Links are skipped above, so the walk cannot loop or leave the root
                // through one.
                if (!isRecordingFolder(path)) {
                    walk(path);
                } else if (!QFileInfo::exists(path + u'/' + checkpointFileName)) {
                    candidates.push_back({path, date, AudioStorageService::directorySize(path), readRecordID(path)});
                }
            } else if (isBareFileName(e.fileName())) {
                candidates.push_back({e.absoluteFilePath(), date, quint64(std::max<qint64>(0, e.size())),
                                      extractUUID(e.absoluteFilePath())});
            }
        }
    };
    if (!QFileInfo(archiveRoot).isDir())
        return {};
    walk(archiveRoot);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.date > b.date; });
    const QDateTime cutoff = QDateTime::currentDateTime().addDays(-retentionDays);
    // Counts all candidates, including the newest five and active ones that cannot be removed, so
    // the total may stay above maxSizeBytes.
    quint64 total = 0;
    for (const auto &c : candidates)
        total += c.size;
    QStringList removed;
    for (size_t p = 0; p < candidates.size(); ++p) {
        const Candidate &c = candidates[p];
        if (p < 5 || (c.recordID && activeIDs.contains(*c.recordID)))
            continue;
        if (!(c.date < cutoff || total > maxSizeBytes))
            continue;
        const bool ok = QFileInfo(c.url).isDir() ? QDir(c.url).removeRecursively() : QFile::remove(c.url);
        if (ok) {
            // The sizes are unsigned, so the subtraction stops at 0 and cannot wrap round to a
            // huge total.
            total = total > c.size ? total - c.size : 0;
            removed.append(c.url);
        } else {
            log.warning(QStringLiteral("Failed to purge: ") + QFileInfo(c.url).fileName() +
                        QStringLiteral(": could not remove"));
        }
    }
    removeEmptyDateFolders(archiveRoot);
    return removed;
}

// Derives an id from the path for a folder that carries none, so repeated scans give the same
// orphan the same id. The path is cleaned first, which makes a trailing slash irrelevant, but
// moving or renaming the folder changes the id.
QUuid AudioArchive::stableIdentity(const QString &folder)
{
    const QByteArray bytes = QDir::cleanPath(folder).toUtf8();
    constexpr quint64 prime = 0x100000001b3ULL;
    quint64 a = 0xcbf29ce484222325ULL;
    // The second FNV-1a style hash starts from the first one's value with its halves swapped and
    // adds 31 to each byte, wrapping at 256 (250 becomes 25), so the two halves of the id differ.
    quint64 b = 0x84222325cbf29ce4ULL;
    for (const char ch : bytes) {
        const quint8 byte = quint8(ch);
        a = (a ^ byte) * prime;
        b = (b ^ quint8(byte + 31)) * prime;
    }
    // Written high byte first, so the id does not depend on the machine's byte order. fromRfc4122
    // needs exactly 16 bytes.
    QByteArray raw(16, '\0');
    for (int i = 0; i < 8; ++i) {
        raw[i] = char(a >> (56 - 8 * i) & 0xff);
        raw[8 + i] = char(b >> (56 - 8 * i) & 0xff);
    }
    return QUuid::fromRfc4122(raw);
}

// Gives a loose file a recording folder of its own, named legacy_, the old base name and a new id.
// An id in the old name comes first and so is the one extractUUID finds later. The id parameter is
// used for logging only.
std::optional<QString> AudioArchive::wrapLegacyBareAudioFile(const QString &file, const QUuid &id)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    const QFileInfo info(file);
    const QString wrapper = info.path() + QStringLiteral("/legacy_") + info.completeBaseName() + u'_' +
                            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString destination = recordingFileURL(wrapper, info.suffix());
    QString why;
    if (!QDir(info.path()).mkdir(QFileInfo(wrapper).fileName())) {
        why = QStringLiteral("could not create ") + wrapper;
    } else {
        QFile source(file);
        if (!source.copy(destination))
            why = source.errorString();
    }
    if (!why.isEmpty()) {
        // Clears a half-made wrapper; the original has not been touched up to this point, so
        // nothing is lost.
        QDir(wrapper).removeRecursively();
        log.error(QStringLiteral("Failed to wrap legacy bare audio ") + info.fileName() + QStringLiteral(": ") + why);
        return std::nullopt;
    }
    // The original goes only after the copy is complete. If it cannot be removed, the copy is
    // still returned and the failure is just logged.
    QFile original(file);
    if (!original.remove())
        log.warning(QStringLiteral("Legacy bare audio copied but original could not be removed for ") + upperUUID(id) +
                    QStringLiteral(": ") + original.errorString());
    log.info(QStringLiteral("Wrapped legacy bare audio for orphan recovery: ") + QFileInfo(wrapper).fileName());
    return destination;
}

// Returns recordings that have audio, no transcript.txt and no id among knownIDs. It also changes
// the disk: recording folders without audio, text or checkpoint are deleted, and loose files are
// moved into folders of their own. The list of entries is taken before the loop, so a wrapper made
// during the walk is not visited as well.
std::vector<ArchivedAudio> AudioArchive::findOrphans(const QSet<QUuid> &knownIDs, const QString &archiveRoot)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    std::vector<ArchivedAudio> orphans;
    // Falls back from the creation time to the time of the last metadata change, and then to now,
    // so an orphan has a valid time in each case.
    auto birthOrNow = [](const QString &path) {
        const QFileInfo info(path);
        const QDateTime t = info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime();
        return t.isValid() ? t : QDateTime::currentDateTime();
    };
    const std::function<void(const QString &)> walk = [&](const QString &dir) {
        const QFileInfoList entries =
            QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &e : entries) {
            if (e.isSymLink())
                continue;
            const QString path = e.absoluteFilePath();
            if (e.isDir()) {
                if (!isRecordingFolder(path)) {
                    walk(path);
                    continue;
                }
                // When no audio is found, this default name stands for a missing file and leads to
                // the clean-up branch below.
                const QString recording = existingRecordingFileURL(path).value_or(path + QStringLiteral("/recording.wav"));
                std::vector<QUuid> ids;
                // The order matters: the first id found becomes the orphan's id, and the id file
                // comes before the names. One known id among them is enough to skip the folder.
                for (const auto &id : {readRecordID(path), extractUUID(path), extractUUID(recording)})
                    if (id)
                        ids.push_back(*id);
                if (std::any_of(ids.begin(), ids.end(), [&](const QUuid &id) { return knownIDs.contains(id); }))
                    continue;
                if (QFileInfo::exists(path + u'/' + transcriptFileName))
                    continue;
                if (!QFileInfo::exists(recording)) {
                    const QDir folder(path);
                    if (!folder.exists())
                        continue;
                    const QStringList names =
                        folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
                    // A folder left with, say, only an id file is deleted; a raw transcript or a
                    // checkpoint keeps it, as text could still be recovered from it.
                    if (!names.contains(rawTranscriptFileName) && !names.contains(transcriptFileName) &&
                        !names.contains(checkpointFileName))
                        QDir(path).removeRecursively();
                    continue;
                }
                ArchivedAudio a;
                a.id = ids.empty() ? stableIdentity(path) : ids.front();
                a.url = recording;
                a.folderURL = path;
                a.mode = extractMode(path);
                a.timestamp = birthOrNow(recording);
                a.durationSeconds = audioDuration(recording);
                a.shouldWriteRecordIDSidecar = true;
                orphans.push_back(a);
                continue;
            }
            if (!isBareFileName(e.fileName()))
                continue;
            const auto id = extractUUID(path);
            // A loose file without an id in its name is left where it is, since it cannot be
            // matched against the known ids.
            if (!id || knownIDs.contains(*id))
                continue;
            ArchivedAudio a;
            a.id = *id;
            // Read from the old name, before wrapping removes the file.
            a.mode = extractMode(path);
            if (const auto wrapped = wrapLegacyBareAudioFile(path, *id)) {
                const QFileInfo w(*wrapped);
                a.url = *wrapped;
                a.folderURL = w.path();
                a.timestamp = w.lastModified().isValid() ? w.lastModified() : QDateTime::currentDateTime();
                a.shouldWriteRecordIDSidecar = true;
            } else {
                log.warning(QStringLiteral("Legacy bare audio wrap failed for ") + upperUUID(*id) +
                            QStringLiteral("; exposing original file for orphan recovery without record_id sidecar"));
                a.url = path;
                a.folderURL = e.path();
                a.timestamp = e.lastModified().isValid() ? e.lastModified() : QDateTime::currentDateTime();
                // The file still lies in a shared folder here. An id file written beside it would
                // make isRecordingFolder take that whole folder for a single recording.
                a.shouldWriteRecordIDSidecar = false;
            }
            a.durationSeconds = audioDuration(a.url);
            orphans.push_back(a);
        }
    };
    if (QFileInfo(archiveRoot).isDir())
        walk(archiveRoot);
    return orphans;
}

} // namespace brintovale
