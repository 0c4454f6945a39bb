#pragma once
#include "Models/AudioSlice.h"
#include "Models/TranscriptionModel.h"
#include "Services/Recognition/ASREngineProvider.h"
#include "Services/Recognition/RecognitionResult.h"

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class UnifiedTranscriptionEngine;

// The load state the engine banner shows for one model.
struct EngineActivationPhase {
    enum class Kind { idle, activating, ready, failed };
    Kind kind = Kind::idle;
    QString message; // failed only
    static EngineActivationPhase failed(const QString &m) { return {Kind::failed, m}; }
    bool operator==(const EngineActivationPhase &) const = default;
};

struct EngineActivationStatus {
    TranscriptionModel model = TranscriptionModel::qwen3ASR06B4Bit;
    EngineActivationPhase phase;
    QString statusText;
    bool operator==(const EngineActivationStatus &) const = default;
};

enum class EngineActivationReadiness { notDownloaded, ready, needsActivation };

struct DoubaoSentenceRecognitionTestResult {
    bool succeeded = false;
    QString text; // the recognised text, or the failure reason
    static DoubaoSentenceRecognitionTestResult success(const QString &t) { return {true, t}; }
    static DoubaoSentenceRecognitionTestResult failure(const QString &t) { return {false, t}; }
    bool operator==(const DoubaoSentenceRecognitionTestResult &) const = default;
};

// Where statuses go (the application state's engine fields). Main thread.
class EngineStatusDisplaying {
public:
    virtual ~EngineStatusDisplaying() = default;
    virtual std::optional<TranscriptionModel> displayedEngineModel() const = 0;
    virtual EngineActivationPhase displayedEnginePhase() const = 0;
    // Model, then state, then text.
    virtual void showEngineStatus(const EngineActivationStatus &status) = 0;
    virtual void updateEngineStatusText(const QString &text) = 0;
};

// The recognition engine as the use case drives it.
class EngineActivationEngineControlling {
public:
    virtual ~EngineActivationEngineControlling() = default;
    virtual QCoro::Task<bool> isReady(TranscriptionModel model) = 0;
    // Throws on failure; EngineSupersededError when a newer switch replaced it.
    virtual QCoro::Task<void> initializeEngine(TranscriptionModel model, RecognitionProgress progress) = 0;
    virtual QCoro::Task<RecognitionResult> transcribeStructuredWithRetry(AudioSlice slice, int index, int maxRetries,
                                                                         bool useChunkedPlainTranscription,
                                                                         double plainChunkSeconds,
                                                                         bool useImportedFileSegmentation,
                                                                         RecognitionProgress progress) = 0;
    // The application's engine behind this port.
    static std::shared_ptr<EngineActivationEngineControlling> unified(UnifiedTranscriptionEngine &engine);
};

// The statuses, each text rendered in the interface language.
class EngineActivationMachine {
public:
    static EngineActivationStatus activatingStatus(TranscriptionModel model);
    static EngineActivationStatus readyStatus(TranscriptionModel model);
    static EngineActivationStatus notDownloadedStatus(TranscriptionModel model);
    // None for a superseded initialisation: the newer activation keeps the banner.
    static std::optional<EngineActivationStatus> failureStatus(const std::exception_ptr &error, TranscriptionModel model);
};

// Loads the selected engine and keeps the banner in step with the store and the
// engine; also runs the cloud recogniser's test on the sample recording. Keeps
// nothing between calls: a page builds a fresh one for every use. Each operation
// copies the use case into its task, so the caller need not keep it alive.
class EngineActivationUseCase {
public:
    // Outlives every use case and the progress texts they post (the application's state).
    EngineStatusDisplaying *display = nullptr;
    std::function<bool(TranscriptionModel)> isDownloaded;
    std::shared_ptr<EngineActivationEngineControlling> engine;
    // Empty: the transcription preferences' selection at the moment of asking.
    std::function<TranscriptionModel()> currentSelection;

    QCoro::Task<EngineActivationReadiness> determineReadiness(TranscriptionModel model) const;
    QCoro::Task<void> syncBannerStatus(TranscriptionModel model) const;
    QCoro::Task<void> activate(TranscriptionModel model) const;
    QCoro::Task<DoubaoSentenceRecognitionTestResult> runDoubaoSentenceRecognitionTest(QString sampleURL) const;

private:
    TranscriptionModel selection() const;
    // Progress texts reach the display while `live` holds; a text still queued when
    // the operation ends is dropped, so it never overwrites the final status.
    RecognitionProgress forwardProgress(std::shared_ptr<bool> live) const;
};

} // namespace brintovale
