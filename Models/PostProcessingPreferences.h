/*
 * Holds the settings that decide how recognised text is reworked, and exposes them both as typed
 * C++ getters and as Qt properties. Enum settings reach the property system as raw strings without
 * WRITE, so they are changed through the typed setters. The constructor fills the fields and the
 * getters return these cached copies, so a later write to the store by other code is not picked up
 * here.
 */
#pragma once
#include "Models/ASRProcessingMode.h"
#include "Models/CodeSwitchingMode.h"
#include "Models/PreferenceGroup.h"
#include "Models/StructureLevel.h"

#include <QString>

namespace brintovale {

// What happens to recognised text before delivery.
class PostProcessingPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(QString asrProcessingMode READ asrProcessingModeRaw NOTIFY asrProcessingModeChanged)
    Q_PROPERTY(bool enableDictatePostProcessing READ enableDictatePostProcessing WRITE setEnableDictatePostProcessing
                   NOTIFY enableDictatePostProcessingChanged)
    Q_PROPERTY(bool enableTranslatePostProcessing READ enableTranslatePostProcessing WRITE
                   setEnableTranslatePostProcessing NOTIFY enableTranslatePostProcessingChanged)
    Q_PROPERTY(bool enableAskAnythingPostProcessing READ enableAskAnythingPostProcessing CONSTANT)
    Q_PROPERTY(QString targetLanguage READ targetLanguage WRITE setTargetLanguage NOTIFY targetLanguageChanged)
    Q_PROPERTY(QString codeSwitchingMode READ codeSwitchingModeRaw NOTIFY codeSwitchingModeChanged)
    Q_PROPERTY(QString structureLevel READ structureLevelRaw NOTIFY structureLevelChanged)
    Q_PROPERTY(QString userVocabulary READ userVocabulary CONSTANT)
    Q_PROPERTY(bool enableAutoVocabularyLearning READ enableAutoVocabularyLearning WRITE
                   setEnableAutoVocabularyLearning NOTIFY enableAutoVocabularyLearningChanged)
public:
    // These strings name values that are already saved; altering one makes the constructor treat
    // the setting as absent and use its default. This class reads modeKey but does not write it.
    static inline const QString modeKey = QStringLiteral("com.brintovale.asrProcessingMode");
    static inline const QString dictateKey = QStringLiteral("com.brintovale.enableDictatePostProcessing");
    static inline const QString translateKey = QStringLiteral("com.brintovale.enableTranslatePostProcessing");
    static inline const QString askAnythingKey = QStringLiteral("com.brintovale.enableAskAnythingPostProcessing");
    static inline const QString targetLanguageKey = QStringLiteral("com.brintovale.targetLanguage");
    static inline const QString codeSwitchingKey = QStringLiteral("com.brintovale.dictate.codeSwitchingMode");
    static inline const QString structureKey = QStringLiteral("com.brintovale.dictate.structureLevel");
    static inline const QString vocabularyKey = QStringLiteral("com.brintovale.userVocabulary");
    // Used only while loading: non-empty text here moves to vocabularyKey if that one is empty.
    // When both are empty the key is left in place.
    static inline const QString legacyVocabularyKey = QStringLiteral("com.brintovale.qwen3asr.context");
    static inline const QString autoLearningKey = QStringLiteral("com.brintovale.enableAutoVocabularyLearning");

    explicit PostProcessingPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    // Hands out the group held by Settings::shared(), so its callers share one set of cached
    // values. An instance built directly has its own cache, even over the same store.
    static PostProcessingPreferences &shared();

    // In memory only: the skill manager writes the key itself.
    ASRProcessingMode asrProcessingMode() const { return m_mode; }
    QString asrProcessingModeRaw() const { return rawValue(m_mode); }
    // Since nothing is stored, a new instance over the same store starts from modeKey again.
    void setAsrProcessingMode(ASRProcessingMode value);

    bool enableDictatePostProcessing() const { return m_dictate; }
    void setEnableDictatePostProcessing(bool value);
    bool enableTranslatePostProcessing() const { return m_translate; }
    void setEnableTranslatePostProcessing(bool value);
    // There is no setter or signal, so the value stays as the constructor loaded it, which the
    // CONSTANT property relies on.
    bool enableAskAnythingPostProcessing() const { return m_askAnything; }
    QString targetLanguage() const { return m_targetLanguage; }
    void setTargetLanguage(const QString &value);
    CodeSwitchingMode codeSwitchingMode() const { return m_codeSwitching; }
    QString codeSwitchingModeRaw() const { return rawValue(m_codeSwitching); }
    void setCodeSwitchingMode(CodeSwitchingMode value);
    StructureLevel structureLevel() const { return m_structure; }
    QString structureLevelRaw() const { return rawValue(m_structure); }
    void setStructureLevel(StructureLevel value);
    // Also fixed after construction; a vocabulary written to the store later shows up only in a
    // new instance.
    QString userVocabulary() const { return m_vocabulary; }
    bool enableAutoVocabularyLearning() const { return m_autoLearning; }
    void setEnableAutoVocabularyLearning(bool value);

Q_SIGNALS:
    // Emitted once the member holds the new value, so a slot that calls the getter sees it. For
    // the settings with a stored setter the key has been written by then as well.
    void asrProcessingModeChanged();
    void enableDictatePostProcessingChanged();
    void enableTranslatePostProcessingChanged();
    void targetLanguageChanged();
    void codeSwitchingModeChanged();
    void structureLevelChanged();
    void enableAutoVocabularyLearningChanged();

private:
    // The constructor assigns this and the other fields from the store, so these initialisers do
    // not decide the loaded defaults.
    ASRProcessingMode m_mode = ASRProcessingMode::postprocessing;
    bool m_dictate = true;
    bool m_translate = true;
    bool m_askAnything = true;
    // Becomes "en" when the store has no value.
    QString m_targetLanguage;
    CodeSwitchingMode m_codeSwitching = CodeSwitchingMode::preserve;
    StructureLevel m_structure = StructureLevel::high;
    // Stays empty when neither vocabulary key holds text.
    QString m_vocabulary;
    bool m_autoLearning = true;
};

} // namespace brintovale
