/*
 * Connects the recorder to the real microphone, archive, preferences, speech engine and
 * notifications by filling a struct with callbacks. Building the struct opens no device and starts
 * no engine: the shared services are looked up inside the callbacks, so each call works with their
 * state at that moment. The callbacks capture nothing, and whatever state they share lives in
 * those services. A microphone opened early by one callback can be handed to another, which builds
 * the capture session on top of it.
 */
#include "Services/Capture/AudioRecorderPorts.h"
#include "Models/AudioPreferences.h"
#include "Models/L10n.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/ShortcutPreferences.h"
#include "Models/ShortcutString.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Audio/PulseAudioInputEngine.h"
#include "Platform/Audio/WavFileWriter.h"
#include "Platform/Core/NotificationCenter.h"
#include "Services/Capture/AudioDeviceManager.h"
#include "Services/Capture/CaptureScheduler.h"
#include "Services/Capture/DictationCaptureSession.h"
#include "Services/Capture/EarlyMicrophone.h"
#include "Services/History/AudioArchive.h"
#include "Platform/Logging/AppLogger.h"
#include "Services/Recognition/BackgroundChunkTranscriber.h"
#include "Services/Recognition/RealtimeWarmupController.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

// Never suspends, so the answer is settled within the call; the task type only lets callers await
// it.
QCoro::Task<bool> engineIsReady(TranscriptionModel model)
{
    co_return UnifiedTranscriptionEngine::shared().isReady(model);
}

// The model is taken by value because the coroutine frame then keeps its own copy while the engine
// loads, whatever happens to the caller's argument.
QCoro::Task<void> initializeSharedEngine(TranscriptionModel model)
{
    // Kept in a variable because it is needed twice: once to wait, once to fetch the error.
    auto future = UnifiedTranscriptionEngine::shared().initializeEngine(model, {});
    co_await future;
    // The await has already seen the future finish, so this does not block the thread. An error
    // thrown here reaches whoever awaits the task.
    future.waitForFinished(); // rethrows the engine's error
}

} // namespace

AudioRecorderPorts AudioRecorderPorts::standard()
{
    AudioRecorderPorts p;
    p.microphoneAuthorizationStatus = [] { return 3; }; // no per-application permission on Linux
    p.makeMicrophoneSession = [](const QString &url, std::shared_ptr<EarlyMicrophone> early)
        -> std::shared_ptr<DictationCapturing> {
        DictationCaptureSession::Dependencies deps;
        // Must run before the move on the next line, which leaves early null. Reusing its engine
        // keeps the session on the stream that is already open; with no early microphone the
        // session gets a new engine.
        deps.engine = early ? early->engine() : std::make_shared<PulseAudioInputEngine>();
        deps.early = std::move(early);
        deps.fileFactory = WavFileWriter::factory();
        deps.scheduler = CaptureScheduler::system();
        // Resolved when the session asks, not when it is built.
        deps.resolveInputDevice = [] { return AudioDeviceManager::shared().resolveInputDeviceSelection(); };
        deps.noAudioMessage = [] { return L10n::translated(QStringLiteral("麦克风没有返回音频，请检查输入设备后重试")); };
        return DictationCaptureSession::create(url, std::nullopt, std::move(deps));
    };
    p.openEarlyMicrophone = [](double pressUptime) -> std::shared_ptr<EarlyMicrophone> {
        const AudioInputDeviceSelection sel = AudioDeviceManager::shared().resolveInputDeviceSelection();
        // Null is a valid result: makeMicrophoneSession then creates its own engine.
        if (sel.kind == AudioInputDeviceSelection::Kind::unavailable) return nullptr;
        return EarlyMicrophone::open(std::make_shared<PulseAudioInputEngine>(),
                                     sel.kind == AudioInputDeviceSelection::Kind::device ? sel.uid : QString(), pressUptime);
    };
    p.createArchivePath = [](DictationMode mode) {
        // The wav extension has to agree with the WavFileWriter factory given to the session
        // above.
        const auto path = AudioArchive::shared().createArchivePath(mode, QStringLiteral("wav"));
        return std::make_tuple(path.url, path.id, path.folderURL);
    };
    p.muteWhenDictating = [] { return AudioPreferences::shared().muteWhenDictating(); };
    p.muteSystemOutput = [] { AudioDeviceManager::shared().muteSystemOutput(); };
    p.unmuteSystemOutput = [] { AudioDeviceManager::shared().unmuteSystemOutput(); };
    p.postNotification = [](const QString &name) { NotificationCenter::shared().post(name); };
    p.render = [](const QString &key, const QStringList &args) { return L10n::render(key, args); };
    p.triggerKeyName = [] { return ShortcutString::keyCapLabel(MagicKeys::shortcutName(ShortcutPreferences::shared().magicKey())); };
    p.selectedModel = [] { return TranscriptionPreferences::shared().selectedModel(); };
    p.isEngineReady = engineIsReady;
    p.initializeEngine = initializeSharedEngine;
    // Each call makes a separate transcriber. After the last owner lets go, the object lives on
    // until its thread's event loop deletes it.
    p.makeBackgroundTranscriber = [] {
        // Released on the event loop: a chunk's completion may still be on the stack.
        return std::shared_ptr<BackgroundChunkTranscriber>(new BackgroundChunkTranscriber(),
                                                           [](BackgroundChunkTranscriber *t) { t->deleteLater(); });
    };
    p.releaseRealtimeWarmup = [] { RealtimeWarmupController::shared().release(RealtimeWarmState::disabled()); };
    p.publishRealtimeStatus = [](const QString &label) { AppLogger::shared().setLatestRealtimeStatus(label); };
    p.targetLanguage = [] { return PostProcessingPreferences::shared().targetLanguage(); };
    // Append and end name no model or run, so they act on whatever the shared engine has begun.
    p.liveRecognition.begin = [](TranscriptionModel model) { UnifiedTranscriptionEngine::shared().beginLiveRecognition(model); };
    p.liveRecognition.append = [](const std::vector<float> &samples) {
        UnifiedTranscriptionEngine::shared().appendLiveRecognition(samples);
    };
    p.liveRecognition.end = [] { UnifiedTranscriptionEngine::shared().endLiveRecognition(); };
    return p;
}

} // namespace brintovale
