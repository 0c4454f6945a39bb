#include "Platform/Logging/AppLogFileWriter.h"

#include "Platform/Core/AppPaths.h"
#include "Platform/Core/DravikTestIsolation.h"
#include "Platform/Core/LaunchEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

QString AppLogFileWriter::defaultDirectory()
{
    if (LaunchEnvironment::isUnitTestHost()) {
        QString root = DravikTestIsolation::rootURL();
        if (root.isEmpty())
            root = QDir::tempPath();
        return QDir(root).filePath(QStringLiteral("BrintovaleTests/logs"));
    }
    // Deliberately not AppPaths::applicationSupportURL(): a test root must not move
    // the log of a normal launch. The folder is the same "Brintovale" folder.
    return QDir(AppPaths::userDataRoot()).filePath(QStringLiteral("Brintovale/logs"));
}

AppLogFileWriter::AppLogFileWriter() : AppLogFileWriter(defaultDirectory()) {}

AppLogFileWriter::AppLogFileWriter(QString directory)
    : m_directory(std::move(directory)), m_file(QDir(m_directory).filePath(QStringLiteral("app.log")))
{
    prepareLogFile();
}

namespace {

// The log holds what the user dictated about: only its owner may read it,
// whatever the umask, and a file left readable by an older version is tightened.
void createPrivateFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

} // namespace

void AppLogFileWriter::prepareLogFile()
{
    QDir().mkpath(m_directory);
    ::chmod(QFile::encodeName(m_directory).constData(), 0700);
    createPrivateFile(m_file);
}

void AppLogFileWriter::rotateIfNeeded()
{
    QFileInfo info(m_file);
    if (!info.exists())
        return;
    if (info.size() < maxFileSizeBytes)
        return;
    const QString older = QDir(m_directory).filePath(QStringLiteral("app.log.1"));
    QFile::remove(older);
    QFile::rename(m_file, older);
    createPrivateFile(m_file);
}

void AppLogFileWriter::append(const QString &line)
{
    std::lock_guard lock(m_lock);
    prepareLogFile();
    rotateIfNeeded();
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    QFile f(m_file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    f.write(bytes);
    f.close();
}

} // namespace brintovale
