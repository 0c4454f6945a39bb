#pragma once
#include "Platform/Logging/AppLog.h"
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class VolumeWatcher;

// Reports every mounted removable volume (at start and again a little after each disk
// appears) and every disk that goes away. Knows nothing of bindings: deciding whether a
// volume is the bound recorder is the coordinator's work. Main thread.
class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    // recheckDelayMs: the wait after a disk appears, so its volume is mounted by then.
    explicit DeviceMonitor(std::shared_ptr<VolumeWatcher> watcher, int recheckDelayMs = 2000, QObject *parent = nullptr);
    ~DeviceMonitor() override;

    std::function<void(const QString &mountPath)> onDeviceAttached;
    std::function<void(const std::optional<QString> &mountPath)> onDeviceDetached;

    // Throws DeviceError::notFound when the watcher cannot start.
    void startMonitoring();
    void stopMonitoring();
    bool isMonitoring() const { return m_session; }
    VolumeWatcher &watcher() const { return *m_watcher; }

private:
    void checkExistingDevices();

    std::shared_ptr<VolumeWatcher> m_watcher;
    int m_recheckDelayMs;
    bool m_session = false;
    AppLog m_log{QStringLiteral("DeviceMonitor")};
};

} // namespace brintovale
