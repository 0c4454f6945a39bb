#pragma once
#include "Models/DictationMode.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/Delivery/DictationDeliveryReport.h"
#include "Services/DictationSession/DictationSessionModels.h"
#include "Services/DictationSession/DictationSessionSettings.h"
#include "Services/DictationState/DictationCheckpoint.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/History/AudioArchive.h"

#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace brintovale {

struct AskAnythingRequest;
struct CapturedDictationPostProcessing;
class PreparedDictationDeliveryTarget;
struct PreparedDeliveryAdmission;
class TwoStageDictationHandoff;
class TranscriptionHistory;
struct DictationSessionLiveOptions;

// Proof that the final text was written to the clipboard before delivery.
struct DictationClipboardReceipt {
    qint64 changeCount = 0;
    QString text;
    friend bool operator==(const DictationClipboardReceipt &, const DictationClipboardReceipt &) = default;
};

// Every effect a dictation run has on the world goes through one of these
// functions, bound once by the application and replaced by fakes in tests. All
// run on the main thread; the asynchronous ones may hand work elsewhere. An
// optional port is an empty std::function.
struct DictationSessionDependencies {
    template <typename T> using Task = QCoro::Task<T>;
    using Progress = std::function<void(const QString &)>;
    using OutputHandler = std::function<void(const QString &)>;

    std::function<DictationSessionSettings()> settings;
    std::function<Task<std::optional<ArchivedAudio>>(const RecordingArtifact &, DictationMode)> archive;
    std::function<Task<double>(const QString &url)> duration;
    std::function<Task<QString>(const QString &url, const QString &model, Progress)> transcribe;
    std::function<Task<QString>(const QString &url, const QString &model, Progress)> transcribeLong;
    std::function<Task<std::optional<DictationBackgroundASRSnapshot>>(const DictationRequest &)> consumeBackgroundASR;
    std::function<void()> cancelBackgroundASR;
    std::function<Task<std::optional<QString>>(const std::vector<float> &samples, const std::optional<QString> &context,
                                               const std::optional<QString> &language, const QString &model)>
        transcribeTail;
    std::function<Task<QString>(const QString &text, DictationMode, const std::optional<QString> &targetLanguage,
                                double duration)>
        process;
    std::function<Task<QString>(const QString &text, DictationMode, const std::optional<QString> &targetLanguage,
                                double duration, const CapturedDictationPostProcessing &)>
        processCaptured;
    std::function<Task<QString>(const QString &text, double duration)> preprocessAskAnything; // optional
    std::function<Task<QString>(const AskAnythingRequest &, double duration)> processAskAnything;
    std::function<Task<QString>(const AskAnythingRequest &, double duration, const CapturedDictationPostProcessing &)>
        processAskCaptured;
    std::function<Task<std::optional<QString>>()> selectedText;
    std::function<std::optional<QString>()> appName;
    std::function<Task<DictationAgentDispatch>(const AskAnythingRequest &)> dispatchAgentPort;
    bool usesDefaultAgent = false;
    // The agent router binding used when usesDefaultAgent is set; it feeds the
    // handler with the agent's terminal output (from any thread).
    std::function<Task<DictationAgentDispatch>(const AskAnythingRequest &, OutputHandler)> defaultAgentDispatch;
    std::function<Task<DictationDeliveryOutcome>(const QString &, DictationRequest::Execution)> deliver;
    std::function<Task<DictationDeliveryReport>(const QString &, DictationRequest::Execution)> deliverReporting; // optional
    std::function<Task<DictationDeliveryOutcome>(const QString &, const TwoStageDictationHandoff &)> deliverPrepared;
    std::function<Task<DictationDeliveryOutcome>(const QString &, DictationRequest::Execution, DictationMode,
                                                 const QUuid &sourceEventID)>
        deliverWithContext; // optional
    std::function<Task<DictationDeliveryReport>(const QString &, DictationRequest::Execution, DictationMode,
                                                const QUuid &sourceEventID)>
        deliverWithContextReporting; // optional
    std::function<std::optional<DictationClipboardReceipt>(const QString &)> copyLatestText;
    // The compatibility paste applies only to an admission that holds no target and is eligible.
    std::function<bool(const PreparedDeliveryAdmission &)> admissionAllowsCompatibility;
    // Both deliveries take the run's cancellation check: a cancel before the
    // paste refuses it, a cancel during the confirmation waits ends unconfirmed.
    std::function<DictationDeliveryReport(const QString &, const PreparedDeliveryAdmission &,
                                          const DictationClipboardReceipt &, std::function<bool()> isCancelled)>
        deliverCompatibility;
    // A terminal window admitted by its window (no accessible text): pasted with its
    // keys unless its foreground job reads a secret; never confirmed.
    std::function<DictationDeliveryReport(const QString &, const PreparedDeliveryAdmission &,
                                          const DictationClipboardReceipt &, std::function<bool()> isCancelled)>
        deliverTerminal;
    // After a compatibility paste that went out: whether the field shows it after all
    // (our own field can be read in-process), so it counts as delivered.
    std::function<Task<bool>(const QString &, const PreparedDeliveryAdmission &)> confirmCompatibility;
    std::function<Task<DictationDeliveryReport>(const QString &, const std::shared_ptr<PreparedDictationDeliveryTarget> &,
                                                const DictationClipboardReceipt &, std::function<bool()> isCancelled)>
        deliverContinuous;
    // Ends a field watch for the user's corrections armed by an earlier delivery: a
    // round's own paste into that field must not be taken for one (optional).
    std::function<Task<void>()> endLearningWatch;
    // Reads the captured field while the recognizer runs (optional).
    std::function<void(const std::shared_ptr<PreparedDictationDeliveryTarget> &)> readDeliveryTargetAhead;
    std::function<void(const QString &folder, const QUuid &sourceEventID, DictationMode, const QString &text)>
        saveUndeliveredText;
    // Adds to the checkpoint where its text is about to be pasted, so that a later start
    // can look there before it offers the text again (optional; may fail).
    std::function<void(const QString &folder, const QUuid &sourceEventID,
                        const std::shared_ptr<PreparedDictationDeliveryTarget> &, const QString &text)>
        keepUndeliveredTarget;
    std::function<void(const QString &folder, const std::optional<QUuid> &sourceEventID, RecoveryDisposition)>
        updateUndeliveredDisposition;
    std::function<void(const QString &folder)> ackUndeliveredText;
    // Ends once the record says so on disk; throws when that is not known.
    std::function<Task<void>(const QUuid &recordID, RecoveryDisposition)> updateRecordDisposition;
    std::function<std::optional<QUuid>(const ArchivedAudio &, const QString &model)> createRecord;
    std::function<void(const QUuid &recordID, const DictationCheckpoint &)> updateRecord;
    std::function<void(const QUuid &recordID, const QString &text, DictationDeliveryOutcome)> finalizeDelivery;
    std::function<Task<void>(const DictationSessionSettings &, const DictationRequest &, const QString &model,
                             double duration)>
        configureQwenContext;
    std::function<Task<void>()> clearQwenContext;
    std::function<std::optional<QString>(const QString &source, DictationMode, const QUuid &sourceEventID)>
        preserveRecovery;
    std::function<void(const QString &url)> removeRecovery;
    std::function<Task<void>(const QUuid &recordID)> incrementRetryCount;
    // Renders a user-facing message key in the interface language; identity when unbound.
    std::function<QString(const QString &key)> localize;
    // How long a language-model call may stay silent before the run says it is waiting.
    int providerWaitHintMs = 4000;
    // The running run's cancellation, kept current by the session, so that
    // bindings doing long work (recognition) can stop early. Optional.
    std::shared_ptr<CancellationToken> activeRunCancellation;

    // The application's wiring: every port bound to the real services, the
    // record ports to the given history.
    static DictationSessionDependencies live(TranscriptionHistory &history);
    static DictationSessionDependencies live(TranscriptionHistory &history, const DictationSessionLiveOptions &options);

    void updateRecordIfPresent(const std::optional<QUuid> &recordID, const DictationCheckpoint &checkpoint) const;
    Task<DictationAgentDispatch> dispatchAgent(const AskAnythingRequest &request, OutputHandler onTerminalOutput) const;
};

} // namespace brintovale
