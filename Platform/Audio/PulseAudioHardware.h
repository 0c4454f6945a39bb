#pragma once
#include "Platform/Audio/AudioHardware.h"
#include <memory>

namespace brintovale {

class PulseAudioConnection;

// The device list, defaults and sink mute of the sound server. Sources are the
// inputs (monitors of outputs count as no input); a device's uid is its name.
class PulseAudioHardware : public AudioHardware {
public:
    PulseAudioHardware();
    ~PulseAudioHardware() override;

    int devices(QList<AudioHardwareDevice> &out) override;
    int defaultInputDevice(QString &uid) override;
    int defaultOutputDevice(QString &uid) override;
    int outputMute(const QString &uid, bool &muted) override;
    int setOutputMute(const QString &uid, bool muted) override;
    void setDeviceListChangedHandler(std::function<void()> handler) override;

private:
    int serverDefaults(QString *source, QString *sink);
    std::shared_ptr<PulseAudioConnection> m_connection;
};

} // namespace brintovale
