#include "Services/FileJobs/AtomicFile.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

namespace {

[[noreturn]] void fail(const char *step, const QString &path)
{
    throw std::runtime_error(std::string(step) + " " + path.toStdString() + ": " + std::strerror(errno));
}

} // namespace

void AtomicFile::removeStaleTemporaries(const QString &path)
{
    const QFileInfo target(path);
    // The names mkstemp makes from the template in write().
    const QString prefix = target.fileName() + QStringLiteral(".tmp-");
    const QDir folder = target.absoluteDir();
    for (const QString &name : folder.entryList({prefix + QStringLiteral("??????")}, QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(folder.filePath(name));
}

void AtomicFile::write(const QString &path, const QByteArray &bytes, mode_t mode)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray tmpl = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        fail("cannot create a temporary file for", path);
    auto cleanup = [&] {
        ::close(fd);
        ::unlink(tmpl.constData());
    };
    if (::fchmod(fd, mode) != 0) {
        const int saved = errno;
        cleanup();
        errno = saved;
        fail("cannot set the mode of", path);
    }
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            cleanup();
            errno = saved;
            fail("cannot write", path);
        }
        written += n;
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        cleanup();
        errno = saved;
        fail("cannot flush", path);
    }
    ::close(fd);
    if (::rename(tmpl.constData(), target.constData()) != 0) {
        const int saved = errno;
        ::unlink(tmpl.constData());
        errno = saved;
        fail("cannot replace", path);
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace brintovale
