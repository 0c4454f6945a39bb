#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// The settings one run obeys, frozen at admission (or at capture).
// `model` is the raw value of a transcription model ("qwen3-asr-0.6b-4bit").
struct DictationSessionSettings {
    QString model = QStringLiteral("qwen3-asr-0.6b-4bit");
    bool preserveAudio = false;
    bool dictatePostProcessing = false;
    bool translatePostProcessing = false;
    bool askAnythingPostProcessing = true;
    std::optional<QString> targetLanguage;
    bool agentModeEnabled = false;
    bool directInjection = false;
    bool hasVocabulary = false;
    bool rawASRMode = false;
    double shortAudioSkipSeconds = 0;
    qint64 shortAudioSkipCharacters = 0;

    friend bool operator==(const DictationSessionSettings &, const DictationSessionSettings &) = default;
};

inline const QString &cloudSentenceRecognitionModel()
{
    static const QString raw = QStringLiteral("doubao-sentence-recognition");
    return raw;
}

// Recordings strictly longer than this go to the long-recording recogniser.
inline double longRecordingThreshold(const QString &model)
{
    return model == cloudSentenceRecognitionModel() ? 55.0 : 30.0;
}

} // namespace brintovale
