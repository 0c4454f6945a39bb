#pragma once
#include "Platform/SpeechModels/SpeechRecognitionModel.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace brintovale {

namespace qwen3 {
class Qwen3AsrEngine;
}

// A Qwen3-ASR engine behind the library's recognition-model interface.
class Qwen3RecognitionModel : public SpeechRecognitionModel {
public:
    Qwen3RecognitionModel(QString repositoryID, std::unique_ptr<qwen3::Qwen3AsrEngine> engine);
    ~Qwen3RecognitionModel() override;

    QString repositoryID() const override { return m_repositoryID; }
    bool isLoaded() const override;
    QString decode(std::span<const float> samples, int sampleRate, const SpeechDecodeOptions &options) override;
    void unload() override;

private:
    QString m_repositoryID;
    std::mutex m_mutex; // one decode at a time; unload waits for it
    std::unique_ptr<qwen3::Qwen3AsrEngine> m_engine;
    std::atomic<bool> m_loaded{false}; // readable while a decode runs
};

} // namespace brintovale
