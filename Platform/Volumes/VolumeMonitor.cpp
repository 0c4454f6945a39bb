/*
 * Watches a mount table and calls back with the mount points that appear or vanish below the media
 * roots. Starting sets up a notifier for a /proc table or a file watcher for another file, and
 * both lead to rescan(). That reads the whole table, compares it with m_mounted and calls the
 * detach and attach callbacks directly.
 */
#include "Platform/Volumes/VolumeMonitor.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brintovale {

VolumeMonitor::~VolumeMonitor() = default;

std::unique_ptr<VolumeMonitor> VolumeMonitor::system()
{
    return std::make_unique<MountTableVolumeMonitor>(QStringLiteral("/proc/self/mountinfo"),
                                                     QStringList{QStringLiteral("/media"), QStringLiteral("/run/media")});
}

MountTableVolumeMonitor::MountTableVolumeMonitor(QString mountInfoPath, QStringList mediaRoots, QObject *parent)
    : VolumeMonitor(parent), m_path(std::move(mountInfoPath))
{
    for (const QString &root : mediaRoots)
        m_roots << QDir::cleanPath(root);
}

MountTableVolumeMonitor::~MountTableVolumeMonitor() { stopMonitoring(); }

QStringList MountTableVolumeMonitor::mountPoints(const QByteArray &mountInfo)
{
    // Fields: id parent major:minor root mountpoint options ... ; spaces and
    // other special characters of a path are written as \ooo.
    QStringList points;
    for (const QByteArray &line : mountInfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // This also skips the empty piece that split() leaves after the last newline.
        if (fields.size() < 5)
            continue;
        const QByteArray &raw = fields.at(4);
        QByteArray decoded;
        decoded.reserve(raw.size());
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // For "My\040Disk" the digits 040 are octal for 32, a space. Adding 3 here and 1 in
            // the loop header steps over all four characters. A backslash without three octal
            // digits is copied as it stands.
            if (raw.at(i) == '\\' && i + 3 < raw.size()) {
                bool ok = false;
                const int value = raw.mid(i + 1, 3).toInt(&ok, 8);
                if (ok) {
                    decoded.append(char(value));
                    i += 3;
                    continue;
                }
            }
            decoded.append(raw.at(i));
        }
        // Converted after all bytes are decoded, since one UTF-8 character may be spread over
        // several escapes.
        points << QString::fromUtf8(decoded);
    }
    return points;
}

bool MountTableVolumeMonitor::isBelowMediaRoot(const QString &mountPoint) const
{
    for (const QString &root : m_roots)
        if (mountPoint.startsWith(root + QLatin1Char('/')))
            return true;
    return false;
}

std::optional<QString> MountTableVolumeMonitor::startMonitoring()
{
    // An empty result means success, so starting twice is harmless; a string is the reason for a
    // failure.
    if (m_fd >= 0 || m_watcher)
        return std::nullopt;
    if (m_path.startsWith(QLatin1String("/proc/"))) {
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return QStringLiteral("%1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Exception, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { rescan(); });
    } else {
        if (!QFile::exists(m_path))
            return QStringLiteral("%1: no such file").arg(m_path);
        m_watcher = new QFileSystemWatcher(QStringList{m_path}, this);
        connect(m_watcher, &QFileSystemWatcher::fileChanged, this, [this] {
            // An editor's rename drops the watch: take it up again.
            if (!m_watcher->files().contains(m_path) && QFile::exists(m_path))
                m_watcher->addPath(m_path);
            rescan();
        });
    }
    // On a first start m_mounted is empty, so volumes already mounted are announced from inside
    // this call. The callbacks must be set beforehand to hear of them.
    rescan();
    return std::nullopt;
}

void MountTableVolumeMonitor::stopMonitoring()
{
    // The notifier must be gone before its descriptor is closed. m_mounted stays, so a restart
    // announces just the differences.
    delete m_notifier;
    m_notifier = nullptr;
    delete m_watcher;
    m_watcher = nullptr;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void MountTableVolumeMonitor::rescan()
{
    QFile file(m_path);
    // An unreadable table keeps the known mounts instead of reporting them as detached.
    if (!file.open(QIODevice::ReadOnly))
        return;
    QStringList now;
    for (const QString &point : mountPoints(file.readAll()))
        if (isBelowMediaRoot(point) && !now.contains(point))
            now << point;
    // The new list is stored before the callbacks run, so a rescan() made from one of them
    // compares with current data. Detached paths are told before attached ones.
    const QStringList before = std::exchange(m_mounted, now);
    for (const QString &point : before)
        if (!now.contains(point) && onDeviceDetached)
            onDeviceDetached(point);
    for (const QString &point : now)
        if (!before.contains(point) && onDeviceAttached)
            onDeviceAttached(point);
}

} // namespace brintovale
