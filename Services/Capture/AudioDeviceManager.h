#pragma once
#include "Services/Capture/AudioInputDevice.h"
#include "Services/Capture/AudioInputDeviceSelection.h"
#include "Platform/Logging/AppLog.h"
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class AudioHardware;

// The one place that talks to the system's device list: the observable input
// devices and default input name, the preferred microphone's decision for each
// capture (re)start, and muting the default output while dictating — restoring
// exactly the previous state of exactly the device it muted.
class AudioDeviceManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<brintovale::AudioInputDevice> inputDevices READ inputDevices NOTIFY inputDevicesChanged)
    Q_PROPERTY(QString defaultInputDeviceName READ defaultInputDeviceName NOTIFY defaultInputDeviceNameChanged)

public:
    // The preferred microphone's uid (empty = the system's default).
    using PreferredMicrophone = std::function<QString()>;

    AudioDeviceManager(std::shared_ptr<AudioHardware> hardware, PreferredMicrophone preferred,
                       QObject *parent = nullptr);
    ~AudioDeviceManager() override;
    // Over the sound server; `preferred` is wired by the application to the audio preferences.
    static AudioDeviceManager &shared();
    static void setSharedPreferredMicrophone(PreferredMicrophone preferred);

    QList<AudioInputDevice> inputDevices() const { return m_inputDevices; }
    QString defaultInputDeviceName() const { return m_defaultInputDeviceName; }

    // Re-reads the lists on the calling thread and publishes them on the main thread.
    void refreshDevices();
    AudioInputDeviceSelection resolveInputDeviceSelection();
    void muteSystemOutput();
    void unmuteSystemOutput();

Q_SIGNALS:
    void inputDevicesChanged();
    void defaultInputDeviceNameChanged();

private:
    std::optional<QString> deviceID(const QString &uid);
    std::optional<QString> deviceName(const QString &uid);
    void installDeviceChangeListener();

    std::shared_ptr<AudioHardware> m_hardware;
    PreferredMicrophone m_preferred;
    QList<AudioInputDevice> m_inputDevices;
    QString m_defaultInputDeviceName = QStringLiteral("Unknown");
    bool m_didMuteOutput = false;
    QString m_mutedOutputDeviceID;
    bool m_previousMuteState = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    AppLog m_log{QStringLiteral("AudioDeviceManager")};
};

} // namespace brintovale
