/*
 * Works out whether a model can be used, loads it when asked, and reports each step on the engine
 * banner. Readiness comes from the download state first and the engine second; a banner sync only
 * displays that answer, while an activation goes on to load the model. The cloud test skips the
 * readiness question, loads its fixed model and transcribes a sample. Each public operation hands
 * a copy of the use case to a free coroutine. Activation and the test also share a flag with their
 * progress callback, cleared before the final status is shown.
 */
#include "Services/ModelSettings/EngineActivation.h"

#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Errors/EngineSupersededError.h"
#include "Services/Recognition/RecognitionErrorText.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <qcoro/qcorosignal.h>

namespace brintovale {

namespace {

QString tr_(const QString &key) { return L10n::translated(key); }

EngineActivationStatus status(TranscriptionModel model, EngineActivationPhase phase, const QString &text)
{
    return {model, std::move(phase), text};
}

// Turns the engine's QFuture calls into awaitable tasks. It holds a plain reference, so the engine
// must outlive this object and its running tasks.
class UnifiedEngineControl final : public EngineActivationEngineControlling {
public:
    explicit UnifiedEngineControl(UnifiedTranscriptionEngine &engine) : m_engine(engine) {}
    QCoro::Task<bool> isReady(TranscriptionModel model) override { co_return m_engine.isReady(model); }
    QCoro::Task<void> initializeEngine(TranscriptionModel model, RecognitionProgress progress) override
    {
        // The watcher lives in the coroutine frame and so survives the suspension. A future that
        // has already finished skips the wait and goes straight to the line that surfaces its
        // outcome.
        QFutureWatcher<void> watcher;
        watcher.setFuture(m_engine.initializeEngine(model, std::move(progress)));
        if (!watcher.isFinished())
            co_await qCoro(&watcher, &QFutureWatcherBase::finished);
        watcher.future().waitForFinished(); // rethrows the load's failure
    }
    QCoro::Task<RecognitionResult> transcribeStructuredWithRetry(AudioSlice slice, int index, int maxRetries,
                                                                 bool chunked, double plainChunkSeconds,
                                                                 bool segmentation, RecognitionProgress progress) override
    {
        QFutureWatcher<RecognitionResult> watcher;
        watcher.setFuture(m_engine.transcribeStructuredWithRetry(std::move(slice), index, maxRetries, chunked,
                                                                 plainChunkSeconds, segmentation, std::move(progress)));
        if (!watcher.isFinished())
            co_await qCoro(&watcher, &QFutureWatcherBase::finished);
        RecognitionResult result = watcher.future().result(); // rethrows a failure
        co_return result;
    }

private:
    UnifiedTranscriptionEngine &m_engine;
};

// A model without a managed download skips the first test and depends on the engine alone. For the
// others, an empty isDownloaded callback counts as not downloaded, and the engine is then not
// asked.
QCoro::Task<EngineActivationReadiness> readinessOf(EngineActivationUseCase self, TranscriptionModel model)
{
    if (supportsManagedDownload(model) && !(self.isDownloaded && self.isDownloaded(model)))
        co_return EngineActivationReadiness::notDownloaded;
    bool ready = false;
    if (self.engine) {
        QCoro::Task<bool> asked = self.engine->isReady(model);
        ready = co_await std::move(asked);
    }
    co_return ready ? EngineActivationReadiness::ready : EngineActivationReadiness::needsActivation;
}

} // namespace

// The returned pointer owns only the adapter; the engine stays with its owner.
std::shared_ptr<EngineActivationEngineControlling> EngineActivationEngineControlling::unified(UnifiedTranscriptionEngine &engine)
{
    return std::make_shared<UnifiedEngineControl>(engine);
}

EngineActivationStatus EngineActivationMachine::activatingStatus(TranscriptionModel model)
{
    return status(model, {EngineActivationPhase::Kind::activating, {}},
                  L10n::render(QStringLiteral("正在加载 {0}..."), {displayName(model)}));
}

EngineActivationStatus EngineActivationMachine::readyStatus(TranscriptionModel model)
{
    return status(model, {EngineActivationPhase::Kind::ready, {}}, L10n::render(QStringLiteral("{0} 就绪"), {displayName(model)}));
}

EngineActivationStatus EngineActivationMachine::notDownloadedStatus(TranscriptionModel model)
{
    return status(model, {EngineActivationPhase::Kind::idle, {}}, L10n::render(QStringLiteral("{0} 未下载"), {displayName(model)}));
}

// Rethrows the stored exception just to learn its type, so the pointer must not be null. Whatever
// is not a superseded load falls through to the failed status.
std::optional<EngineActivationStatus> EngineActivationMachine::failureStatus(const std::exception_ptr &error,
                                                                             TranscriptionModel model)
{
    try {
        std::rethrow_exception(error);
    } catch (const EngineSupersededError &) {
        return std::nullopt;
    } catch (...) {
    }
    // The specific reason travels in the phase's message, while the status text stays a general
    // line.
    return status(model, EngineActivationPhase::failed(recognitionErrorText(error)), tr_(QStringLiteral("引擎加载失败")));
}

TranscriptionModel EngineActivationUseCase::selection() const
{
    return currentSelection ? currentSelection() : Settings::shared().transcription->selectedModel();
}

// The returned callback keeps its own share of the flag, so it may be called even after the
// operation has ended.
RecognitionProgress EngineActivationUseCase::forwardProgress(std::shared_ptr<bool> live) const
{
    EngineStatusDisplaying *target = display;
    return [target, live](const QString &text) {
        // Called from any thread: the text reaches the display on the main thread.
        QMetaObject::invokeMethod(qApp, [target, live, text] {
            // The flag is a plain bool without locking. It is tested here, inside the queued call,
            // and not when the text is posted, so the operation that clears it has to run on the
            // main thread too.
            if (target && *live)
                target->updateEngineStatusText(text);
        }, Qt::QueuedConnection);
    };
}

// Deliberately not a coroutine: a member coroutine's frame would hold only the this pointer, while
// passing *this by value puts a copy of the use case in the frame.
QCoro::Task<EngineActivationReadiness> EngineActivationUseCase::determineReadiness(TranscriptionModel model) const
{
    return readinessOf(*this, model);
}

namespace {

QCoro::Task<void> syncBanner(EngineActivationUseCase self, TranscriptionModel model)
{
    QCoro::Task<EngineActivationReadiness> asked = readinessOf(self, model);
    const EngineActivationReadiness readiness = co_await std::move(asked);
    // Read after the wait, because the selection can change while the engine is being asked. If a
    // sync for one model is pending and the user picks another, the late answer is dropped.
    const TranscriptionModel selected = self.currentSelection ? self.currentSelection()
                                                              : Settings::shared().transcription->selectedModel();
    if (selected != model || !self.display)
        co_return; // a result for a model no longer selected changes nothing
    // Tested before the displayed phase, so a ready engine replaces even a failure shown for the
    // same model.
    if (readiness == EngineActivationReadiness::ready) {
        self.display->showEngineStatus(EngineActivationMachine::readyStatus(model));
        co_return;
    }
    // Only a status of this same model is protected; a failure left over from another model is
    // overwritten below.
    const auto kind = self.display->displayedEnginePhase().kind;
    if (self.display->displayedEngineModel() == model
        && (kind == EngineActivationPhase::Kind::activating || kind == EngineActivationPhase::Kind::failed))
        co_return; // a load in progress, or the last failure, stays visible
    // Both outcomes show the idle phase, since an empty phase defaults to idle; only the text
    // differs.
    if (readiness == EngineActivationReadiness::notDownloaded)
        self.display->showEngineStatus(EngineActivationMachine::notDownloadedStatus(model));
    else
        self.display->showEngineStatus(status(model, {}, tr_(QStringLiteral("引擎未加载"))));
}

QCoro::Task<void> activateModel(EngineActivationUseCase self, TranscriptionModel model, RecognitionProgress progress,
                                std::shared_ptr<bool> live)
{
    QCoro::Task<EngineActivationReadiness> asked = readinessOf(self, model);
    const EngineActivationReadiness readiness = co_await std::move(asked);
    // Without a display the activation stops here and loads nothing.
    if (!self.display)
        co_return;
    if (readiness == EngineActivationReadiness::notDownloaded) {
        self.display->showEngineStatus(EngineActivationMachine::notDownloadedStatus(model));
        co_return;
    }
    if (readiness == EngineActivationReadiness::ready) {
        self.display->showEngineStatus(EngineActivationMachine::readyStatus(model));
        co_return;
    }
    self.display->showEngineStatus(EngineActivationMachine::activatingStatus(model));
    // The exception is kept past the try block so that success and failure both clear the flag
    // before a final status appears. Otherwise a queued progress text could replace "ready" or the
    // failure line.
    std::exception_ptr error;
    try {
        QCoro::Task<void> load = self.engine->initializeEngine(model, progress);
        co_await std::move(load);
    } catch (...) {
        error = std::current_exception();
    }
    *live = false;
    if (!error) {
        self.display->showEngineStatus(EngineActivationMachine::readyStatus(model));
        co_return;
    }
    // No status comes back for a superseded load, so the banner is left as it is.
    if (const auto failure = EngineActivationMachine::failureStatus(error, model))
        self.display->showEngineStatus(*failure);
}

// Reports failures of loading and recognition as a result value, not as an exception. Unlike
// activation it also runs without a display, in which case only the returned value tells the
// outcome.
QCoro::Task<DoubaoSentenceRecognitionTestResult> runTest(EngineActivationUseCase self, QString sampleURL,
                                                          RecognitionProgress progress, std::shared_ptr<bool> live)
{
    const TranscriptionModel cloud = TranscriptionModel::doubaoSentenceRecognition;
    EngineStatusDisplaying *display = self.display;
    if (display)
        display->showEngineStatus(status(cloud, {EngineActivationPhase::Kind::activating, {}},
                                         tr_(QStringLiteral("正在测试豆包一句话识别..."))));
    // Builds the banner status and the returned result from one reason, so the two cannot
    // disagree.
    const auto fail = [display, cloud](const QString &reason) {
        if (display)
            display->showEngineStatus(status(cloud, EngineActivationPhase::failed(reason), tr_(QStringLiteral("测试失败"))));
        return DoubaoSentenceRecognitionTestResult::failure(reason);
    };
    std::exception_ptr error;
    RecognitionResult result;
    try {
        QCoro::Task<void> load = self.engine->initializeEngine(cloud, progress);
        co_await std::move(load);
        AudioSlice slice{sampleURL, sampleURL, 0, 0, 0};
        // Slice index 0 with a retry limit of 3; chunked plain transcription and imported-file
        // segmentation are both off.
        QCoro::Task<RecognitionResult> recognition =
            self.engine->transcribeStructuredWithRetry(slice, 0, 3, false, 30, false, progress);
        result = co_await std::move(recognition);
    } catch (...) {
        error = std::current_exception();
    }
    *live = false;
    if (error)
        co_return fail(recognitionErrorText(error));
    // A call that succeeds but yields only whitespace counts as a failed test. On success the
    // trimmed text is what the caller receives.
    const QString text = result.fullText().trimmed();
    if (text.isEmpty())
        co_return fail(tr_(QStringLiteral("测试返回空结果")));
    if (display)
        display->showEngineStatus(status(cloud, {EngineActivationPhase::Kind::ready, {}}, tr_(QStringLiteral("豆包一句话识别就绪"))));
    co_return DoubaoSentenceRecognitionTestResult::success(text);
}

} // namespace

QCoro::Task<void> EngineActivationUseCase::syncBannerStatus(TranscriptionModel model) const
{
    return syncBanner(*this, model);
}

QCoro::Task<void> EngineActivationUseCase::activate(TranscriptionModel model) const
{
    // A fresh flag for each operation: ending one activation does not silence the progress of
    // another.
    auto live = std::make_shared<bool>(true);
    return activateModel(*this, model, forwardProgress(live), live);
}

QCoro::Task<DoubaoSentenceRecognitionTestResult>
EngineActivationUseCase::runDoubaoSentenceRecognitionTest(QString sampleURL) const
{
    auto live = std::make_shared<bool>(true);
    return runTest(*this, std::move(sampleURL), forwardProgress(live), live);
}

} // namespace brintovale
