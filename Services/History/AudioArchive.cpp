#include "Services/History/AudioArchive.h"
#include "Platform/Core/AppPaths.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QTimeZone>
#include <algorithm>
#include <sndfile.h>

namespace brintovale {

namespace {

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

QString canonicalOrClean(const QString &path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

bool isSymlink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

std::optional<QUuid> parseUUID(const QString &text)
{
    const QUuid id = QUuid::fromString(text);
    if (id.isNull()) return std::nullopt;
    return id;
}

} // namespace

const QStringList &AudioArchive::recordingSidecars()
{
    static const QStringList list{recordIDFileName, rawTranscriptFileName, transcriptFileName,
                                  completedFileTranscriptionFileName};
    return list;
}

const QStringList &AudioArchive::audioFileExtensions()
{
    static const QStringList list{QStringLiteral("aac"),  QStringLiteral("aif"),  QStringLiteral("aiff"),
                                  QStringLiteral("audio"), QStringLiteral("caf"), QStringLiteral("flac"),
                                  QStringLiteral("m4a"),  QStringLiteral("m4v"),  QStringLiteral("mov"),
                                  QStringLiteral("mp3"),  QStringLiteral("mp4"),  QStringLiteral("ogg"),
                                  QStringLiteral("opus"), QStringLiteral("wav"),  QStringLiteral("webm"),
                                  QStringLiteral("wma")};
    return list;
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

AudioArchive::AudioArchive(Environment environment) : m_env(std::move(environment))
{
    const QString support = m_env.applicationSupport();
    const QString legacy = support + u'/' + legacyRootFolderName;
    const QString root = rootURL();
    if (QFileInfo::exists(legacy) && !QFileInfo::exists(root)) {
        if (QDir().rename(legacy, root))
            m_log.info(QStringLiteral("Migrated AudioArchive → AudioHistory"));
        else
            m_log.error(QStringLiteral("Failed to migrate AudioArchive → AudioHistory: could not rename ") + legacy);
    }
    QDir().mkpath(root);
}

AudioArchive &AudioArchive::shared()
{
    static AudioArchive instance;
    return instance;
}

QString AudioArchive::rootURL() const
{
    return m_env.applicationSupport() + u'/' + rootFolderName;
}

AudioArchive::NewFolder AudioArchive::makeRecordingFolder(DictationMode mode)
{
    NewFolder f;
    f.id = QUuid::createUuid();
    f.instant = m_env.now ? m_env.now() : QDateTime::currentDateTime();
    const QLocale posix = QLocale::c();
    const QDateTime local = f.instant.toLocalTime();
    const QString dateName = posix.toString(local, QStringLiteral("yyyy-MM-dd"));
    const QString name = posix.toString(local, QStringLiteral("HH-mm-ss")) + u'_' +
                         f.id.toString(QUuid::WithoutBraces).toUpper() + u'_' + modeWord(mode);
    const QString root = rootURL();
    const QString dateFolder = root + u'/' + dateName;
    f.folder = dateFolder + u'/' + name;
    QDir().mkpath(f.folder); // a failure surfaces in the file operations that follow
    if (m_env.isAudioPreservationEnabled && !m_env.isAudioPreservationEnabled())
        writeAtomically(f.folder + u'/' + recoveryMarkerFileName, recoveryMarkerContent.toUtf8());
    if (m_env.prepareViews) m_env.prepareViews({root, dateFolder, f.folder});
    return f;
}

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
    a.durationSeconds = audioDuration(destination);
    a.shouldWriteRecordIDSidecar = true;
    return a;
}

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

std::optional<QUuid> AudioArchive::extractUUID(const QString &url)
{
    const QFileInfo info(url);
    QString name = info.fileName();
    if (audioFileExtensions().contains(info.suffix().toLower())) name = info.completeBaseName();
    for (const QString &piece : name.split(u'_', Qt::SkipEmptyParts))
        if (auto id = parseUUID(piece)) return id;
    return std::nullopt;
}

std::optional<QUuid> AudioArchive::readRecordID(const QString &folder)
{
    QFile f(folder + u'/' + recordIDFileName);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return parseUUID(QString::fromUtf8(f.readAll()).trimmed());
}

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
    if (pieces.size() > 2 && pieces.first() == QLatin1String("legacy") && parseUUID(pieces.last())) {
        pieces.removeFirst();
        pieces.removeLast();
    }
    if (pieces.isEmpty()) return DictationMode::dictate;
    QString token = (pieces.first() == QLatin1String("recovery") && pieces.size() >= 2) ? pieces.at(1) : pieces.last();
    const int dot = token.indexOf(u'.');
    if (dot >= 0) token = token.left(dot);
    if (token == QLatin1String("translate")) return DictationMode::translate;
    if (token == QLatin1String("ask") || token == QLatin1String("askanything")) return DictationMode::askAnything;
    return DictationMode::dictate;
}

bool AudioArchive::isRecordingFolder(const QString &folder)
{
    for (const QString &sidecar : recordingSidecars())
        if (QFileInfo::exists(folder + u'/' + sidecar)) return true;
    return existingRecordingFileURL(folder).has_value();
}

std::optional<QString> AudioArchive::existingRecordingFileURL(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists()) return std::nullopt;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System,
                                                    QDir::Unsorted);
    for (const QFileInfo &e : entries) {
        if (e.fileName().startsWith(u'.')) continue;
        if (e.completeBaseName() == QLatin1String("recording") &&
            audioFileExtensions().contains(e.suffix().toLower()))
            return e.absoluteFilePath();
    }
    return std::nullopt;
}

bool AudioArchive::isDiscoverableRecordingFile(const QString &file, const QString &archiveRoot)
{
    const QString root = canonicalOrClean(archiveRoot);
    const QString path = canonicalOrClean(file);
    if (path == root || !path.startsWith(root + u'/')) return false;
    const QStringList rootParts = root.split(u'/', Qt::SkipEmptyParts);
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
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
    const auto recording = existingRecordingFileURL(parent);
    if (!recording || canonicalOrClean(*recording) != path) return false;
    return extractUUID(parent).has_value();
}

void AudioArchive::saveTranscript(const QString &text, const QString &folder)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    QString error;
    if (writeAtomically(folder + u'/' + transcriptFileName, text.toUtf8(), &error))
        log.info(QStringLiteral("Transcript saved: ") + QFileInfo(folder).fileName() + QStringLiteral("/transcript.txt"));
    else
        log.error(QStringLiteral("Failed to save transcript: ") + error);
}

void AudioArchive::saveRawTranscript(const QString &text, const QString &folder)
{
    static const AppLog log(QStringLiteral("AudioArchive"));
    QString error;
    if (writeAtomically(folder + u'/' + rawTranscriptFileName, text.toUtf8(), &error))
        log.info(QStringLiteral("Raw transcript saved: ") + QFileInfo(folder).fileName() +
                 QStringLiteral("/raw_transcript.txt"));
    else
        log.error(QStringLiteral("Failed to save raw transcript: ") + error);
}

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

void AudioArchive::repairZeroLengthWAVHeaderIfNeeded(const QString &url)
{
    QFile file(url);
    if (!file.open(QIODevice::ReadWrite))
        return;
    const qint64 size = file.size();
    const QByteArray head = file.read(12);
    if (size < 44 || head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        return;
    auto le32 = [](const QByteArray &b, int at) {
        return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16
               | quint32(quint8(b[at + 3])) << 24;
    };
    auto put32 = [&](qint64 at, quint32 v) {
        const char bytes[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
        file.seek(at);
        file.write(bytes, 4);
    };
    qint64 pos = 12;
    while (pos + 8 <= size) {
        file.seek(pos);
        const QByteArray chunk = file.read(8);
        if (chunk.size() < 8)
            return;
        const quint32 length = le32(chunk, 4);
        if (chunk.startsWith("data")) {
            if (length != 0 && le32(head, 4) != 0)
                return;
            const qint64 dataBytes = size - pos - 8;
            if (dataBytes <= 0)
                return;
            put32(4, quint32(std::min<qint64>(size - 8, 0xffffffffLL)));
            put32(pos + 4, quint32(std::min<qint64>(dataBytes, 0xffffffffLL)));
            return;
        }
        pos += 8 + length + (length & 1);
    }
}

} // namespace brintovale
