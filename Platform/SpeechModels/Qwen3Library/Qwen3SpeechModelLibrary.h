#pragma once
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"

#include <functional>

namespace brintovale {

// The speech-model library with real recognition, alignment, diarization and voice
// activity: a folder that holds a Qwen3-ASR (or Qwen3 forced-aligner) checkpoint gets
// the CPU engine; a folder whose config.json is no Qwen3 one (the stand-in's test
// folders) keeps the stand-in. Diarization runs the speaker networks when both of
// their models are installed; while one is missing a load is refused with an error
// naming it, never a stand-in that guesses speakers. Voice activity runs Silero's network wherever its ONNX file is installed,
// and energy only while it is not. A model that is there but fails to load is an
// error, never a silent stand-in.
class Qwen3SpeechModelLibrary : public StandInSpeechModelLibrary {
public:
    // defaultForcedAlignerDirectory answers where the default aligner lies (asked
    // at every load, so a changed models folder counts); empty = none installed,
    // and alignment falls back to the stand-in's even spread.
    // The folders of the two speaker models (segmentation, embedding).
    struct SpeakerModelFolders {
        QString segmentation;
        QString embedding;
    };
    // defaultSpeakerModels answers where the default speaker models lie (asked at
    // every load); an empty folder = that model is not installed.
    explicit Qwen3SpeechModelLibrary(std::function<QString()> defaultForcedAlignerDirectory = {},
                                     std::function<SpeakerModelFolders()> defaultSpeakerModels = {});

    std::shared_ptr<SpeechRecognitionModel> loadRecognitionModel(const SpeechModelSource &source) override;
    std::shared_ptr<ForcedAlignerModel> loadForcedAligner(const SpeechModelSource &source) override;
    // Silero's network from the folder's ONNX file (the default one for an empty
    // source); energy voice activity only while no such file is installed.
    std::shared_ptr<VoiceActivityModel> loadVoiceActivityModel(const SpeechModelSource &source) override;
    void testLoadRecognitionModel(const SpeechModelSource &source, const LoadProgress &progress) override;
    // An empty source: the default speaker models. A folder: one that holds the two
    // models in "segmentation" and "embedding". Either model missing: SpeechModelError.
    std::shared_ptr<SpeakerDiarizationPipeline> loadDiarizationPipeline(const SpeechModelSource &source) override;

    // True when dir's config.json declares a Qwen3 thinker.
    static bool looksLikeQwen3Folder(const QString &dir);

    // The repository name of the default aligner.
    static QString forcedAlignerRepositoryName();
    // The first folder under modelsRoot, in the hub layout (qwen3-speech/models/<owner>/<name>)
    // and then the flat one (qwen3-speech/<owner>_<name>), that holds the default
    // aligner's config.json; empty when there is none.
    static QString findForcedAligner(const QString &modelsRoot);

    // The repositories of the default speaker models.
    static QString segmentationRepositoryID();
    static QString speakerEmbeddingRepositoryID();
    // Their folders under modelsRoot (hub layout qwen3-speech/models/<owner>/<name>,
    // then the flat qwen3-speech/<owner>_<name>) where their weights file lies; for
    // the segmentation model also the authors' pyannote/segmentation-3.0.
    static SpeakerModelFolders findSpeakerModels(const QString &modelsRoot);

    // Where the default voice-activity model's ONNX file lies (asked at every load);
    // empty = none installed.
    void setDefaultVoiceActivityModel(std::function<QString()> locateFile);
    // The default voice-activity model: its repository and its file inside it.
    static QString voiceActivityRepositoryID();
    static QString voiceActivityModelFile();
    // The ONNX file of a voice-activity model folder: the repository's file, or the
    // name Silero publishes it under; empty when the folder holds neither.
    static QString voiceActivityFileIn(const QString &dir);
    // The default model's file under modelsRoot, in the hub layout and then the flat
    // one; empty when there is none.
    static QString findVoiceActivityModel(const QString &modelsRoot);

private:
    std::function<QString()> m_defaultForcedAlignerDirectory;
    std::function<SpeakerModelFolders()> m_defaultSpeakerModels;
    std::function<QString()> m_defaultVoiceActivityModel;
};

} // namespace brintovale
