#pragma once
#include "Models/CaptureFailure.h"
#include "Models/DictationMode.h"
#include "Models/TranscriptionModel.h"
#include "Services/Capture/CaptureGeneration.h"
#include "Services/Capture/DictationCapturing.h"
#include "Services/DictationState/AudioRecorderDelegate.h"
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <variant>

namespace brintovale {

class BackgroundChunkTranscriber;
class DravikRecorderDevice;
class EarlyMicrophone;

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

// The Ask Anything answer window: the request a recording will become.
struct AnswerWindowPort {
    std::function<void(const QUuid &requestID)> beginRequest;
    std::function<void(const QUuid &requestID)> cancelPendingRequest;
};

// What the recorder takes from its surroundings. standard() wires the application's
// services and preferences; tests build their own and set what they fake. An empty
// optional member is simply not called.
struct AudioRecorderPorts {
    RecordingHUDPort hud;
    AnswerWindowPort answerWindow;
    // Microphone permission; Linux grants it. Calls back later on the main thread.
    std::function<void(std::function<void(bool granted)>)> requestPermission;
    // The system's microphone authorisation status after a refusal (3 = authorised).
    std::function<int()> microphoneAuthorizationStatus;
    // (url, the microphone opened at the press or null) -> a capture session (the
    // microphone session by default).
    std::function<std::shared_ptr<DictationCapturing>(const QString &url, std::shared_ptr<EarlyMicrophone> early)>
        makeMicrophoneSession;
    // Opens the microphone at the trigger's press (monotonic seconds), or null when it cannot.
    std::function<std::shared_ptr<EarlyMicrophone>(double pressUptime)> openEarlyMicrophone;
    // (mode) -> (url, id, folder) of a new archive recording folder.
    std::function<std::tuple<QString, QUuid, QString>(DictationMode)> createArchivePath;
    std::function<bool()> muteWhenDictating;
    std::function<void()> muteSystemOutput;
    std::function<void()> unmuteSystemOutput;
    // "RecordingStarted" / "RecordingStopped".
    std::function<void(const QString &name)> postNotification;
    // Interface-language rendering of a Chinese key with "{0}" arguments.
    std::function<QString(const QString &key, const QStringList &args)> render;
    // The configured trigger key as user-facing texts name it ("Fn" when unset).
    std::function<QString()> triggerKeyName;

    // Recognition: the selected model, whether the engine is loaded for it, loading it
    // (throws std::exception with a description), the background chunk transcriber of a
    // recording, and the post-processing target language of a translation.
    std::function<TranscriptionModel()> selectedModel;
    std::function<QCoro::Task<bool>(TranscriptionModel)> isEngineReady;
    std::function<QCoro::Task<void>(TranscriptionModel)> initializeEngine;
    std::function<std::shared_ptr<BackgroundChunkTranscriber>()> makeBackgroundTranscriber;
    std::function<QString()> targetLanguage;
    // The microphone recording as it is captured, for recognition work ahead of
    // the stop: begun before the capture starts, every reported block, ended when
    // the recording is cancelled or dropped (the engine ignores it all unless the
    // selected model is loaded).
    struct LiveRecognition {
        std::function<void(TranscriptionModel)> begin;
        std::function<void(const std::vector<float> &)> append;
        std::function<void()> end;
    } liveRecognition;

    // The live preview is never started by the recorder: give up any warm-up, and
    // publish the realtime start-up status label for the diagnostic report.
    std::function<void()> releaseRealtimeWarmup;
    std::function<void(const QString &label)> publishRealtimeStatus;

    // The handheld recorder; without one a start from it finds it not connected.
    std::shared_ptr<DravikRecorderDevice> dravikDevice;

    // The application's own services, preferences and sound server.
    static AudioRecorderPorts standard();
};

} // namespace brintovale
