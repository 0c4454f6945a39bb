#pragma once
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// One mounted file system as the platform describes it.
struct MountedVolume {
    QString mountPath;
    QString label; // empty when the file system has none
    QString uuid;  // empty when unreadable
    bool removable = false;
    bool hidden = false;
    bool operator==(const MountedVolume &) const = default;
};

// Volumes appearing and disappearing. A backend reports every disk that appears (the
// caller looks at the mounted volumes again) and every disk that goes, with its mount
// path when it had one. Callbacks run on the main thread.
class VolumeWatcher {
public:
    virtual ~VolumeWatcher();

    // False when the backend's source cannot be reached.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual QList<MountedVolume> mountedVolumes() const = 0;

    // The UUID of the volume mounted at a path, from the backend or the mount table.
    virtual std::optional<QString> uuidForMountPath(const QString &mountPath) const;

    std::function<void()> onDiskAppeared;
    std::function<void(const std::optional<QString> &mountPath)> onDiskDisappeared;

protected:
    // Reports the changes between two snapshots keyed by a backend's object name.
    void reportChanges(const QHash<QString, MountedVolume> &before, const QHash<QString, MountedVolume> &after);
};

// The kernel's mount table and /dev/disk/by-uuid: the fallback where no disk service runs.
namespace MountTable {
struct Row {
    QString mountPath;
    QString source;
    QString fileSystem;
    QString majorMinor;
};
QList<Row> parse(const QByteArray &mountinfo);
QList<Row> read();
std::optional<QString> uuidForSource(const QString &source, const QString &byUUIDFolder = QStringLiteral("/dev/disk/by-uuid"));
bool isRemovableRow(const Row &row);
} // namespace MountTable

} // namespace brintovale

namespace brintovale {

// The first backend that starts, in the order given (the disk service, then the mount
// table); its reports pass through unchanged.
class FirstAvailableVolumeWatcher : public VolumeWatcher {
public:
    explicit FirstAvailableVolumeWatcher(QList<std::shared_ptr<VolumeWatcher>> backends);
    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_active && m_active->isRunning(); }
    QList<MountedVolume> mountedVolumes() const override;
    std::optional<QString> uuidForMountPath(const QString &mountPath) const override;

private:
    QList<std::shared_ptr<VolumeWatcher>> m_backends;
    std::shared_ptr<VolumeWatcher> m_active;
};

} // namespace brintovale
