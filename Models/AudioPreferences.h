#pragma once
#include "Models/AudioRetentionPeriod.h"
#include "Models/DJIMicAutoTranscriptionMode.h"
#include "Models/DeviceBinding.h"
#include "Models/PreferenceGroup.h"

#include <QString>
#include <atomic>
#include <mutex>
#include <optional>

namespace brintovale {

// Microphone, muting, audio keeping, slicing and the bound recorder volume.
// No setter posts a named notification.
class AudioPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(bool hasDeviceBinding READ hasDeviceBinding NOTIFY deviceBindingChanged)
    Q_PROPERTY(int sliceDurationMinutes READ sliceDurationMinutesInt WRITE setSliceDurationMinutesInt NOTIFY
                   sliceDurationMinutesChanged)
    Q_PROPERTY(QString djiMicAutoTranscriptionMode READ djiMicAutoTranscriptionModeRaw NOTIFY
                   djiMicAutoTranscriptionModeChanged)
    Q_PROPERTY(bool enableAudioPreservation READ enableAudioPreservation WRITE setEnableAudioPreservation NOTIFY
                   enableAudioPreservationChanged)
    Q_PROPERTY(int audioRetentionDays READ audioRetentionDays NOTIFY audioRetentionPeriodChanged)
    Q_PROPERTY(QString preferredMicrophoneUID READ preferredMicrophoneUID WRITE setPreferredMicrophoneUID NOTIFY
                   preferredMicrophoneUIDChanged)
    Q_PROPERTY(bool muteWhenDictating READ muteWhenDictating WRITE setMuteWhenDictating NOTIFY
                   muteWhenDictatingChanged)
public:
    static inline const QString bindingKey = QStringLiteral("com.brintovale.deviceBinding");
    static inline const QString sliceKey = QStringLiteral("com.brintovale.sliceDuration");
    static inline const QString djiModeKey = QStringLiteral("com.brintovale.djiMic.autoTranscriptionMode");
    static inline const QString preservationKey = QStringLiteral("com.brintovale.enableAudioPreservation");
    static inline const QString retentionKey = QStringLiteral("com.brintovale.audio.retentionDays");
    static inline const QString microphoneKey = QStringLiteral("com.brintovale.audio.preferredMicrophoneUID");
    static inline const QString muteKey = QStringLiteral("com.brintovale.audio.muteWhenDictating");
    static constexpr qint64 defaultSliceMinutes = 30;

    explicit AudioPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    static AudioPreferences &shared();

    // Safe to read from background tasks (the file slicer does).
    std::optional<DeviceBinding> deviceBinding() const;
    bool hasDeviceBinding() const { return deviceBinding().has_value(); }
    void setDeviceBinding(const std::optional<DeviceBinding> &value);
    qint64 sliceDurationMinutes() const;
    int sliceDurationMinutesInt() const { return int(sliceDurationMinutes()); }
    void setSliceDurationMinutes(qint64 value);
    void setSliceDurationMinutesInt(int value) { setSliceDurationMinutes(value); }
    DJIMicAutoTranscriptionMode djiMicAutoTranscriptionMode() const { return m_djiMode; }
    QString djiMicAutoTranscriptionModeRaw() const { return rawValue(m_djiMode); }
    void setDjiMicAutoTranscriptionMode(DJIMicAutoTranscriptionMode value);
    bool enableAudioPreservation() const { return m_preservation.load(); }
    void setEnableAudioPreservation(bool value);
    AudioRetentionPeriod audioRetentionPeriod() const { return m_retention.load(); }
    int audioRetentionDays() const { return rawValue(audioRetentionPeriod()); }
    void setAudioRetentionPeriod(AudioRetentionPeriod value);
    QString preferredMicrophoneUID() const;
    void setPreferredMicrophoneUID(const QString &value);
    bool muteWhenDictating() const { return m_mute.load(); }
    void setMuteWhenDictating(bool value);

Q_SIGNALS:
    void deviceBindingChanged();
    void sliceDurationMinutesChanged();
    void djiMicAutoTranscriptionModeChanged();
    void enableAudioPreservationChanged();
    void audioRetentionPeriodChanged();
    void preferredMicrophoneUIDChanged();
    void muteWhenDictatingChanged();

private:
    // Values read off the main thread are kept under a lock (or atomics).
    mutable std::mutex m_mutex;
    std::optional<DeviceBinding> m_binding;
    qint64 m_sliceMinutes = defaultSliceMinutes;
    QString m_microphone;
    DJIMicAutoTranscriptionMode m_djiMode = DJIMicAutoTranscriptionMode::askBeforeStart;
    std::atomic<bool> m_preservation{true};
    std::atomic<AudioRetentionPeriod> m_retention{AudioRetentionPeriod::forever};
    std::atomic<bool> m_mute{false};
};

} // namespace brintovale
