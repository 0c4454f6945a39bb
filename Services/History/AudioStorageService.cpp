#include "Services/History/AudioStorageService.h"
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <sys/stat.h>

namespace brintovale {

namespace {

bool writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(bytes);
    return f.commit();
}

bool lstatRegular(const QString &path, struct stat *st)
{
    return ::lstat(QFile::encodeName(path).constData(), st) == 0 && S_ISREG(st->st_mode);
}

} // namespace

bool AudioStorageService::isAudioFileExtension(const QString &suffix)
{
    static const QSet<QString> extensions{
        QStringLiteral("aac"), QStringLiteral("aif"), QStringLiteral("aiff"), QStringLiteral("audio"),
        QStringLiteral("caf"), QStringLiteral("flac"), QStringLiteral("m4a"), QStringLiteral("m4v"),
        QStringLiteral("mov"), QStringLiteral("mp3"), QStringLiteral("mp4"), QStringLiteral("ogg"),
        QStringLiteral("opus"), QStringLiteral("wav"), QStringLiteral("webm"), QStringLiteral("wma")};
    return extensions.contains(suffix.toLower());
}

quint64 AudioStorageService::regularFileSize(const QString &path)
{
    struct stat st{};
    return lstatRegular(path, &st) ? quint64(st.st_size) : 0;
}

bool AudioStorageService::filesAreIdentical(const QString &a, const QString &b)
{
    if (regularFileSize(a) != regularFileSize(b))
        return false;
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 kChunk = 1 << 20;
    for (;;) {
        const QByteArray ca = fa.read(kChunk);
        const QByteArray cb = fb.read(kChunk);
        if (ca != cb)
            return false;
        if (ca.isEmpty())
            return !(fa.error() != QFile::NoError || fb.error() != QFile::NoError);
    }
}

AudioImportDestination AudioStorageService::importDestination(const QString &source, const QString &directory)
{
    const quint64 size = regularFileSize(source);
    QStringList candidates;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        candidates.append(it.next());
    std::sort(candidates.begin(), candidates.end());
    for (const QString &c : candidates) {
        if (regularFileSize(c) == size && filesAreIdentical(source, c))
            return {QFileInfo(c).canonicalFilePath(), false};
    }
    const QFileInfo info(source);
    const QString name = info.fileName();
    const QString suffix = info.suffix();
    const QString stem = suffix.isEmpty() ? name : name.left(name.size() - suffix.size() - 1);
    QString candidate = QDir(directory).filePath(name);
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = QDir(directory).filePath(stem + QLatin1Char('-') + QString::number(n)
                                             + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
    const QString canonicalDir = QFileInfo(directory).canonicalFilePath();
    return {QDir(canonicalDir.isEmpty() ? directory : canonicalDir).filePath(QFileInfo(candidate).fileName()), true};
}

std::optional<QString> AudioStorageService::managedDirectChildFileURL(const QString &path, const QString &directory)
{
    const QString root = QFileInfo(directory).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;
    const QFileInfo info(QDir::cleanPath(path));
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty()) {
        // Nothing exists there (or a dangling link): resolve the parent instead.
        if (info.isSymLink())
            return std::nullopt;
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (parent.isEmpty())
            return std::nullopt;
        resolved = QDir(parent).filePath(info.fileName());
    }
    if (QFileInfo(resolved).absolutePath() != root)
        return std::nullopt;
    struct stat st{};
    if (::lstat(QFile::encodeName(resolved).constData(), &st) != 0)
        return errno == ENOENT ? std::optional<QString>(resolved) : std::nullopt;
    return S_ISREG(st.st_mode) ? std::optional<QString>(resolved) : std::nullopt;
}

std::optional<CompletedFileTranscriptionArchive>
AudioStorageService::archiveCompletedFileTranscription(const QString &sourceURL,
                                                       const std::optional<QString> &transcriptURL,
                                                       const QString &root, const QDateTime &now, const QUuid &id,
                                                       bool preserveAudio)
{
    struct stat st{};
    const QFileInfo source(sourceURL);
    if (!lstatRegular(sourceURL, &st) || !isAudioFileExtension(source.suffix()))
        return std::nullopt;
    const QDateTime local = now.toLocalTime();
    const QString folder = QDir(root).filePath(local.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('/')
                                               + local.toString(QStringLiteral("HH-mm-ss")) + QLatin1Char('_')
                                               + id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral("_file"));
    const QString destination = QDir(folder).filePath(QStringLiteral("recording.") + source.suffix());
    auto failure = [&]() -> std::optional<CompletedFileTranscriptionArchive> {
        if (!QFileInfo::exists(destination))
            QDir(folder).removeRecursively();
        return std::nullopt;
    };
    if (!QDir().mkpath(folder))
        return failure();
    if (!preserveAudio)
        writeAtomically(QDir(folder).filePath(QStringLiteral(".recovery-buffer")), "v1");
    if (!QFile::rename(sourceURL, destination) && !QFile::copy(sourceURL, destination))
        return failure();
    {
        QFile f(destination);
        if (f.open(QIODevice::ReadWrite))
            f.setFileTime(now, QFileDevice::FileModificationTime);
    }
    if (transcriptURL) {
        QFile t(*transcriptURL);
        if (t.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = t.readAll();
            const QString text = QString::fromUtf8(bytes);
            if (text.toUtf8() == bytes)
                writeAtomically(QDir(folder).filePath(QStringLiteral("transcript.txt")), bytes);
        }
    }
    const QString marker = QStringLiteral("source_filename=") + source.fileName() + QStringLiteral("\ntranscript_path=")
        + transcriptURL.value_or(QString());
    writeAtomically(QDir(folder).filePath(QStringLiteral("completed_file_transcription.txt")), marker.toUtf8());
    return CompletedFileTranscriptionArchive{destination, folder};
}

} // namespace brintovale
