/*
 * Loads the post-processing settings from the user-defaults store once, in the constructor, into
 * members that the getters read. Loading can also write: absent switches are stored as true, and a
 * vocabulary found under the older key is moved to the current one. The setters other than the
 * mode's go through assignPreference, which updates the member, writes the key and then signals a
 * change; the mode setter touches memory alone.
 */
#include "Models/PostProcessingPreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"

namespace brintovale {

namespace {
// Stores true when the key is absent, so the default becomes explicit in the store. A key that is
// present but yields no boolean gives false, not true.
bool loadSwitchDefaultingTrue(UserDefaults &d, const QString &key)
{
    if (!d.contains(key))
        d.set(key, true);
    return d.optBool(key).value_or(false);
}
} // namespace

PostProcessingPreferences::PostProcessingPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent)
{
    // The parameter has been moved into the base class, so the store must be reached through
    // m_defaults. It is dereferenced at once and may not be null.
    UserDefaults &d = *m_defaults;
    m_dictate = loadSwitchDefaultingTrue(d, dictateKey);
    m_translate = loadSwitchDefaultingTrue(d, translateKey);
    // Read after both switches because the fallback depends on them: with no recognised mode,
    // dictate false and translate true give postprocessing, while both false give raw.
    const QString mode = d.optString(modeKey).value_or(QString());
    if (mode == QStringLiteral("raw"))
        m_mode = ASRProcessingMode::raw;
    else if (mode == QStringLiteral("postprocessing") || mode == QStringLiteral("preprocessing"))
        m_mode = ASRProcessingMode::postprocessing;
    else
        m_mode = (m_dictate || m_translate) ? ASRProcessingMode::postprocessing : ASRProcessingMode::raw;
    m_askAnything = loadSwitchDefaultingTrue(d, askAnythingKey);
    m_targetLanguage = d.optString(targetLanguageKey).value_or(QStringLiteral("en"));
    m_codeSwitching = d.optString(codeSwitchingKey) == QStringLiteral("naturalize") ? CodeSwitchingMode::naturalize
                                                                                    : CodeSwitchingMode::preserve;
    const QString structure = d.optString(structureKey).value_or(QString());
    m_structure = structure == QStringLiteral("medium") ? StructureLevel::medium
        : structure == QStringLiteral("low")            ? StructureLevel::low
                                                        : StructureLevel::high;
    const QString vocabulary = d.optString(vocabularyKey).value_or(QString());
    const QString legacy = d.optString(legacyVocabularyKey).value_or(QString());
    // A non-empty value under the current key wins, and the older key is dropped unread by later
    // runs.
    if (!vocabulary.isEmpty()) {
        m_vocabulary = vocabulary;
        d.remove(legacyVocabularyKey);
    } else if (!legacy.isEmpty()) {
        // Written before the removal, so the text is at no point absent from both keys.
        d.set(vocabularyKey, legacy);
        d.remove(legacyVocabularyKey);
        m_vocabulary = legacy;
    }
    m_autoLearning = loadSwitchDefaultingTrue(d, autoLearningKey);
}

PostProcessingPreferences &PostProcessingPreferences::shared()
{
    return *Settings::shared().postProcessing;
}

void PostProcessingPreferences::setAsrProcessingMode(ASRProcessingMode value)
{
    // An equal value returns early, so observers are not told of a change that did not happen.
    if (m_mode == value)
        return;
    m_mode = value;
    Q_EMIT asrProcessingModeChanged();
}

void PostProcessingPreferences::setEnableDictatePostProcessing(bool value)
{
    assignPreference(m_dictate, value, [&] { m_defaults->set(dictateKey, value); },
                     [&] { Q_EMIT enableDictatePostProcessingChanged(); });
}

void PostProcessingPreferences::setEnableTranslatePostProcessing(bool value)
{
    assignPreference(m_translate, value, [&] { m_defaults->set(translateKey, value); },
                     [&] { Q_EMIT enableTranslatePostProcessingChanged(); });
}

void PostProcessingPreferences::setTargetLanguage(const QString &value)
{
    assignPreference(m_targetLanguage, value, [&] { m_defaults->set(targetLanguageKey, value); },
                     [&] { Q_EMIT targetLanguageChanged(); });
}

void PostProcessingPreferences::setCodeSwitchingMode(CodeSwitchingMode value)
{
    assignPreference(m_codeSwitching, value, [&] { m_defaults->set(codeSwitchingKey, rawValue(value)); },
                     [&] { Q_EMIT codeSwitchingModeChanged(); });
}

void PostProcessingPreferences::setStructureLevel(StructureLevel value)
{
    assignPreference(m_structure, value, [&] { m_defaults->set(structureKey, rawValue(value)); },
                     [&] { Q_EMIT structureLevelChanged(); });
}

void PostProcessingPreferences::setEnableAutoVocabularyLearning(bool value)
{
    assignPreference(m_autoLearning, value, [&] { m_defaults->set(autoLearningKey, value); },
                     [&] { Q_EMIT enableAutoVocabularyLearningChanged(); });
}

} // namespace brintovale
