/*
 * Collects the preferences, active skills and vocabulary into one plain settings value.
 * sharedSources names where to read and live does the reading, so the result no longer follows
 * later preference changes. A source that is absent leaves its settings off or at zero.
 */
#include "Services/DictationSession/DictationSessionSettings.h"

#include "Models/AgentPreferences.h"
#include "Models/AudioPreferences.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/VocabularyPromptSnapshot.h"
#include "Services/LanguageModels/AISkillManager.h"
#include "Services/LanguageModels/ActiveSkillSnapshot.h"

namespace brintovale {

DictationSessionSettings::LiveSources
DictationSessionSettings::sharedSources(std::function<VocabularyPromptSnapshot()> vocabulary)
{
    LiveSources s;
    s.audio = &AudioPreferences::shared();
    s.postProcessing = &PostProcessingPreferences::shared();
    s.agent = &AgentPreferences::shared();
    // A callable rather than a snapshot, so skills are captured when live runs, not when the
    // sources are put together.
    s.skills = [] { return ActiveSkillSnapshot::capture(AISkillManager::shared()); };
    s.vocabulary = std::move(vocabulary);
    return s;
}

DictationSessionSettings DictationSessionSettings::live(const LiveSources &sources)
{
    DictationSessionSettings s;
    s.model = QStringLiteral("qwen3-asr-0.6b-4bit");
    s.preserveAudio = sources.audio && sources.audio->enableAudioPreservation();
    if (sources.postProcessing) {
        s.dictatePostProcessing = sources.postProcessing->enableDictatePostProcessing();
        s.translatePostProcessing = sources.postProcessing->enableTranslatePostProcessing();
        s.targetLanguage = sources.postProcessing->targetLanguage();
    }
    s.askAnythingPostProcessing = true;
    s.agentModeEnabled = sources.agent && sources.agent->agentModeEnabled();
    s.directInjection = false;
    s.hasVocabulary = sources.vocabulary && sources.vocabulary().termCount > 0;
    // Captured once, so raw mode and both thresholds come from the same state of the skills.
    const ActiveSkillSnapshot skills = sources.skills ? sources.skills() : ActiveSkillSnapshot{};
    s.rawASRMode = skills.rawASR;
    // Both thresholds come from the dictate policy, whatever the mode.
    s.shortAudioSkipSeconds = skills.dictatePolicy.skipShortAudioBelow.value_or(0);
    s.shortAudioSkipCharacters = skills.dictatePolicy.skipShortTextBelow.value_or(0);
    return s;
}

} // namespace brintovale
