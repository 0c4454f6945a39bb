/*
 * Two watchers hold a keyed set of volumes and pass the old and new sets to reportChanges after a
 * change. One lists the objects of UDisks2 over D-Bus, the other reads a mount table. In both, an
 * event is just a trigger: its content is ignored and the whole source is read again. Events count
 * between a successful start() and stop(), and both calls may be repeated. The sets are keyed
 * differently, by object path for UDisks2 and by mount path for the table.
 */
#include "Platform/Volumes/UDisks2VolumeWatcher.h"
#include "Platform/Volumes/UDisks2Types.h"
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace brintovale {

void udisks2::registerTypes()
{
    // The static's initializer runs once per process, even when several watchers are constructed.
    static const bool done = [] {
        qDBusRegisterMetaType<InterfaceProperties>();
        qDBusRegisterMetaType<ManagedObjects>();
        // The type of Filesystem.MountPoints, an array of byte arrays, which volumesFrom() casts
        // to.
        qDBusRegisterMetaType<QList<QByteArray>>();
        qRegisterMetaType<QDBusObjectPath>("QDBusObjectPath");
        qRegisterMetaType<InterfaceProperties>("brintovale::udisks2::InterfaceProperties");
        return true;
    }();
    (void)done;
}

UDisks2VolumeWatcher::UDisks2VolumeWatcher(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus))
{
    udisks2::registerTypes();
}

UDisks2VolumeWatcher::~UDisks2VolumeWatcher()
{
    stop();
}

bool UDisks2VolumeWatcher::start()
{
    if (m_running)
        return true;
    // This asks whether the name has an owner right now; it does not start the service.
    if (!m_bus.isConnected() || !m_bus.interface() || !m_bus.interface()->isServiceRegistered(udisks2::service))
        return false;
    const auto slot = SLOT(onBusSignal(QDBusMessage));
    // The signals are connected before the first listing, so a volume that appears between the two
    // steps is not missed.
    m_bus.connect(udisks2::service, udisks2::managerPath, udisks2::objectManager, QStringLiteral("InterfacesAdded"), this, slot);
    m_bus.connect(udisks2::service, udisks2::managerPath, udisks2::objectManager, QStringLiteral("InterfacesRemoved"), this, slot);
    // The empty path matches the signal from whichever object of the service sends it, as block
    // devices come and go.
    m_bus.connect(udisks2::service, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                  QStringLiteral("PropertiesChanged"), this, slot);
    // Set before refresh() because stop() returns early when not running, and a failed listing
    // must still disconnect the signals.
    m_running = true;
    if (!refresh()) {
        stop();
        return false;
    }
    return true;
}

void UDisks2VolumeWatcher::stop()
{
    if (!m_running)
        return;
    const auto slot = SLOT(onBusSignal(QDBusMessage));
    m_bus.disconnect(udisks2::service, udisks2::managerPath, udisks2::objectManager, QStringLiteral("InterfacesAdded"), this, slot);
    m_bus.disconnect(udisks2::service, udisks2::managerPath, udisks2::objectManager, QStringLiteral("InterfacesRemoved"), this, slot);
    m_bus.disconnect(udisks2::service, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                     QStringLiteral("PropertiesChanged"), this, slot);
    m_running = false;
}

QList<MountedVolume> UDisks2VolumeWatcher::mountedVolumes() const
{
    QList<MountedVolume> out;
    // m_volumes also holds file systems that are not mounted; they have an empty path and are left
    // out here.
    for (const auto &v : m_volumes)
        if (!v.mountPath.isEmpty())
            out.append(v);
    // A QHash has no stable order, so the list is sorted for the caller.
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.mountPath < b.mountPath; });
    return out;
}

QHash<QString, MountedVolume> UDisks2VolumeWatcher::volumesFrom(const udisks2::ManagedObjects &objects)
{
    QHash<QString, MountedVolume> out;
    for (auto it = objects.constBegin(); it != objects.constEnd(); ++it) {
        const auto &interfaces = it.value();
        // A disk that merely carries a partition table has the block interface but no file system,
        // and is passed over.
        if (!interfaces.contains(udisks2::blockInterface) || !interfaces.contains(udisks2::filesystemInterface))
            continue;
        const QVariantMap block = interfaces.value(udisks2::blockInterface);
        const QVariantMap fs = interfaces.value(udisks2::filesystemInterface);
        MountedVolume v;
        const auto points = qdbus_cast<QList<QByteArray>>(fs.value(QStringLiteral("MountPoints")));
        if (!points.isEmpty()) {
            QByteArray first = points.first();
            // UDisks2 ends the path's bytes with a NUL. Left in, it would become part of the
            // QString and the path would match no other spelling of itself.
            while (first.endsWith('\0'))
                first.chop(1);
            v.mountPath = QString::fromUtf8(first);
        }
        v.uuid = block.value(QStringLiteral("IdUUID")).toString();
        v.label = block.value(QStringLiteral("IdLabel")).toString();
        v.hidden = block.value(QStringLiteral("HintIgnore")).toBool();
        // A missing HintSystem counts as true, so a device without the hint is removable only if
        // its drive says so below.
        bool removable = !block.value(QStringLiteral("HintSystem"), true).toBool();
        const auto drivePath = qdbus_cast<QDBusObjectPath>(block.value(QStringLiteral("Drive")));
        const auto drive = objects.constFind(drivePath);
        // A block device without a drive names "/" here, which finds no entry; the hint alone then
        // decides.
        if (drive != objects.constEnd()) {
            const QVariantMap d = drive->value(udisks2::driveInterface);
            removable = removable || d.value(QStringLiteral("Removable")).toBool()
                || d.value(QStringLiteral("MediaRemovable")).toBool() || d.value(QStringLiteral("Ejectable")).toBool();
        }
        v.removable = removable;
        // Unmounted file systems are stored too, so a later mount shows up as a changed path under
        // the same key.
        out.insert(it.key().path(), v);
    }
    return out;
}

bool UDisks2VolumeWatcher::refresh()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(udisks2::service, udisks2::managerPath,
                                                             udisks2::objectManager, QStringLiteral("GetManagedObjects"));
    // Blocks the calling thread for up to 5 s. On failure m_volumes keeps the last good set and
    // nothing is reported.
    const QDBusReply<udisks2::ManagedObjects> reply = m_bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid()) {
        m_log.error(QStringLiteral("UDisks2 did not list its objects: ") + reply.error().message());
        return false;
    }
    const auto before = m_volumes;
    // The member is replaced before the report, so mountedVolumes() already gives the new set to
    // code called from it.
    m_volumes = volumesFrom(reply.value());
    reportChanges(before, m_volumes);
    return true;
}

void UDisks2VolumeWatcher::onBusSignal(const QDBusMessage &)
{
    if (m_running)
        refresh();
}

MountInfoVolumeWatcher::MountInfoVolumeWatcher(QObject *parent) : MountInfoVolumeWatcher(Options{}, parent) {}

MountInfoVolumeWatcher::MountInfoVolumeWatcher(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    // "/media/" becomes "/media"; isBelowMediaRoot() adds its own slash and would otherwise look
    // for two.
    for (QString &root : m_options.mediaRoots)
        root = QDir::cleanPath(root);
}

MountInfoVolumeWatcher::~MountInfoVolumeWatcher() { stop(); }

bool MountInfoVolumeWatcher::isBelowMediaRoot(const QString &mountPath) const
{
    // The added slash keeps out the root itself and its namesakes: "/media/usb" matches, "/media"
    // and "/media2" do not.
    for (const QString &root : m_options.mediaRoots)
        if (mountPath.startsWith(root + QLatin1Char('/')))
            return true;
    return false;
}

QHash<QString, MountedVolume> MountInfoVolumeWatcher::snapshot() const
{
    QHash<QString, MountedVolume> out;
    QFile table(m_options.mountInfoPath);
    if (!table.open(QIODevice::ReadOnly))
        return m_volumes; // unreadable for a moment: nothing changed
    for (const auto &row : MountTable::parse(table.readAll())) {
        if (!isBelowMediaRoot(row.mountPath) && !MountTable::isRemovableRow(row))
            continue;
        MountedVolume v;
        v.mountPath = row.mountPath;
        v.label = QFileInfo(row.mountPath).fileName();
        v.uuid = MountTable::uuidForSource(row.source).value_or(QString());
        v.removable = true;
        // When mounts are stacked on one path, the later row replaces the earlier one.
        out.insert(row.mountPath, v);
    }
    return out;
}

bool MountInfoVolumeWatcher::start()
{
    if (m_running)
        return true;
    const QString &path = m_options.mountInfoPath;
    // File watching through inotify does not see the kernel's changes to files under /proc, so
    // those need the notifier instead.
    if (path.startsWith(QLatin1String("/proc/"))) {
        // The kernel marks the table's descriptor (an exceptional condition) at each change.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        // The descriptor serves for notification alone; snapshot() opens the table afresh for its
        // reading.
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Exception, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &MountInfoVolumeWatcher::rescan);
    } else {
        if (!QFileInfo::exists(path))
            return false;
        m_fileWatcher = new QFileSystemWatcher(QStringList{path}, this);
        connect(m_fileWatcher, &QFileSystemWatcher::fileChanged, this, [this, path] {
            // A rename over the file drops the watch: take it up again.
            if (!m_fileWatcher->files().contains(path) && QFileInfo::exists(path))
                m_fileWatcher->addPath(path);
            rescan();
        });
    }
    m_running = true;
    // The first table is a silent baseline: volumes already mounted are available from
    // mountedVolumes() but do not go through reportChanges, unlike in
    // UDisks2VolumeWatcher::start().
    m_volumes = snapshot();
    return true;
}

void MountInfoVolumeWatcher::stop()
{
    m_running = false;
    // The notifier goes before its descriptor is closed; otherwise it would watch a number the
    // system may hand out again.
    delete m_notifier;
    m_notifier = nullptr;
    delete m_fileWatcher;
    m_fileWatcher = nullptr;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void MountInfoVolumeWatcher::rescan()
{
    if (!m_running)
        return;
    const auto before = m_volumes;
    m_volumes = snapshot();
    reportChanges(before, m_volumes);
}

QList<MountedVolume> MountInfoVolumeWatcher::mountedVolumes() const { return m_volumes.values(); }

} // namespace brintovale
