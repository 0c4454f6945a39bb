/*
 * Loads the audio settings from the defaults store and keeps member, store and signal in step when
 * one changes. The binding, slice length and microphone id are guarded by m_mutex, while
 * preservation, retention and mute are swapped with exchange. Those setters update the member,
 * write the store even if the value is the same, and signal only a real change.
 */
#include "Models/AudioPreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"

namespace brintovale {

AudioPreferences::AudioPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent)
{
    UserDefaults &d = *m_defaults;
    if (auto data = d.optData(bindingKey))
        m_binding = DeviceBinding::fromJson(*data);
    const qint64 slice = d.optInteger(sliceKey).value_or(0);
    // An absent key reads as 0 and so takes the default, as does any stored value below 1.
    m_sliceMinutes = slice < 1 ? defaultSliceMinutes : slice;
    m_djiMode = fromRawValue<DJIMicAutoTranscriptionMode>(d.optString(djiModeKey))
                    .value_or(DJIMicAutoTranscriptionMode::askBeforeStart);
    // Preservation starts switched on: the missing key is written first, because the read below
    // falls back to false.
    if (!d.contains(preservationKey))
        d.set(preservationKey, true);
    m_preservation = d.optBool(preservationKey).value_or(false);
    // With no key the member keeps its initial value; a stored number that matches no period
    // becomes forever.
    if (d.contains(retentionKey))
        m_retention = audioRetentionPeriodFromRaw(d.optInteger(retentionKey).value_or(0))
                          .value_or(AudioRetentionPeriod::forever);
    m_microphone = d.optString(microphoneKey).value_or(QString());
    m_mute = d.optBool(muteKey).value_or(false);
}

AudioPreferences &AudioPreferences::shared()
{
    return *Settings::shared().audio;
}

std::optional<DeviceBinding> AudioPreferences::deviceBinding() const
{
    std::lock_guard lock(m_mutex);
    return m_binding;
}

void AudioPreferences::setDeviceBinding(const std::optional<DeviceBinding> &value)
{
    bool differs;
    {
        // Comparing and assigning under one lock keeps another writer from slipping in between.
        // The lock ends before the signal, so a directly connected slot can call deviceBinding()
        // without meeting it.
        std::lock_guard lock(m_mutex);
        differs = !(m_binding == value);
        m_binding = value;
    }
    // An empty binding removes the key, so the next start finds no data and loads none.
    if (value)
        m_defaults->set(bindingKey, value->toJson());
    else
        m_defaults->remove(bindingKey);
    if (differs)
        Q_EMIT deviceBindingChanged();
}

qint64 AudioPreferences::sliceDurationMinutes() const
{
    std::lock_guard lock(m_mutex);
    return m_sliceMinutes;
}

void AudioPreferences::setSliceDurationMinutes(qint64 value)
{
    bool differs;
    {
        std::lock_guard lock(m_mutex);
        differs = m_sliceMinutes != value;
        m_sliceMinutes = value;
    }
    m_defaults->set(sliceKey, value);
    if (differs)
        Q_EMIT sliceDurationMinutesChanged();
}

void AudioPreferences::setDjiMicAutoTranscriptionMode(DJIMicAutoTranscriptionMode value)
{
    assignPreference(m_djiMode, value, [&] { m_defaults->set(djiModeKey, rawValue(value)); },
                     [&] { Q_EMIT djiMicAutoTranscriptionModeChanged(); });
}

void AudioPreferences::setEnableAudioPreservation(bool value)
{
    // exchange stores the new value and returns the old one in a single step, so if two threads
    // set the same new value, only one sees a difference and signals.
    const bool differs = m_preservation.exchange(value) != value;
    m_defaults->set(preservationKey, value);
    if (differs)
        Q_EMIT enableAudioPreservationChanged();
}

void AudioPreferences::setAudioRetentionPeriod(AudioRetentionPeriod value)
{
    const bool differs = m_retention.exchange(value) != value;
    m_defaults->set(retentionKey, rawValue(value));
    if (differs)
        Q_EMIT audioRetentionPeriodChanged();
}

QString AudioPreferences::preferredMicrophoneUID() const
{
    std::lock_guard lock(m_mutex);
    return m_microphone;
}

void AudioPreferences::setPreferredMicrophoneUID(const QString &value)
{
    bool differs;
    {
        std::lock_guard lock(m_mutex);
        differs = m_microphone != value;
        m_microphone = value;
    }
    m_defaults->set(microphoneKey, value);
    if (differs)
        Q_EMIT preferredMicrophoneUIDChanged();
}

void AudioPreferences::setMuteWhenDictating(bool value)
{
    const bool differs = m_mute.exchange(value) != value;
    m_defaults->set(muteKey, value);
    if (differs)
        Q_EMIT muteWhenDictatingChanged();
}

} // namespace brintovale
