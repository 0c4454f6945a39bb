/*
 * Loads the live preview and two-stage settings from the store in the constructor and writes
 * changes back through assignPreference. The engine, punctuation and aggressiveness setters also
 * post one shared notification, so a listener can react to preview changes without connecting to
 * each signal. The processor choice uses its own signal alone.
 */
#include "Models/RealtimePreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"

namespace brintovale {

RealtimePreferences::RealtimePreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent)
{
    // An absent switch reads as false and, unlike the punctuation and aggressiveness keys below,
    // is not written back.
    m_enableRealtime = m_defaults->optBool(enableRealtimeKey).value_or(false);
    m_engine = RealtimeDictateEngine::qwen3ASR; // the only engine, whatever is stored
    if (!m_defaults->contains(punctuationKey))
        m_defaults->set(punctuationKey, rawValue(RealtimePunctuationMode::conservative));
    // A stored string that matches no case exactly, such as "Normal" for "normal", falls back to
    // conservative in memory while the store keeps the old string.
    m_punctuation = fromRawValue<RealtimePunctuationMode>(m_defaults->optString(punctuationKey))
                        .value_or(RealtimePunctuationMode::conservative);
    if (!m_defaults->contains(aggressivenessKey))
        m_defaults->set(aggressivenessKey, rawValue(RealtimePreviewAggressiveness::balanced));
    m_aggressiveness = fromRawValue<RealtimePreviewAggressiveness>(m_defaults->optString(aggressivenessKey))
                           .value_or(RealtimePreviewAggressiveness::balanced);
    m_twoStageExperiment = m_defaults->optBool(twoStageExperimentKey).value_or(false);
    // Only the exact string "configuredText" selects that processor; an absent key or other text
    // gives localQwen.
    m_processorChoice = m_defaults->optString(processorChoiceKey) == QStringLiteral("configuredText")
        ? TwoStageProcessorChoice::configuredText
        : TwoStageProcessorChoice::localQwen;
}

RealtimePreferences &RealtimePreferences::shared()
{
    return *Settings::shared().realtime;
}

void RealtimePreferences::setTwoStageProcessorChoice(TwoStageProcessorChoice value)
{
    // No notification name is passed, so setting an equal value writes the key and tells nobody.
    assignPreference(m_processorChoice, value, [&] { m_defaults->set(processorChoiceKey, rawValue(value)); },
                     [&] { Q_EMIT twoStageProcessorChoiceChanged(); });
}

void RealtimePreferences::setRealtimeDictateEngine(RealtimeDictateEngine value)
{
    // With a single engine the value cannot differ from the member, so the signal stays silent
    // while the key is still written and the notification still posted.
    assignPreference(
        m_engine, value, [&] { m_defaults->set(engineKey, rawValue(value)); },
        [&] { Q_EMIT realtimeDictateEngineChanged(); }, configChangedNotification);
}

void RealtimePreferences::setRealtimePunctuationMode(RealtimePunctuationMode value)
{
    assignPreference(
        m_punctuation, value, [&] { m_defaults->set(punctuationKey, rawValue(value)); },
        [&] { Q_EMIT realtimePunctuationModeChanged(); }, configChangedNotification);
}

void RealtimePreferences::setRealtimePreviewAggressiveness(RealtimePreviewAggressiveness value)
{
    assignPreference(
        m_aggressiveness, value, [&] { m_defaults->set(aggressivenessKey, rawValue(value)); },
        [&] { Q_EMIT realtimePreviewAggressivenessChanged(); }, configChangedNotification);
}

} // namespace brintovale
