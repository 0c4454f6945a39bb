/*
 * Fills PostMeetingFiles with plain Linux file access: reading a bounded file whole, hashing one
 * of any size, and asking libsndfile for an audio file's length and rate. read and digest both go
 * through openPlain, which checks the path, opens it and then judges the opened descriptor itself.
 * An OpenFile in the caller owns that descriptor, so it is closed on return and on a throw alike.
 */
#include "Services/NoteTaker/PostMeeting/PostMeetingFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

namespace {

// The file lies below root and no component from root down is a symbolic link.
void requireContained(const QString &file, const QString &root)
{
    const QString base = QDir::cleanPath(root);
    const QString path = QDir::cleanPath(file);
    // The added slash keeps a sibling out: with root /v/meet, the file /v/meeting/a.wav does not
    // start with /v/meet/.
    if (!path.startsWith(base + u'/'))
        throw PostMeetingFileError(QStringLiteral("%1 lies outside %2").arg(path, base), true);
    QString walk = base;
    const QStringList parts = path.mid(base.size() + 1).split(u'/', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            throw PostMeetingFileError(QStringLiteral("%1 climbs out of its folder").arg(path), true);
        walk += u'/' + part;
        struct stat st {};
        // root itself is not tested, only what follows it. A component that does not exist passes
        // here, and the open that follows reports it.
        if (::lstat(QFile::encodeName(walk).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            throw PostMeetingFileError(QStringLiteral("%1 goes through a symbolic link").arg(path), true);
    }
}

struct OpenFile {
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int openPlain(const QString &file, const QString &root, qint64 limit, OpenFile &holder, qint64 *size)
{
    requireContained(file, root);
    // O_NOFOLLOW covers just the last component; the walk above covers the folders. O_NONBLOCK
    // keeps the open of a FIFO from waiting for a writer, so the fstat below can turn it down.
    holder.fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (holder.fd < 0)
        throw PostMeetingFileError(QStringLiteral("%1: %2").arg(file, QString::fromLocal8Bit(std::strerror(errno))),
                                   false);
    struct stat st {};
    if (::fstat(holder.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        throw PostMeetingFileError(QStringLiteral("%1 is not a plain file").arg(file), true);
    // A negative limit means no limit, which is how digest calls this.
    if (limit >= 0 && st.st_size > limit)
        throw PostMeetingFileError(QStringLiteral("%1 is larger than %2 bytes").arg(file).arg(limit), true);
    *size = st.st_size;
    return holder.fd;
}

} // namespace

PostMeetingFiles PostMeetingFiles::posix()
{
    PostMeetingFiles files;
    files.read = [](const QString &file, const QString &root, qint64 limit) {
        OpenFile holder;
        qint64 size = 0;
        const int fd = openPlain(file, root, limit, holder, &size);
        QByteArray bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw PostMeetingFileError(QStringLiteral("%1: read failed").arg(file), false);
            if (n == 0)
                break;
            bytes.append(buffer, n);
            // The size seen at open is outdated once another process appends, so the total is
            // checked again after each chunk.
            if (bytes.size() > limit)
                throw PostMeetingFileError(QStringLiteral("%1 grew past its limit").arg(file), true);
        }
        return bytes;
    };
    files.digest = [](const QString &file, const QString &root, const std::function<bool()> &cancelled) {
        OpenFile holder;
        qint64 size = 0;
        const int fd = openPlain(file, root, -1, holder, &size);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            // Asked before each read, the first included; an empty function means the hash runs to
            // its end.
            if (cancelled && cancelled())
                throw PostMeetingFileError(QStringLiteral("cancelled"), false);
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw PostMeetingFileError(QStringLiteral("%1: read failed").arg(file), false);
            if (n == 0)
                break;
            hash.addData(QByteArrayView(buffer.data(), n));
        }
        return QString::fromLatin1(hash.result().toHex());
    };
    files.audioInfo = [](const QString &file) {
        SF_INFO info{};
        // libsndfile wants the format field zero before a read open, hence the zeroed info. With
        // no handle, sf_strerror(nullptr) gives the error of the failed open.
        SNDFILE *handle = sf_open(QFile::encodeName(file).constData(), SFM_READ, &info);
        if (!handle)
            throw PostMeetingFileError(QStringLiteral("%1: %2").arg(file, QString::fromUtf8(sf_strerror(nullptr))), false);
        sf_close(handle);
        return std::make_pair(qint64(info.frames), double(info.samplerate));
    };
    return files;
}

} // namespace brintovale
