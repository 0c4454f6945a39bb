#pragma once
#include "Platform/Audio/AudioHardware.h"
#include <QMap>

namespace brintovale {

// An in-memory device list with scripted failures, for the device manager's tests.
class FakeAudioHardware : public AudioHardware {
public:
    QList<AudioHardwareDevice> deviceList;
    int devicesStatus = 0;
    QString defaultInput;
    int defaultInputStatus = 0;
    QString defaultOutput;
    int defaultOutputStatus = 0;
    QMap<QString, bool> mute;   // output uid -> muted; a uid missing here is unplugged
    int muteReadStatus = 0;
    int muteWriteStatus = 0;    // applied to every set while non-zero
    int setMuteCalls = 0;

    int devices(QList<AudioHardwareDevice> &out) override
    {
        if (devicesStatus) return devicesStatus;
        out = deviceList;
        return 0;
    }
    int defaultInputDevice(QString &uid) override
    {
        if (defaultInputStatus) return defaultInputStatus;
        uid = defaultInput;
        return 0;
    }
    int defaultOutputDevice(QString &uid) override
    {
        if (defaultOutputStatus) return defaultOutputStatus;
        uid = defaultOutput;
        return 0;
    }
    int outputMute(const QString &uid, bool &muted) override
    {
        if (muteReadStatus || !mute.contains(uid)) return muteReadStatus ? muteReadStatus : 1;
        muted = mute.value(uid);
        return 0;
    }
    int setOutputMute(const QString &uid, bool muted) override
    {
        ++setMuteCalls;
        if (muteWriteStatus) return muteWriteStatus;
        if (!mute.contains(uid)) return 2; // the device is gone
        mute[uid] = muted;
        return 0;
    }
    void setDeviceListChangedHandler(std::function<void()> handler) override { changed = std::move(handler); }

    std::function<void()> changed;
};

} // namespace brintovale
