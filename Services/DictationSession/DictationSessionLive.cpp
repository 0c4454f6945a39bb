/*
 * Builds the full set of ports a dictation session runs on, from the shared services or those
 * given in the options. The binding helpers fill the ports group by group: records and archive,
 * recognition, post-processing, agent, delivery. One cancellation token, made first, is shared by
 * the ports that work for the active run, and overrides are applied last so that they win over
 * everything bound before. Most sources are held as callables and read when a port is called, not
 * while the set is built.
 */
#include "Services/DictationSession/DictationSessionLive.h"

#include "Models/L10n.h"
#include "Models/TranscriptionModel.h"
#include "Models/VocabularyPromptSnapshot.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Workspace/RunningApplication.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Capture/BackgroundASRConsumption.h"
#include "Services/Delivery/SelectionCaptureService.h"
#include "Services/DictationSession/DictationSessionModels.h"
#include "Services/DictationSession/DictationPostProcessingBindings.h"
#include "Services/DictationSession/DictationSessionSettings.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/LanguageModels/AskAnythingRequest.h"

#include <QThreadPool>

namespace brintovale {

namespace {

// An empty function leaves the port as bound, so an override struct with few members set changes
// just those.
template <typename F> void replaceIfSet(F &port, const F &replacement)
{
    if (replacement)
        port = replacement;
}

// A raw value that matches no known model is shown as it stands, so a record with an unfamiliar
// model still gets a name.
QString modelDisplayName(const QString &raw)
{
    const auto model = fromRawValue<TranscriptionModel>(raw);
    return model ? displayName(*model) : raw;
}

} // namespace

DictationSessionDependencies DictationSessionDependencies::live(TranscriptionHistory &history)
{
    return live(history, DictationSessionLiveOptions{});
}

DictationSessionDependencies DictationSessionDependencies::live(TranscriptionHistory &history,
                                                                const DictationSessionLiveOptions &options)
{
    DictationSessionDependencies deps;
    // Must exist before the bindings below, which keep their own copy of this pointer. Putting
    // another token into deps later would leave those ports listening to the old one.
    deps.activeRunCancellation = std::make_shared<CancellationToken>();
    auto vocabulary = options.vocabulary;

    // The default reads the shared preferences again on each call, so a change made between two
    // runs reaches the next one.
    deps.settings = options.settings ? options.settings : [vocabulary] {
        return DictationSessionSettings::live(DictationSessionSettings::sharedSources(vocabulary));
    };

    // Archive, history records, retries and recovery copies.
    DictationSessionBindings::Config records = options.records.value_or(DictationSessionBindings::defaultConfig());
    // A caller's own config is used untouched, including its modelDisplayName; only the default
    // config gets the function above.
    if (!options.records)
        records.modelDisplayName = modelDisplayName;
    // Kept in a variable because the delivery config below reports the delivery method back to
    // this same object.
    auto bindings = DictationSessionBindings::make(history, options.archive ? *options.archive : AudioArchive::shared(),
                                                   std::move(records));
    bindings->bind(deps);

    DictationRecognitionBindings::bind(deps, {options.engine, options.slicer, deps.activeRunCancellation});
    // Background recognition belongs to the recorder; without one there is none.
    if (AudioRecorder *recorder = options.recorder) {
        // The recorder is held by plain pointer here and in cancelBackgroundASR, so it must
        // outlive these dependencies and their copies.
        deps.consumeBackgroundASR =
            [recorder](const DictationRequest &request) -> QCoro::Task<std::optional<DictationBackgroundASRSnapshot>> {
            auto consuming = recorder->consumeBackgroundASRResult(request);
            const std::optional<BackgroundASRConsumption> taken = co_await std::move(consuming);
            if (!taken)
                co_return std::nullopt;
            co_return DictationRecognitionBindings::backgroundSnapshot(taken->result, taken->remainingPCM,
                                                                       taken->capturedContext, taken->capturedLanguage);
        };
        deps.cancelBackgroundASR = [recorder] { recorder->cancelBackgroundASR(); };
    } else {
        // Both ports stay callable without a recorder, so a caller needs no check of its own:
        // consuming gives nothing and cancelling does nothing.
        deps.consumeBackgroundASR = [](const DictationRequest &)
            -> QCoro::Task<std::optional<DictationBackgroundASRSnapshot>> { co_return std::nullopt; };
        deps.cancelBackgroundASR = [] {};
    }

    DictationPostProcessingBindings::bind(deps, {options.postProcessor, {}, vocabulary, deps.activeRunCancellation});

    deps.selectedText = [token = deps.activeRunCancellation]() {
        return SelectionCaptureService::captureSelectedText(token ? *token : CancellationToken{});
    };
    // One source serves both the app name and delivery, so replacing it in the options changes
    // both together.
    auto front = options.frontmostApplication ? options.frontmostApplication
                                              : [] { return Workspace::shared().frontmostApplication(); };
    // Asked at call time; an app with an empty name counts as no app, so callers never receive an
    // empty string.
    deps.appName = [front]() -> std::optional<QString> {
        const auto app = front();
        if (!app || app->localizedName.isEmpty())
            return std::nullopt;
        return app->localizedName;
    };

    // The active run's cancellation goes with the instruction, so cancelling the run stops the agent.
    auto router = options.agentRouter;
    const auto runToken = deps.activeRunCancellation;
    deps.usesDefaultAgent = true;
    // This port passes an empty output handler; defaultAgentDispatch below takes the same route
    // but forwards the caller's handler. Both read the shared token when called.
    deps.dispatchAgentPort = [router, runToken](const AskAnythingRequest &request) {
        return DictationAgentRouting::dispatch(router, request, {}, *runToken);
    };
    deps.defaultAgentDispatch = [router, runToken](const AskAnythingRequest &request, OutputHandler onTerminalOutput) {
        return DictationAgentRouting::dispatch(router, request, std::move(onTerminalOutput), *runToken);
    };

    DictationDeliveryBindings::Config delivery;
    delivery.ladder = options.deliveryLadder;
    delivery.pasteboard = options.pasteboard;
    delivery.frontmostApplication = front;
    delivery.noteDeliveryMethod = [bindings](std::optional<TranscriptionRecord::DeliveryMethod> method) {
        bindings->noteDeliveryMethod(method);
    };
    // A writer thread of its own, beside the history's: the record writes that follow
    // (and the disposition the run waits for after the paste) do not queue behind it.
    // Nothing needs it durable first: every later record still holds the text.
    delivery.queueSync = [](std::function<bool()> job) {
        static QThreadPool *writer = [] {
            // The static pool is shared by every set of dependencies in the process. With one
            // thread, sync jobs run one at a time, so two checkpoints are not written at once.
            auto *pool = new QThreadPool; // lives to the end: a sync may be in flight at exit
            pool->setMaxThreadCount(1);
            return pool;
        }();
        writer->start([job = std::move(job)] {
            // A failed sync is only logged; the run that queued the job is not told.
            if (!job())
                AppLog(QStringLiteral("DictationSession")).warning(QStringLiteral("undelivered checkpoint not synced to disk"));
        });
    };
    DictationDeliveryBindings::bind(deps, std::move(delivery));

    deps.localize = [](const QString &key) { return L10n::translated(key); };

    // Has to follow every bind call, which would otherwise overwrite the overrides. Ports are
    // replaced one by one, and a member of overrides that is not named here has no effect, so a
    // new overridable port needs its own line.
    const DictationSessionDependencies &o = options.overrides;
    replaceIfSet(deps.selectedText, o.selectedText);
    replaceIfSet(deps.appName, o.appName);
    replaceIfSet(deps.deliver, o.deliver);
    replaceIfSet(deps.deliverReporting, o.deliverReporting);
    replaceIfSet(deps.deliverPrepared, o.deliverPrepared);
    replaceIfSet(deps.deliverWithContext, o.deliverWithContext);
    replaceIfSet(deps.deliverWithContextReporting, o.deliverWithContextReporting);
    replaceIfSet(deps.deliverContinuous, o.deliverContinuous);
    replaceIfSet(deps.saveUndeliveredText, o.saveUndeliveredText);
    replaceIfSet(deps.updateUndeliveredDisposition, o.updateUndeliveredDisposition);
    replaceIfSet(deps.ackUndeliveredText, o.ackUndeliveredText);
    replaceIfSet(deps.updateRecordDisposition, o.updateRecordDisposition);
    replaceIfSet(deps.consumeBackgroundASR, o.consumeBackgroundASR);
    replaceIfSet(deps.cancelBackgroundASR, o.cancelBackgroundASR);
    replaceIfSet(deps.transcribeTail, o.transcribeTail);
    replaceIfSet(deps.preprocessAskAnything, o.preprocessAskAnything);
    replaceIfSet(deps.removeRecovery, o.removeRecovery);
    replaceIfSet(deps.incrementRetryCount, o.incrementRetryCount);
    return deps;
}

} // namespace brintovale
