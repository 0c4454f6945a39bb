#pragma once
#include "Platform/Logging/AppLog.h"
#include "Platform/Volumes/VolumeWatcher.h"
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QObject>

class QDBusMessage;
class QTimer;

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

// Polls the kernel's mount table where no disk service answers.
class MountInfoVolumeWatcher : public QObject, public VolumeWatcher {
    Q_OBJECT
public:
    explicit MountInfoVolumeWatcher(int intervalMs = 2000, QObject *parent = nullptr);
    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_timer != nullptr; }
    QList<MountedVolume> mountedVolumes() const override;

private:
    QHash<QString, MountedVolume> snapshot() const;
    int m_intervalMs;
    QTimer *m_timer = nullptr;
    QHash<QString, MountedVolume> m_volumes;
};

} // namespace brintovale
