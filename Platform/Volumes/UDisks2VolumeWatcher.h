#pragma once
#include "Platform/Logging/AppLog.h"
#include "Platform/Volumes/VolumeWatcher.h"
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QObject>
#include <QStringList>

class QDBusMessage;
class QFileSystemWatcher;
class QSocketNotifier;

namespace brintovale {

// Volumes through the UDisks2 disk service: the object manager's added/removed signals
// and property changes (a mount is a change of Filesystem.MountPoints) make the watcher
// read the managed objects again and report the difference.
class UDisks2VolumeWatcher : public QObject, public VolumeWatcher {
    Q_OBJECT
public:
    explicit UDisks2VolumeWatcher(QDBusConnection bus, QObject *parent = nullptr);
    ~UDisks2VolumeWatcher() override;

    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_running; }
    QList<MountedVolume> mountedVolumes() const override;

    // The mounted volumes a managed-objects answer describes, by object path.
    static QHash<QString, MountedVolume> volumesFrom(const QMap<QDBusObjectPath, QMap<QString, QVariantMap>> &objects);

private Q_SLOTS:
    void onBusSignal(const QDBusMessage &message);

private:
    bool refresh();

    QDBusConnection m_bus;
    bool m_running = false;
    QHash<QString, MountedVolume> m_volumes;
    AppLog m_log{QStringLiteral("DeviceMonitor")};
};

// Removable volumes from the kernel's mount table where no disk service answers: a
// mount below a media root, or on a device the kernel marks removable. The kernel
// flags its mount table when mounts change, so changes are seen at once; any other
// table file (tests write one) is watched for changes.
class MountInfoVolumeWatcher : public QObject, public VolumeWatcher {
    Q_OBJECT
public:
    struct Options {
        QString mountInfoPath = QStringLiteral("/proc/self/mountinfo");
        QStringList mediaRoots = {QStringLiteral("/media"), QStringLiteral("/run/media")};
    };

    explicit MountInfoVolumeWatcher(QObject *parent = nullptr);
    explicit MountInfoVolumeWatcher(Options options, QObject *parent = nullptr);
    ~MountInfoVolumeWatcher() override;
    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_running; }
    QList<MountedVolume> mountedVolumes() const override;
    // Reads the table again and reports what changed.
    void rescan();

private:
    QHash<QString, MountedVolume> snapshot() const;
    bool isBelowMediaRoot(const QString &mountPath) const;

    Options m_options;
    bool m_running = false;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QFileSystemWatcher *m_fileWatcher = nullptr;
    QHash<QString, MountedVolume> m_volumes;
};

} // namespace brintovale
