/*
 * Runs a check named on the command line against the application delegate, without the normal
 * launch. The registry of checks is filled first, then the arguments are matched against it, and a
 * match creates a host and a service that live on after launch returns. The service asks for the
 * host through a function that gives null once the delegate is destroyed. Through the host a check
 * reads and resets the app state, dictates a file, or gets a file pipeline whose output goes back
 * into that same state.
 */
#include "App/HeadlessSelfCheck.h"

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/AppStatePipelineOutput.h"
#include "App/CompanionModels.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptStore.h"
#include "Services/LanguageModels/SharedLanguageModelSources.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/SelfCheck/HeadlessCheckHost.h"
#include "Services/SelfCheck/HeadlessSelfCheckService.h"
#include "Services/Vocabulary/VocabularyStore.h"
#include "Views/Diagnostics/WindowLifecycleSelfCheckRunner.h"

#include <QPointer>

namespace brintovale {

namespace {

// May be called repeatedly: requested() and launch() both do so, and a filled registry is left as
// it is, so no check is listed twice.
void installRegistry()
{
    QList<HeadlessCheckDescriptor> &registry = HeadlessCheckRegistry::descriptors();
    if (!registry.isEmpty())
        return;
    registry.append(WindowLifecycleSelfCheckDescriptor::descriptor());
    registry.append(VocabularySelfCheckDescriptor::descriptor());
}

// The application delegate as the checks see it.
class DelegateCheckHost final : public HeadlessCheckHost {
public:
    // Holds the delegate weakly. The status methods use it without a test, so callers must get the
    // host through the lookup in launch(), which tests alive() first.
    explicit DelegateCheckHost(AppDelegate &delegate) : m_delegate(&delegate) {}

    bool alive() const { return !m_delegate.isNull(); }

    HeadlessAppStatus appStatus() const override
    {
        AppState &state = m_delegate->appState();
        HeadlessAppStatus s;
        // Three resting states keep their identity and every other status becomes "other". A new
        // pipeline status therefore lands there unless it gets a case.
        switch (state.currentStatus()) {
        case PipelineStatus::idle: s.phase = HeadlessAppStatus::Phase::idle; break;
        case PipelineStatus::complete: s.phase = HeadlessAppStatus::Phase::complete; break;
        case PipelineStatus::error: s.phase = HeadlessAppStatus::Phase::error; break;
        default: s.phase = HeadlessAppStatus::Phase::other; break;
        }
        s.errorMessage = state.errorMessage();
        s.recoveryCount = int(state.recoveryRecordings().size());
        return s;
    }

    // Clears what an earlier run left behind, so that a check does not mistake an old error or
    // completion for its own. Values already at rest are not set again, apart from the task text,
    // which is written each time.
    void resetAppStatus() override
    {
        AppState &state = m_delegate->appState();
        if (state.currentStatus() != PipelineStatus::idle)
            state.setCurrentStatus(PipelineStatus::idle);
        if (state.progress() != 0)
            state.setProgress(0);
        if (state.errorMessage())
            state.setErrorMessage(std::nullopt);
        state.setCurrentTaskDescription(QStringLiteral("等待设备连接..."));
    }

    // The arguments are taken by value because the coroutine can suspend and outlive the caller's
    // variables. If the delegate is gone it finishes at once without reporting an error.
    QCoro::Task<> handleDictation(QString url, DictationMode mode, std::optional<TranscriptionModel> model) override
    {
        QPointer<AppDelegate> delegate = m_delegate;
        if (!delegate)
            co_return;
        auto running = delegate->handleDictation(url, mode, model);
        co_await std::move(running);
    }

    // The host keeps a share of the pipeline, so it stays alive even if the check drops its own.
    // Installing another one releases the host's share of the former.
    std::shared_ptr<Pipeline> installPipeline(std::shared_ptr<TranscriptStore> store) override
    {
        const auto companions = companionModels();
        Pipeline::Dependencies deps;
        deps.readiness = [companions](TranscriptionModel m) { return companions->importedTranscriptionReadiness(m); };
        deps.transcriptStore = store;
        QPointer<AppDelegate> delegate = m_delegate;
        // Creates a fresh output on each request, and gives null once the delegate, and with it
        // the app state, is gone.
        deps.applicationOutput = [delegate]() -> std::shared_ptr<ImportedTranscriptionOutput> {
            if (!delegate)
                return nullptr;
            return std::make_shared<AppStatePipelineOutput>(delegate->appState());
        };
        m_pipeline = std::make_shared<Pipeline>(std::move(deps));
        return m_pipeline;
    }

private:
    QPointer<AppDelegate> m_delegate;
    std::shared_ptr<Pipeline> m_pipeline;
};

} // namespace

bool HeadlessSelfCheck::requested(const QStringList &arguments)
{
    installRegistry();
    return HeadlessSelfCheckService::hasHeadlessCheckArgument(arguments, HeadlessCheckRegistry::descriptors());
}

void HeadlessSelfCheck::useNonPersistingSettings() { UserDefaults::useNonPersistingStores(); }

bool HeadlessSelfCheck::launch(AppDelegate &delegate, const QStringList &arguments)
{
    installRegistry();
    if (!requested(arguments))
        return false;
    // The launch that builds the services does not run, so the prompt composer and
    // the local model read the (in-memory) preferences from here.
    SharedLanguageModelSources::installPreferenceSources(&VocabularyStore::sharedPromptSnapshot);
    // Static because the check goes on running on the event loop after this function has returned.
    // The raw host pointer captured below relies on that lifetime.
    static std::unique_ptr<DelegateCheckHost> host;
    static std::unique_ptr<HeadlessSelfCheckService> service;
    host = std::make_unique<DelegateCheckHost>(delegate);
    DelegateCheckHost *hostPointer = host.get();
    service = std::make_unique<HeadlessSelfCheckService>(
        arguments, HeadlessCheckOutput::process(),
        [hostPointer]() -> HeadlessCheckHost * { return hostPointer->alive() ? hostPointer : nullptr; });
    return service->launchHeadlessCheckIfNeeded();
}

} // namespace brintovale
