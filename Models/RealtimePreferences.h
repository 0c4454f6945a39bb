/*
 * Keeps typed, cached copies of the live preview settings and offers four of them as read-only Qt
 * properties in raw string form. Reads come from the fields, not from the store, and changes go
 * through the typed setters, which update field, key and observers together. The two boolean
 * switches have a getter but no setter, property or signal, so they keep the value found at
 * construction.
 */
#pragma once
#include "Models/PreferenceGroup.h"
#include "Models/RealtimeDictateEngine.h"
#include "Models/RealtimePreviewAggressiveness.h"
#include "Models/RealtimePunctuationMode.h"
#include "Models/TwoStageProcessorChoice.h"

namespace brintovale {

// The live dictation preview's settings and the two-stage experiment's choices.
class RealtimePreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(QString realtimeDictateEngine READ realtimeDictateEngineRaw NOTIFY realtimeDictateEngineChanged)
    Q_PROPERTY(QString realtimePunctuationMode READ realtimePunctuationModeRaw NOTIFY realtimePunctuationModeChanged)
    Q_PROPERTY(QString realtimePreviewAggressiveness READ realtimePreviewAggressivenessRaw NOTIFY
                   realtimePreviewAggressivenessChanged)
    Q_PROPERTY(QString twoStageProcessorChoice READ twoStageProcessorChoiceRaw NOTIFY twoStageProcessorChoiceChanged)
public:
    // A change to this key outside the class is seen only by an instance constructed afterwards.
    static inline const QString twoStageExperimentKey =
        QStringLiteral("com.brintovale.enableTwoStageDictateExperiment");
    static inline const QString processorChoiceKey = QStringLiteral("com.brintovale.twoStageProcessorChoice");
    static inline const QString enableRealtimeKey = QStringLiteral("com.brintovale.enableRealtimeDictate");
    // Written by the engine setter but not read by the constructor, which picks qwen3ASR
    // regardless.
    static inline const QString engineKey = QStringLiteral("com.brintovale.realtimeDictateEngine");
    static inline const QString punctuationKey = QStringLiteral("com.brintovale.realtimePunctuationMode");
    static inline const QString aggressivenessKey = QStringLiteral("com.brintovale.realtimePreviewAggressiveness");
    // A notification name, not a store key. It carries no hint of which setting changed, so a
    // listener has to read the getters again.
    static inline const QString configChangedNotification = QStringLiteral("RealtimeDictationConfigChanged");

    explicit RealtimePreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    // Refers to the group inside Settings::shared(); signals and cached values belong to that one
    // object, so connect to it rather than to a separately built instance.
    static RealtimePreferences &shared();

    bool enableTwoStageDictateExperiment() const { return m_twoStageExperiment; }
    bool enableRealtimeDictate() const { return m_enableRealtime; }

    TwoStageProcessorChoice twoStageProcessorChoice() const { return m_processorChoice; }
    // The raw forms used by the properties are the same strings the setters store, so renaming one
    // in an enum's table changes both.
    QString twoStageProcessorChoiceRaw() const { return rawValue(m_processorChoice); }
    void setTwoStageProcessorChoice(TwoStageProcessorChoice value);

    RealtimeDictateEngine realtimeDictateEngine() const { return m_engine; }
    QString realtimeDictateEngineRaw() const { return rawValue(m_engine); }
    // The three setters that post the notification do so after the field and key are updated, so a
    // listener may read either one.
    void setRealtimeDictateEngine(RealtimeDictateEngine value);

    RealtimePunctuationMode realtimePunctuationMode() const { return m_punctuation; }
    QString realtimePunctuationModeRaw() const { return rawValue(m_punctuation); }
    void setRealtimePunctuationMode(RealtimePunctuationMode value);

    RealtimePreviewAggressiveness realtimePreviewAggressiveness() const { return m_aggressiveness; }
    QString realtimePreviewAggressivenessRaw() const { return rawValue(m_aggressiveness); }
    void setRealtimePreviewAggressiveness(RealtimePreviewAggressiveness value);

Q_SIGNALS:
    // Signals carry no value; a receiver reads the getter, which already returns the new one.
    void twoStageProcessorChoiceChanged();
    void realtimeDictateEngineChanged();
    void realtimePunctuationModeChanged();
    void realtimePreviewAggressivenessChanged();

private:
    // The constructor assigns this and the fields below. The initial values match what it picks
    // for an empty store, so the two places should be changed together.
    bool m_twoStageExperiment = false;
    TwoStageProcessorChoice m_processorChoice = TwoStageProcessorChoice::localQwen;
    bool m_enableRealtime = false;
    RealtimeDictateEngine m_engine = RealtimeDictateEngine::qwen3ASR;
    RealtimePunctuationMode m_punctuation = RealtimePunctuationMode::conservative;
    RealtimePreviewAggressiveness m_aggressiveness = RealtimePreviewAggressiveness::balanced;
};

} // namespace brintovale
