#pragma once
#include "Models/CaptureFailure.h"
#include "Models/DictationMode.h"
#include "Services/Capture/CaptureGeneration.h"
#include "Services/Capture/DictationCapturing.h"
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace brintovale {

// The recording HUD as the recorder drives it (filled by the HUD later).
struct RecordingHUDPort {
    enum class State { preparingRecording, recording, transcribing, cancelled, error };
    std::function<void(bool)> setProcessingSessionActive;
    std::function<void(State, const QString &errorText)> present;
    std::function<void()> clearRetry;
    std::function<void(double elapsedSeconds, double limitSeconds)> updateRecordingProgress;
    std::function<void(int seconds)> updateCountdown;
    std::function<void()> resetRecordingProgress;
};

// The receiver of finished and interrupted recordings (the recorder-event forwarder).
class AudioRecorderDelegate {
public:
    virtual ~AudioRecorderDelegate() = default;
    virtual void audioRecorderRecordingFinished(const QString &url, DictationMode mode) = 0;
    virtual void audioRecorderProcessingCancellationReady(const QString &url) = 0;
    virtual void audioRecorderRecordingInterrupted(const CaptureFailure &failure, DictationMode mode) = 0;
    // The run's error through the live-dictation projection, when one is wired.
    virtual void realtimeFailed(const QString &message) { (void)message; }
};

// A reserved continuous-round slot; `release` gives it back (called at most once).
struct ContinuousCaptureAdmission {
    quint64 reservationToken = 0;
    std::function<void()> release;
};

struct ContinuousAdmissionDecision {
    enum class Kind { admitted, legacy, refused };
    Kind kind = Kind::legacy;
    ContinuousCaptureAdmission admission;
};

struct CaptureLifecycleEvent {
    enum class Kind { pending, pendingEnded, started, ended, failed };
    Kind kind = Kind::pending;
    QUuid requestID;
    CaptureGeneration generation;
    QString message;
};

// What the recorder takes from its surroundings; every member has a working default
// or is optional, so tests replace exactly what they fake.
struct AudioRecorderPorts {
    RecordingHUDPort hud;
    // Microphone permission; Linux grants it. Calls back later on the main thread.
    std::function<void(std::function<void(bool granted)>)> requestPermission;
    // (url, generation) -> a capture session (the microphone session by default).
    std::function<std::shared_ptr<DictationCapturing>(const QString &url)> makeMicrophoneSession;
    // (mode) -> (url, id, folder) of a new archive recording folder.
    std::function<std::tuple<QString, QUuid, QString>(DictationMode)> createArchivePath;
    std::function<bool()> muteWhenDictating;
    std::function<void()> muteSystemOutput;
    std::function<void()> unmuteSystemOutput;
    // "RecordingStarted" / "RecordingStopped".
    std::function<void(const QString &name)> postNotification;
    // Interface-language rendering of a Chinese key with "{0}" arguments.
    std::function<QString(const QString &key, const QStringList &args)> render;
};

} // namespace brintovale
