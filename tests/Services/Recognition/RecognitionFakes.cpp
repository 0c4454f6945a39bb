/*
 * Implements the fakes that recognition tests use in place of real models and providers. The
 * recording library hands out models that write their decode calls and live audio back into it, so
 * a test can inspect them after the run. The scripted provider plays queued steps, one for each
 * attempt, to succeed, fail or hang. A helper fills a whole environment with fixed answers. Data
 * that worker threads may touch together is guarded by the library's or the provider's mutex.
 */
#include "RecognitionFakes.h"
#include <QThread>
#include <thread>

namespace brintovale::test {

namespace {
// Keeps only a raw pointer to the library that made it, so the library must outlive its models.
class RecordingModel : public SpeechRecognitionModel {
public:
    explicit RecordingModel(RecordingSpeechLibrary *owner) : m_owner(owner) {}
    QString repositoryID() const override { return QStringLiteral("test/model"); }
    bool isLoaded() const override { return m_loaded; }
    QString decode(std::span<const float> samples, int rate, const SpeechDecodeOptions &options) override
    {
        // The counter goes up before the lock and the delay. If a second decode enters while one
        // is inside, it sees 2 and sets the flag, which stays set for the test to read.
        if (++m_owner->active > 1)
            m_owner->overlapped = true;
        {
            // Held only for the push, so the delay below blocks neither other decodes nor the live
            // calls that need the same mutex.
            std::lock_guard lock(m_owner->mutex);
            m_owner->calls.push_back({samples.size(), options});
        }
        if (m_owner->decodeDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_owner->decodeDelayMs.load()));
        struct Leave {
            RecordingSpeechLibrary *o;
            ~Leave() { --o->active; }
        } leave{m_owner};
        return StandInSpeechModelLibrary::decodeStandIn(samples, rate, options);
    }
    void unload() override { m_loaded = false; }
    void beginLive(const QString &context) override
    {
        // Contexts pile up over all sessions, but samples restart, so liveSamples holds the latest
        // session only.
        std::lock_guard lock(m_owner->mutex);
        m_owner->liveContexts.append(context);
        m_owner->liveSamples.clear();
        m_liveOn = true;
    }
    // As a real model: blocks count only between a begin and an end.
    void appendLive(std::span<const float> samples) override
    {
        std::lock_guard lock(m_owner->mutex);
        if (m_liveOn)
            m_owner->liveSamples.insert(m_owner->liveSamples.end(), samples.begin(), samples.end());
    }
    void endLive() override
    {
        // Samples stay in place after the end, so a test can still read them.
        std::lock_guard lock(m_owner->mutex);
        m_liveOn = false;
    }

private:
    RecordingSpeechLibrary *m_owner;
    bool m_loaded = true;
    bool m_liveOn = false; // under the owner's mutex
};
} // namespace

std::shared_ptr<SpeechRecognitionModel> RecordingSpeechLibrary::loadRecognitionModel(const SpeechModelSource &source)
{
    // Called for its checks alone and its result dropped. If it throws, the load is not counted
    // and no recording model is made.
    StandInSpeechModelLibrary::loadRecognitionModel(source); // the real folder checks
    if (loadLatch)
        loadLatch->wait();
    // Counted after the latch, so a load that is still held back does not show up in loads.
    ++loads;
    return std::make_shared<RecordingModel>(this);
}

void ScriptedProvider::prewarm()
{
    // Counted before the wait, so a test can see that a prewarm has begun while it is still held.
    // loaded turns true only when the latch has opened and no error is set.
    ++prewarms;
    if (prewarmLatch)
        prewarmLatch->wait();
    if (prewarmError)
        throw TranscriptionError::engineInitFailed(*prewarmError);
    loaded = true;
}

RecognitionResult ScriptedProvider::transcribeStructured(const QString &, const RecognitionProgress &,
                                                         const CancellationToken &token)
{
    ++attempts;
    Step step;
    {
        // The step is taken out under the lock and acted on after it, so a hanging attempt does
        // not block others. With no steps left, a default Step decides the outcome.
        std::lock_guard lock(mutex);
        if (!steps.empty()) {
            step = steps.front();
            steps.pop_front();
        }
    }
    switch (step.kind) {
    case Step::succeed:
        return step.result;
    case Step::fail:
        throw std::runtime_error(step.error.toStdString());
    case Step::hang:
        // With a latch, the hang ignores cancellation and ends in the step's error once released,
        // like work that can't be interrupted. Without one, it polls the token every 5 ms and
        // leaves through the cancellation error.
        if (step.latch) {
            step.latch->wait();
        } else {
            while (!token.isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            token.throwIfCancelled();
        }
        throw std::runtime_error(step.error.toStdString());
    }
    return {};
}

RecognitionEnvironment testEnvironment(std::shared_ptr<SpeechModelLibrary> library, const QString &folder)
{
    RecognitionEnvironment e;
    e.library = std::move(library);
    // The folder is captured by value, so the environment may outlive the caller's string. The
    // result is a subfolder, distinct from the model folder returned below.
    e.modelDirectory = [folder]() -> QString { return folder + QStringLiteral("/models-root"); };
    e.promptContext = [] { return std::optional<QString>(QStringLiteral("prefs prompt")); };
    e.languageHint = [] { return std::optional<QString>(); };
    e.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    e.applyModelDownloadEnvironment = [] {};
    // Answers yes without looking at the disk; tests that need another answer replace the member,
    // as they can with each function here.
    e.isDownloaded = [](TranscriptionModel) { return true; };
    e.refreshNow = [] {};
    e.loadableQwenModelLocation = [folder](TranscriptionModel) {
        return QwenModelLocation{folder, QStringLiteral("test/model")};
    };
    e.diarizationSource = [] { return SpeechModelSource{}; };
    e.forcedAlignerSource = [] { return SpeechModelSource{}; };
    // The real file reader, unlike the canned answers above, so tests that go through it need an
    // actual audio file.
    e.readAudio = &RecognitionEnvironment::readAudioFile;
    return e;
}

} // namespace brintovale::test
