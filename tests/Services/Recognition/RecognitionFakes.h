#pragma once
#include "Errors/TranscriptionError.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include "tests/Support/PitchStandInDiarizer.h"
#include "Services/Recognition/ASREngineProvider.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace brintovale::test {

// A gate a fake blocks on until the test opens it.
class Latch {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// The stand-in library whose recognition models record every decode and notice overlap,
// its speakers told apart by pitch.
class RecordingSpeechLibrary : public test::PitchDiarizingStandInLibrary {
public:
    struct Call {
        size_t samples;
        SpeechDecodeOptions options;
    };
    std::shared_ptr<SpeechRecognitionModel> loadRecognitionModel(const SpeechModelSource &source) override;

    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> decodeDelayMs{0};
    std::atomic<int> loads{0};
    std::atomic<int> cacheReleases{0};
    QStringList liveContexts; // beginLive's, under mutex
    std::vector<float> liveSamples; // appendLive's since the last beginLive, under mutex
    Latch *loadLatch = nullptr;     // a load waits for it
    void releaseCaches() override { ++cacheReleases; }
};

// A scripted recognizer for the engine: each attempt takes the next step.
class ScriptedProvider : public ASREngineProvider {
public:
    struct Step {
        enum Kind { succeed, fail, hang } kind = succeed;
        RecognitionResult result;
        QString error;
        Latch *latch = nullptr; // hang: wait for it (or cancellation), then fail with error
    };

    std::deque<Step> steps;
    double timeout = 3600;
    std::atomic<int> attempts{0};
    std::atomic<int> prewarms{0};
    std::atomic<int> unloads{0};
    std::atomic<bool> loaded{false};
    Latch *prewarmLatch = nullptr;
    std::optional<QString> prewarmError;
    std::mutex mutex;

    bool isLoaded() const override { return loaded.load(); }
    double transcriptionTimeout() const override { return timeout; }
    void prewarm() override;
    QString transcribe(const QString &, const RecognitionProgress &, const CancellationToken &) override
    {
        return QString();
    }
    RecognitionResult transcribeStructured(const QString &path, const RecognitionProgress &progress,
                                           const CancellationToken &token) override;
    void unload() override
    {
        ++unloads;
        loaded = false;
    }
    QString typeName() const override { return QStringLiteral("ScriptedProvider"); }
};

// Ports with the model reported downloaded and located in folder.
RecognitionEnvironment testEnvironment(std::shared_ptr<SpeechModelLibrary> library, const QString &folder);

} // namespace brintovale::test
