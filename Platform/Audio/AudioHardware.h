#pragma once
#include <QList>
#include <QString>
#include <functional>

namespace brintovale {

struct AudioHardwareDevice {
    QString uid;
    QString name;
    int inputChannels = 0; // 0 for outputs and for monitors of outputs
};

// The system's audio device list, default devices and output mute. Every call
// answers a status: 0 on success, the backend's error code otherwise.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual int devices(QList<AudioHardwareDevice> &out) = 0;
    virtual int defaultInputDevice(QString &uid) = 0;
    virtual int defaultOutputDevice(QString &uid) = 0;
    virtual int outputMute(const QString &uid, bool &muted) = 0;
    virtual int setOutputMute(const QString &uid, bool muted) = 0;
    // Called (on any thread) whenever the device list or a default changes.
    virtual void setDeviceListChangedHandler(std::function<void()> handler) = 0;
};

} // namespace brintovale
