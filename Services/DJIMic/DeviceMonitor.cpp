/*
 * Forwards the volume watcher's events to the two device callbacks through the event loop, so
 * receivers do not run inside the watcher's own call. Starting installs the watcher's handlers,
 * starts it and then reports what is already mounted; stopping clears the session flag, which the
 * handlers test.
 */
#include "Services/DJIMic/DeviceMonitor.h"
#include "Platform/Volumes/VolumeWatcher.h"
#include "Errors/DeviceError.h"
#include <QPointer>
#include <QTimer>

namespace brintovale {

DeviceMonitor::DeviceMonitor(std::shared_ptr<VolumeWatcher> watcher, int recheckDelayMs, QObject *parent)
    : QObject(parent), m_watcher(std::move(watcher)), m_recheckDelayMs(recheckDelayMs)
{
}

DeviceMonitor::~DeviceMonitor()
{
    // The watcher is shared and may outlive this object, so its handlers are removed here.
    if (m_watcher) {
        m_watcher->onDiskAppeared = nullptr;
        m_watcher->onDiskDisappeared = nullptr;
    }
}

void DeviceMonitor::startMonitoring()
{
    m_log.info(QStringLiteral("Starting device monitoring"));
    if (m_session)
        return;
    QPointer<DeviceMonitor> self(this);
    m_watcher->onDiskAppeared = [self] {
        if (!self || !self->m_session)
            return;
        // The timer is dropped if the monitor is destroyed, and checkExistingDevices tests the
        // session again in case monitoring stopped during the wait.
        QTimer::singleShot(self->m_recheckDelayMs, self, [self] {
            if (self)
                self->checkExistingDevices();
        });
    };
    m_watcher->onDiskDisappeared = [self](const std::optional<QString> &path) {
        if (!self || !self->m_session)
            return;
        QTimer::singleShot(0, self, [self, path] {
            if (self && self->onDeviceDetached)
                self->onDeviceDetached(path);
        });
    };
    if (!m_watcher->start())
        throw DeviceError::notFound();
    // The flag must be set before the check, which returns at once without a session.
    m_session = true;
    checkExistingDevices();
}

void DeviceMonitor::stopMonitoring()
{
    if (m_session)
        m_watcher->stop();
    m_session = false;
    m_log.info(QStringLiteral("Device monitoring stopped"));
}

void DeviceMonitor::checkExistingDevices()
{
    if (!m_session)
        return;
    QPointer<DeviceMonitor> self(this);
    // Each check reports all visible removable volumes, not just the new one, so receivers must
    // cope with repeated paths.
    for (const auto &volume : m_watcher->mountedVolumes()) {
        if (!volume.removable || volume.hidden)
            continue;
        m_log.info(QStringLiteral("Mounted removable volume detected at ") + volume.mountPath);
        const QString path = volume.mountPath;
        QTimer::singleShot(0, this, [self, path] {
            if (self && self->onDeviceAttached)
                self->onDeviceAttached(path);
        });
    }
}

} // namespace brintovale
