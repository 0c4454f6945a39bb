/*
 * Compares snapshots of volumes to report what came and went, and answers mount questions from the
 * kernel's table. There, parse turns mountinfo text into rows, and a row's source device leads
 * through the by-uuid links to a UUID. The last class tries its backends in order; the one that
 * starts becomes the active one and answers until stop lets it go. With none active, the UUID
 * lookup still works, straight from the mount table.
 */
#include "Platform/Volumes/VolumeWatcher.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace brintovale {

VolumeWatcher::~VolumeWatcher() = default;

// Both paths are cleaned before comparing, so "/media/x/" finds "/media/x". A backend volume
// without a UUID does not end the search: the mount table is asked next, and the first row at that
// path decides.
std::optional<QString> VolumeWatcher::uuidForMountPath(const QString &mountPath) const
{
    const QString wanted = QDir::cleanPath(mountPath);
    for (const auto &v : mountedVolumes())
        if (QDir::cleanPath(v.mountPath) == wanted && !v.uuid.isEmpty())
            return v.uuid;
    for (const auto &row : MountTable::read())
        if (QDir::cleanPath(row.mountPath) == wanted)
            return MountTable::uuidForSource(row.source);
    return std::nullopt;
}

void VolumeWatcher::reportChanges(const QHash<QString, MountedVolume> &before,
                                  const QHash<QString, MountedVolume> &after)
{
    // A new key counts as appeared even before it has a mount path; a known key counts when its
    // path changed to a non-empty one.
    bool appeared = false;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        const auto old = before.constFind(it.key());
        if (old == before.constEnd() || old->mountPath != it->mountPath)
            appeared = appeared || old == before.constEnd() || !it->mountPath.isEmpty();
    }
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        const auto now = after.constFind(it.key());
        const bool gone = now == after.constEnd();
        // A volume moved from /media/a to /media/b is reported as gone from /media/a and also sets
        // appeared above. One that had no path and gains one is not gone.
        const bool unmounted = !gone && !it->mountPath.isEmpty() && now->mountPath != it->mountPath;
        if ((gone || unmounted) && onDiskDisappeared)
            onDiskDisappeared(it->mountPath.isEmpty() ? std::nullopt : std::optional<QString>(it->mountPath));
    }
    // One call covers however many appeared, and it comes after the disappearances, so the caller
    // looks again once the old paths are dropped.
    if (appeared && onDiskAppeared)
        onDiskAppeared();
}

namespace MountTable {

namespace {
// Mount paths escape blanks, tabs, newlines and backslashes as three octal digits.
QString unescape(const QByteArray &field)
{
    // Bytes are collected first and decoded at the end, because a UTF-8 character may span several
    // of them.
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        // "My\040Disk" gives octal 040, which is 32, a blank. A backslash without three octal
        // digits after it is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}
} // namespace

QList<Row> parse(const QByteArray &mountinfo)
{
    QList<Row> rows;
    for (const QByteArray &line : mountinfo.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        const int dash = int(f.indexOf("-"));
        // In "36 35 8:1 / /media/usb rw shared:1 - ext4 /dev/sdb1 rw" the dash is field 7. The
        // number of optional fields before it varies, so type and source are counted from the
        // dash; with no optional field it is at 6. The empty piece after the last newline is
        // skipped here too.
        if (f.size() < 10 || dash < 6 || dash + 2 >= f.size())
            continue;
        rows.append({unescape(f[4]), unescape(f[dash + 2]), QString::fromUtf8(f[dash + 1]), QString::fromUtf8(f[2])});
    }
    return rows;
}

QList<Row> read()
{
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return parse(f.readAll());
}

std::optional<QString> uuidForSource(const QString &source, const QString &byUUIDFolder)
{
    if (!source.startsWith(QLatin1Char('/')))
        return std::nullopt;
    // Resolves links such as those of /dev/mapper to the real node, the form the by-uuid links
    // resolve to as well. Empty when the path does not exist.
    const QString device = QFileInfo(source).canonicalFilePath();
    if (device.isEmpty())
        return std::nullopt;
    const QDir dir(byUUIDFolder);
    // The links lead to block devices, which QDir lists only with the System filter. The link's
    // own name is the UUID.
    for (const QFileInfo &link : dir.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (link.canonicalFilePath() == device)
            return link.fileName();
    return std::nullopt;
}

bool isRemovableRow(const Row &row)
{
    if (row.mountPath.startsWith(QLatin1String("/media/")) || row.mountPath.startsWith(QLatin1String("/run/media/")))
        return true;
    QFile flag(QStringLiteral("/sys/dev/block/%1/removable").arg(row.majorMinor));
    if (!flag.open(QIODevice::ReadOnly)) {
        // A partition has the flag on its parent disk.
        flag.setFileName(QStringLiteral("/sys/dev/block/%1/../removable").arg(row.majorMinor));
        if (!flag.open(QIODevice::ReadOnly))
            return false;
    }
    return flag.readAll().trimmed() == "1";
}

} // namespace MountTable

} // namespace brintovale

namespace brintovale {

FirstAvailableVolumeWatcher::FirstAvailableVolumeWatcher(QList<std::shared_ptr<VolumeWatcher>> backends)
    : m_backends(std::move(backends)) {}

bool FirstAvailableVolumeWatcher::start()
{
    if (isRunning())
        return true;
    // The callbacks are set before start, so a report made during start gets through. They look up
    // this object's own callbacks when called, so those may be set or changed later.
    for (const auto &backend : m_backends) {
        backend->onDiskAppeared = [this] {
            if (onDiskAppeared)
                onDiskAppeared();
        };
        backend->onDiskDisappeared = [this](const std::optional<QString> &path) {
            if (onDiskDisappeared)
                onDiskDisappeared(path);
        };
        if (backend->start()) {
            m_active = backend;
            return true;
        }
    }
    return false;
}

void FirstAvailableVolumeWatcher::stop()
{
    if (m_active)
        m_active->stop();
    m_active.reset();
}

QList<MountedVolume> FirstAvailableVolumeWatcher::mountedVolumes() const
{
    return m_active ? m_active->mountedVolumes() : QList<MountedVolume>{};
}

std::optional<QString> FirstAvailableVolumeWatcher::uuidForMountPath(const QString &mountPath) const
{
    // The qualified call runs the base version, whose volume list is empty here, so the mount
    // table answers.
    return m_active ? m_active->uuidForMountPath(mountPath) : VolumeWatcher::uuidForMountPath(mountPath);
}

} // namespace brintovale
