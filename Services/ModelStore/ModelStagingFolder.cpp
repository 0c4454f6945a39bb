/*
 * Makes hidden working folders whose names cannot collide, and clears away abandoned ones. An
 * object owns one folder and keeps the descriptor of the locked file inside it open for its whole
 * life, which is what marks the folder as in use. The sweep walks down from a root, tries that
 * lock in every folder with a staging name, and deletes those whose lock it can take.
 */
#include "Services/ModelStore/ModelStagingFolder.h"
#include "Platform/Logging/AppLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace brintovale {

namespace {

const AppLog &stagingLog()
{
    static const AppLog l(QStringLiteral("ModelStore"));
    return l;
}

const QString &stagingLockFileName()
{
    static const QString name = QStringLiteral(".brintovale-staging.lock");
    return name;
}

// Model folders sit a few levels below the root (models/<owner>/<name>); staging
// folders sit beside them.
constexpr int kStagingSearchDepth = 5;

// A folder without a lock is one made before its lock was taken: only an old one is stale.
constexpr qint64 kUnlockedStagingGraceSeconds = 60;

bool isHeldByALiveProcess(const QString &folder)
{
    const QByteArray lock = QFile::encodeName(QDir(folder).filePath(stagingLockFileName()));
    // flock belongs to the open file, not the process, so this second open also conflicts with a
    // lock this very process holds.
    const int fd = ::open(lock.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const QDateTime modified = QFileInfo(folder).lastModified();
        // A folder changed 20 seconds ago counts as held, one changed 60 seconds ago does not.
        return modified.isValid() && modified.secsTo(QDateTime::currentDateTime()) < kUnlockedStagingGraceSeconds;
    }
    // Any flock failure counts as held, so in doubt the folder stays. A lock won here is dropped
    // again by the close.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

void sweepStagingFolders(const QString &dir, int depth, int &removed)
{
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (ModelStagingFolder::isStagingName(entry.fileName())) {
            if (isHeldByALiveProcess(entry.filePath()))
                continue;
            if (QDir(entry.filePath()).removeRecursively()) {
                ++removed;
                stagingLog().info(QStringLiteral("Removed an interrupted download's staging folder: ") + entry.filePath());
            } else {
                stagingLog().warning(QStringLiteral("Could not remove the staging folder ") + entry.filePath());
            }
            continue;
        }
        // Starting at 5, the sweep examines folders down to five levels below the root.
        if (depth > 1)
            sweepStagingFolders(entry.filePath(), depth - 1, removed);
    }
}

} // namespace

ModelStagingFolder::ModelStagingFolder(const QString &parent, const QString &prefix)
{
    const QString path = QDir(parent).filePath(prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                               + QStringLiteral(".staging"));
    if (!QDir().mkpath(path))
        throw std::runtime_error("cannot create " + path.toStdString());
    m_path = path;
    const QByteArray lock = QFile::encodeName(QDir(path).filePath(stagingLockFileName()));
    m_lockFD = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The destructor does not run when a constructor throws, so both folder and descriptor are
    // released here.
    if (m_lockFD < 0 || ::flock(m_lockFD, LOCK_EX | LOCK_NB) != 0) {
        QDir(m_path).removeRecursively();
        if (m_lockFD >= 0)
            ::close(m_lockFD);
        throw std::runtime_error("cannot lock " + path.toStdString());
    }
}

ModelStagingFolder::~ModelStagingFolder()
{
    // QDir takes an empty path as the current directory, so a default-built object must skip the
    // removal.
    if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
    if (m_lockFD >= 0)
        ::close(m_lockFD);
}

bool ModelStagingFolder::isStagingName(const QString &name)
{
    return name.startsWith(QLatin1String(".brintovale-download-")) && name.endsWith(QLatin1String(".staging"));
}

int ModelStagingFolder::removeStale(const QString &root)
{
    int removed = 0;
    if (!root.isEmpty())
        sweepStagingFolders(root, kStagingSearchDepth, removed);
    return removed;
}

} // namespace brintovale
