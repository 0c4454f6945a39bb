#include "Platform/Logging/AppLogFileWriter.h"

#include "Platform/Core/AppPaths.h"
#include "Platform/Core/DravikTestIsolation.h"
#include "Platform/Core/LaunchEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

void AppLogFileWriter::prepareLogFile()
{
    QDir().mkpath(m_directory);
    if (!QFileInfo::exists(m_file)) {
        QFile f(m_file);
        if (f.open(QIODevice::WriteOnly))
            f.close();
    }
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
    QFile f(m_file);
    if (f.open(QIODevice::WriteOnly))
        f.close();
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
