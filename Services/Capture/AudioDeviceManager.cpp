#include "Services/Capture/AudioDeviceManager.h"
#include "Models/AudioPreferences.h"
#include "Platform/Audio/AudioHardware.h"
#include "Platform/Audio/PulseAudioHardware.h"
#include "Platform/Core/MainThread.h"
#include <QCoreApplication>
#include <QPointer>
#include <mutex>

namespace brintovale {

namespace {
std::mutex g_preferredLock;
AudioDeviceManager::PreferredMicrophone g_preferred;
} // namespace

AudioDeviceManager::AudioDeviceManager(std::shared_ptr<AudioHardware> hardware, PreferredMicrophone preferred,
                                       QObject *parent)
    : QObject(parent), m_hardware(std::move(hardware)), m_preferred(std::move(preferred))
{
    refreshDevices();
    installDeviceChangeListener();
}

AudioDeviceManager::~AudioDeviceManager()
{
    *m_alive = false;
    m_hardware->setDeviceListChangedHandler({});
}

void AudioDeviceManager::setSharedPreferredMicrophone(PreferredMicrophone preferred)
{
    std::lock_guard<std::mutex> g(g_preferredLock);
    g_preferred = std::move(preferred);
}

AudioDeviceManager &AudioDeviceManager::shared()
{
    static AudioDeviceManager *instance = new AudioDeviceManager(std::make_shared<PulseAudioHardware>(), [] {
        std::lock_guard<std::mutex> g(g_preferredLock);
        // The audio preferences' choice unless the application installed another source.
        return g_preferred ? g_preferred() : AudioPreferences::shared().preferredMicrophoneUID();
    });
    return *instance;
}

void AudioDeviceManager::refreshDevices()
{
    QList<AudioHardwareDevice> all;
    if (const int status = m_hardware->devices(all)) {
        m_log.error(QStringLiteral("Failed to get audio devices: ") + QString::number(status));
        return;
    }
    QList<AudioInputDevice> inputs;
    for (const auto &d : all) {
        if (d.inputChannels <= 0 || d.uid.isEmpty() || d.name.isEmpty()) continue;
        inputs.append({d.uid, d.name});
    }
    QString defaultName = QStringLiteral("Unknown");
    QString defaultUID;
    if (m_hardware->defaultInputDevice(defaultUID) == 0 && !defaultUID.isEmpty())
        defaultName = deviceName(defaultUID).value_or(QStringLiteral("Unknown"));
    QPointer<AudioDeviceManager> self(this);
    runOnMain([self, inputs, defaultName] {
        if (!self) return;
        if (self->m_inputDevices != inputs) {
            self->m_inputDevices = inputs;
            Q_EMIT self->inputDevicesChanged();
        }
        if (self->m_defaultInputDeviceName != defaultName) {
            self->m_defaultInputDeviceName = defaultName;
            Q_EMIT self->defaultInputDeviceNameChanged();
        }
    });
}

std::optional<QString> AudioDeviceManager::deviceID(const QString &uid)
{
    QList<AudioHardwareDevice> all;
    if (m_hardware->devices(all) != 0) return std::nullopt;
    for (const auto &d : all)
        if (d.uid == uid) return d.uid;
    return std::nullopt;
}

std::optional<QString> AudioDeviceManager::deviceName(const QString &uid)
{
    QList<AudioHardwareDevice> all;
    if (m_hardware->devices(all) != 0) return std::nullopt;
    for (const auto &d : all)
        if (d.uid == uid && !d.name.isEmpty()) return d.name;
    return std::nullopt;
}

AudioInputDeviceSelection AudioDeviceManager::resolveInputDeviceSelection()
{
    const QString uid = m_preferred ? m_preferred() : QString();
    if (uid.isEmpty()) return AudioInputDeviceSelection::systemDefault();
    const auto id = deviceID(uid);
    if (!id) {
        m_log.warning(QStringLiteral("Preferred input device is unavailable; capture will retry"));
        return AudioInputDeviceSelection::unavailable(uid);
    }
    QString defaultUID;
    if (m_hardware->defaultInputDevice(defaultUID) == 0 && !defaultUID.isEmpty() && defaultUID == *id) {
        m_log.info(QStringLiteral("Preferred input matches system default; skipping explicit device switch"));
        return AudioInputDeviceSelection::systemDefault();
    }
    return AudioInputDeviceSelection::device(*id);
}

void AudioDeviceManager::installDeviceChangeListener()
{
    std::weak_ptr<bool> alive = m_alive;
    QPointer<AudioDeviceManager> self(this);
    m_hardware->setDeviceListChangedHandler([alive, self] {
        if (alive.expired()) return;
        // The handler runs on the sound server's thread; with no application left to
        // post to, the refresh would run right here and call back into that server
        // from its own thread. Once the application is gone there is no list to keep.
        if (!QCoreApplication::instance()) return;
        runOnMain([self] {
            if (self) self->refreshDevices();
        });
    });
}

void AudioDeviceManager::muteSystemOutput()
{
    if (m_didMuteOutput) unmuteSystemOutput();
    QString output;
    if (m_hardware->defaultOutputDevice(output) != 0 || output.isEmpty()) {
        m_log.warning(QStringLiteral("No default output device found for mute"));
        return;
    }
    bool previous = false; // a failed read leaves "not muted"
    m_hardware->outputMute(output, previous);
    // The state read from the device about to be muted. Only when an earlier restore of
    // this same device failed does the read show our own mute; the state from before
    // that mute is then still the one to give back. A restore that failed because its
    // device went away must not pass "muted" on to the next device.
    if (!(m_didMuteOutput && m_mutedOutputDeviceID == output))
        m_previousMuteState = previous;
    if (const int status = m_hardware->setOutputMute(output, true)) {
        m_log.error(QStringLiteral("Failed to mute system output: ") + QString::number(status));
        return;
    }
    m_didMuteOutput = true;
    m_mutedOutputDeviceID = output;
    m_log.info(QStringLiteral("System output muted for dictation (device ") + output + u')');
}

void AudioDeviceManager::unmuteSystemOutput()
{
    if (!m_didMuteOutput) return;
    // The device that was muted, not whatever is the default now.
    if (const int status = m_hardware->setOutputMute(m_mutedOutputDeviceID, m_previousMuteState)) {
        m_log.error(QStringLiteral("Failed to unmute system output: ") + QString::number(status) +
                    QStringLiteral(", will retry on next call"));
        return;
    }
    m_didMuteOutput = false;
    m_log.info(QStringLiteral("System output unmuted after dictation"));
}

} // namespace brintovale
