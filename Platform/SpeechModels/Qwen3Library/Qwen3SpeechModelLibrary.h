#pragma once
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"

#include <functional>

namespace brintovale {

// The speech-model library with real recognition and alignment: a folder that
// holds a Qwen3-ASR (or Qwen3 forced-aligner) checkpoint gets the CPU engine; a
// folder whose config.json is no Qwen3 one (the stand-in's test folders) keeps the
// stand-in, as do voice activity and diarization. A Qwen3 folder that fails to
// load is an error, never a silent stand-in.
class Qwen3SpeechModelLibrary : public StandInSpeechModelLibrary {
public:
    // defaultForcedAlignerDirectory answers where the default aligner lies (asked
    // at every load, so a changed models folder counts); empty = none installed,
    // and alignment falls back to the stand-in's even spread.
    explicit Qwen3SpeechModelLibrary(std::function<QString()> defaultForcedAlignerDirectory = {});

    std::shared_ptr<SpeechRecognitionModel> loadRecognitionModel(const SpeechModelSource &source) override;
    std::shared_ptr<ForcedAlignerModel> loadForcedAligner(const SpeechModelSource &source) override;
    void testLoadRecognitionModel(const SpeechModelSource &source, const LoadProgress &progress) override;

    // True when dir's config.json declares a Qwen3 thinker.
    static bool looksLikeQwen3Folder(const QString &dir);

    // The repository name of the default aligner.
    static QString forcedAlignerRepositoryName();
    // The first folder under modelsRoot, in the hub layout (qwen3-speech/models/<owner>/<name>)
    // and then the flat one (qwen3-speech/<owner>_<name>), that holds the default
    // aligner's config.json; empty when there is none.
    static QString findForcedAligner(const QString &modelsRoot);

private:
    std::function<QString()> m_defaultForcedAlignerDirectory;
};

} // namespace brintovale
