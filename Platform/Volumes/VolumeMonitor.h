#pragma once
#include <QObject>
#include <QHash>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QSocketNotifier;

namespace brintovale {

// Watches removable volumes: a volume mounted below one of the media roots is
// reported as attached (its mount point), one that goes away as detached.
// Volumes already mounted when monitoring starts are reported as attached.
// Main thread.
class VolumeMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~VolumeMonitor() override;
    // An error text when monitoring cannot start.
    virtual std::optional<QString> startMonitoring() = 0;
    virtual void stopMonitoring() = 0;

    std::function<void(const QString &mountPoint)> onDeviceAttached;
    std::function<void(const std::optional<QString> &mountPoint)> onDeviceDetached;

    // The kernel's mount table of this process, over the places where desktops
    // mount removable media ("/media", "/run/media").
    static std::unique_ptr<VolumeMonitor> system();
};

// Reads a mount table in the kernel's mountinfo format. The kernel marks the
// table's file when mounts change (an exceptional condition on its descriptor);
// any other file is watched for changes, which is how tests drive it.
class MountTableVolumeMonitor final : public VolumeMonitor {
    Q_OBJECT
public:
    MountTableVolumeMonitor(QString mountInfoPath, QStringList mediaRoots, QObject *parent = nullptr);
    ~MountTableVolumeMonitor() override;
    std::optional<QString> startMonitoring() override;
    void stopMonitoring() override;
    // Reads the table again and reports what changed.
    void rescan();

    // Mount points of a mountinfo text (octal escapes decoded), in table order.
    static QStringList mountPoints(const QByteArray &mountInfo);
    const QStringList &mounted() const { return m_mounted; }

private:
    bool isBelowMediaRoot(const QString &mountPoint) const;

    QString m_path;
    QStringList m_roots;
    QStringList m_mounted;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QFileSystemWatcher *m_watcher = nullptr;
};

// Reports only what a test tells it to.
class FakeVolumeMonitor final : public VolumeMonitor {
    Q_OBJECT
public:
    std::optional<QString> startError;
    bool started = false;
    std::optional<QString> startMonitoring() override
    {
        started = !startError;
        return startError;
    }
    void stopMonitoring() override { started = false; }
    void attach(const QString &mountPoint)
    {
        if (onDeviceAttached) onDeviceAttached(mountPoint);
    }
    void detach(const std::optional<QString> &mountPoint)
    {
        if (onDeviceDetached) onDeviceDetached(mountPoint);
    }
};

} // namespace brintovale
