#pragma once
#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

class AgentPreferences;
class AudioPreferences;
class PostProcessingPreferences;
struct ActiveSkillSnapshot;
struct VocabularyPromptSnapshot;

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

    // The preference groups and snapshots the live settings are read from.
    struct LiveSources {
        const AudioPreferences *audio = nullptr;
        const PostProcessingPreferences *postProcessing = nullptr;
        const AgentPreferences *agent = nullptr;
        std::function<ActiveSkillSnapshot()> skills;
        std::function<VocabularyPromptSnapshot()> vocabulary;
    };
    // The shared groups, the shared skill manager, and the vocabulary source
    // given (an empty vocabulary when none).
    static LiveSources sharedSources(std::function<VocabularyPromptSnapshot()> vocabulary = {});

    // The settings in force now. The model is always the one on-device model,
    // Ask Anything is always post-processed and the one-pass context is never
    // used, whatever the stored preferences say. Main thread.
    static DictationSessionSettings live(const LiveSources &sources);
    static DictationSessionSettings live() { return live(sharedSources()); }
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
