#pragma once
#include "Platform/SpeechModels/SpeechRecognitionModel.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace brintovale {

namespace qwen3 {
class Qwen3AsrEngine;
struct TranscriptionOptions;
struct TranscriptionResult;
}

// A Qwen3-ASR engine behind the library's recognition-model interface. The live
// clip of a recording is a stream of the engine fed on a worker thread of its
// own; a decode whose samples begin with the live ones finishes that stream.
class Qwen3RecognitionModel : public SpeechRecognitionModel {
public:
    Qwen3RecognitionModel(QString repositoryID, std::unique_ptr<qwen3::Qwen3AsrEngine> engine);
    ~Qwen3RecognitionModel() override;

    QString repositoryID() const override { return m_repositoryID; }
    bool isLoaded() const override;
    QString decode(std::span<const float> samples, int sampleRate, const SpeechDecodeOptions &options) override;
    void unload() override;

    void beginLive(const QString &context) override;
    void appendLive(std::span<const float> samples) override;
    void endLive() override;

    // What the live clip did, for tests: decodes it finished, of the last one
    // the encoder blocks it found done and those of them whose decoder entries
    // it used as they were, and whether fed samples still wait for the worker.
    struct LiveStats {
        int decodes = 0;
        int readyBlocks = 0;
        int keptBlocks = 0;
        bool waiting = false;
    };
    LiveStats liveStats() const;

    // What the kept work of keepWork decodes did, for tests: decodes that went on
    // from the kept stream, that started it anew, and repeats answered at once.
    struct KeptStats {
        int continued = 0;
        int fresh = 0;
        int repeats = 0;
    };
    KeptStats keptStats() const;

private:
    struct Live;
    struct Kept;
    void stopLive();
    // A keepWork decode, under m_mutex.
    qwen3::TranscriptionResult decodeKeepingWork(std::span<const float> samples, const qwen3::TranscriptionOptions &o,
                                                 int *keptBlocks);

    QString m_repositoryID;
    mutable std::mutex m_mutex; // one decode at a time; unload waits for it
    std::unique_ptr<qwen3::Qwen3AsrEngine> m_engine;
    std::atomic<bool> m_loaded{false}; // readable while a decode runs
    std::unique_ptr<Live> m_live;
    std::unique_ptr<Kept> m_kept; // under m_mutex; dropped before the engine
};

} // namespace brintovale
