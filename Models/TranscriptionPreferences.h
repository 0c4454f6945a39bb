/*
 * Keeps the speech recognition settings in one Qt object: inline getters answer cached members,
 * setters change them and signals announce the change. Enumerated settings have two getters, a
 * typed one for C++ and one ending in Raw that gives the property system a string. The static
 * resolvers need no instance, since they take the stored value, or the defaults to look in, as
 * arguments. The cloud access token goes through a credential store, and its setter is the one
 * that reports a result to its caller.
 */
#pragma once
#include "Models/GemmaLocalLanguageMode.h"
#include "Models/PreferenceGroup.h"
#include "Models/TranscriptionMode.h"
#include "Models/TranscriptionModel.h"

#include <QStringList>
#include <QUrl>
#include <optional>

namespace brintovale {

// Forward declarations are enough here: the store is held through a shared_ptr and the result is
// merely returned. A source file that calls the token setter needs the full definition of
// CredentialResult.
class CredentialStore;
struct CredentialResult;

// Everything about speech recognition. The selection is held to the 0.6B 4-bit
// Qwen3-ASR model whatever is assigned.
class TranscriptionPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(QString selectedModel READ selectedModelRaw NOTIFY selectedModelChanged)
    Q_PROPERTY(QString appleSpeechLanguage READ appleSpeechLanguage WRITE setAppleSpeechLanguage NOTIFY
                   appleSpeechLanguageChanged)
    Q_PROPERTY(QString whisperLanguage READ whisperLanguage WRITE setWhisperLanguage NOTIFY whisperLanguageChanged)
    Q_PROPERTY(QString senseVoicePreset READ senseVoicePresetRaw NOTIFY senseVoicePresetChanged)
    Q_PROPERTY(QString senseVoiceLanguageMode READ senseVoiceLanguageModeRaw NOTIFY senseVoiceLanguageModeChanged)
    Q_PROPERTY(QString qwen3ASRVariant READ qwen3ASRVariantRaw NOTIFY qwen3ASRVariantChanged)
    Q_PROPERTY(QString qwen3ASRLanguageMode READ qwen3ASRLanguageModeRaw NOTIFY qwen3ASRLanguageModeChanged)
    Q_PROPERTY(QString gemmaLocalLanguageMode READ gemmaLocalLanguageModeRaw NOTIFY gemmaLocalLanguageModeChanged)
    Q_PROPERTY(QString gemmaLocalSystemPrompt READ gemmaLocalSystemPrompt WRITE setGemmaLocalSystemPrompt NOTIFY
                   gemmaLocalSystemPromptChanged)
    Q_PROPERTY(QString qwen3ASRSystemPrompt READ qwen3ASRSystemPrompt WRITE setQwen3ASRSystemPrompt NOTIFY
                   qwen3ASRSystemPromptChanged)
    Q_PROPERTY(QString doubaoSentenceRecognitionAppID READ doubaoSentenceRecognitionAppID WRITE
                   setDoubaoSentenceRecognitionAppID NOTIFY doubaoSentenceRecognitionAppIDChanged)
    Q_PROPERTY(QString doubaoSentenceRecognitionCluster READ doubaoSentenceRecognitionCluster WRITE
                   setDoubaoSentenceRecognitionCluster NOTIFY doubaoSentenceRecognitionClusterChanged)
    Q_PROPERTY(QUrl modelDirectoryURL READ modelDirectoryURL WRITE setModelDirectoryURL NOTIFY modelDirectoryURLChanged)
public:
    // These strings identify values that are already stored on users' machines. Changing one makes
    // the old value unreachable unless it is carried over to the new key.
    static inline const QString selectedModelKey = QStringLiteral("com.brintovale.selectedModel");
    static inline const QString transcriptionModeKey = QStringLiteral("com.brintovale.transcriptionMode");
    static inline const QString appleSpeechLanguageKey = QStringLiteral("com.brintovale.appleSpeechLanguage");
    static inline const QString whisperLanguageKey = QStringLiteral("com.brintovale.whisperLanguage");
    static inline const QString senseVoicePresetKey = QStringLiteral("com.brintovale.sensevoice.preset");
    static inline const QString senseVoiceLanguageKey = QStringLiteral("com.brintovale.sensevoice.languageMode");
    static inline const QString variantKey = QStringLiteral("com.brintovale.qwen3asr.variant");
    static inline const QString qwenLanguageKey = QStringLiteral("com.brintovale.qwen3asr.languageMode");
    static inline const QString gemmaLanguageKey = QStringLiteral("com.brintovale.gemma.local.languageMode");
    static inline const QString gemmaPromptKey = QStringLiteral("com.brintovale.gemma.local.systemPrompt");
    static inline const QString qwenPromptKey = QStringLiteral("com.brintovale.qwen3asr.systemPrompt");
    // The path says qwen3, while the variant, language and system prompt keys say qwen3asr. Code
    // that picks keys by the qwen3asr prefix therefore misses this one.
    static inline const QString directInjectionKey = QStringLiteral("com.brintovale.qwen3.directInjection");
    static inline const QString directInjectionResetKey =
        QStringLiteral("com.brintovale.migration.qwen3DirectInjectionReset");
    static inline const QString appIDKey = QStringLiteral("com.brintovale.doubao.sentenceRecognition.appID");
    static inline const QString clusterKey = QStringLiteral("com.brintovale.doubao.sentenceRecognition.cluster");
    static inline const QString plaintextTokenKey = QStringLiteral("com.brintovale.asr.doubao.access-token.plaintext");
    static inline const QString lastSuccessfulEndpointKey =
        QStringLiteral("com.brintovale.lastSuccessfulModelDownloadEndpoint");
    static inline const QString modelDirectoryKey = QStringLiteral("com.brintovale.modelDirectory");
    // The credential item of the cloud recognition access token.
    static inline const QString accessTokenItem = QStringLiteral("doubaoSentenceRecognitionAccessToken");

    // Unlike the inline keys above, these constants need a definition in a source file. The order
    // of initialisation between source files is not fixed, so a static initialiser elsewhere must
    // not read them.
    static const QString defaultQwen3ASRSystemPrompt;
    // The built-in prompt of the live preview's decodes.
    static const QString defaultRealtimeQwen3ASRSystemPrompt;
    static const QString defaultGemmaLocalSystemPrompt;
    static const QString mirrorEndpoint;
    static const QString officialEndpoint;
    static const QString defaultCluster;

    // Both stores are handed in, so an instance can be built on separate ones, for example in a
    // test, without going through shared().
    TranscriptionPreferences(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<CredentialStore> credentials,
                             QObject *parent = nullptr);
    ~TranscriptionPreferences() override;
    static TranscriptionPreferences &shared();

    TranscriptionModel selectedModel() const { return m_selectedModel; }
    // Backs the selectedModel property, which is therefore a string to QML. The properties read
    // through a Raw getter have no WRITE accessor, so such a setting is changed from C++ through
    // its typed setter.
    QString selectedModelRaw() const { return rawValue(m_selectedModel); }
    void setSelectedModel(TranscriptionModel value);
    // This setting has no setter, property or change signal here. A caller that keeps the answer
    // is not told when it goes out of date.
    TranscriptionMode transcriptionMode() const { return m_transcriptionMode; }
    QString appleSpeechLanguage() const { return m_appleSpeechLanguage; }
    void setAppleSpeechLanguage(const QString &value);
    QString whisperLanguage() const { return m_whisperLanguage; }
    void setWhisperLanguage(const QString &value);
    SenseVoicePreset senseVoicePreset() const { return m_senseVoicePreset; }
    QString senseVoicePresetRaw() const { return rawValue(m_senseVoicePreset); }
    void setSenseVoicePreset(SenseVoicePreset value);
    SenseVoiceLanguageMode senseVoiceLanguageMode() const { return m_senseVoiceLanguage; }
    QString senseVoiceLanguageModeRaw() const { return rawValue(m_senseVoiceLanguage); }
    void setSenseVoiceLanguageMode(SenseVoiceLanguageMode value);
    Qwen3ASRVariant qwen3ASRVariant() const { return m_variant; }
    QString qwen3ASRVariantRaw() const { return rawValue(m_variant); }
    void setQwen3ASRVariant(Qwen3ASRVariant value);
    Qwen3ASRLanguageMode qwen3ASRLanguageMode() const { return m_qwenLanguage; }
    QString qwen3ASRLanguageModeRaw() const { return rawValue(m_qwenLanguage); }
    void setQwen3ASRLanguageMode(Qwen3ASRLanguageMode value);
    GemmaLocalLanguageMode gemmaLocalLanguageMode() const { return m_gemmaLanguage; }
    QString gemmaLocalLanguageModeRaw() const { return rawValue(m_gemmaLanguage); }
    void setGemmaLocalLanguageMode(GemmaLocalLanguageMode value);
    QString gemmaLocalSystemPrompt() const { return m_gemmaPrompt; }
    void setGemmaLocalSystemPrompt(const QString &value);
    QString qwen3ASRSystemPrompt() const { return m_qwenPrompt; }
    void setQwen3ASRSystemPrompt(const QString &value);
    // Like transcriptionMode(), this can be read but has no setter or signal in the public
    // interface, so bindings cannot follow it.
    bool useQwen3DirectInjection() const { return m_directInjection; }
    QString doubaoSentenceRecognitionAppID() const { return m_appID; }
    void setDoubaoSentenceRecognitionAppID(const QString &value);
    QString doubaoSentenceRecognitionCluster() const { return m_cluster; }
    void setDoubaoSentenceRecognitionCluster(const QString &value);
    // Answers the copy held in memory and does not ask the credential store. The token is not a
    // Q_PROPERTY: a change has its own signal, but a listener must connect to it from C++ or by
    // handler and then call this getter in C++.
    QString doubaoSentenceRecognitionAccessToken() const { return m_accessToken; }
    // A failed save keeps the previous token and is returned to the caller.
    CredentialResult setDoubaoSentenceRecognitionAccessToken(const QString &value);

    // No field of this class caches the URL, unlike the other properties. Code that needs it
    // repeatedly should keep the answer for the length of its task.
    QUrl modelDirectoryURL() const;
    void setModelDirectoryURL(const QUrl &url);
    static QUrl defaultModelDirectoryURL();

    // The two prompt contexts differ in type. This one can be absent, which is not the same as an
    // empty string, so test the optional before using it; the Gemma one below is a string in every
    // case.
    std::optional<QString> qwen3ASRPromptContext() const;
    QString gemmaLocalPromptContext() const;
    bool hasCompleteDoubaoSentenceRecognitionConfiguration() const;

    // Resolvers.
    static TranscriptionModel releaseSelectedModel(const std::optional<QString> &storedRawValue);
    // The defaults arrive by non-const reference, so this may write to them as well as read. Do
    // not treat it as a pure query, in contrast to releaseSelectedModel, which is given nothing
    // but the raw string.
    static TranscriptionModel normalizeStoredSelectedModel(TranscriptionModel model, UserDefaults &defaults);
    static TranscriptionModel resolveStoredSelectedModel(UserDefaults &defaults);
    // Both sides are optional: a missing stored value can be passed straight in, and the caller
    // must be ready to get no language back and choose a fallback.
    static std::optional<QString> normalizeWhisperLanguage(const std::optional<QString> &text);
    static QString resolvedDefaultWhisperLanguage();
    // The languages and the locale are arguments, so a result can be reproduced for any
    // combination whatever the machine is set to. The overload without arguments has to find them
    // itself.
    static QString resolvedDefaultWhisperLanguage(const QStringList &preferredLanguages, const QString &localeIdentifier,
                                                  const QString &localeLanguageCode);
    static QString resolveStoredWhisperLanguage(UserDefaults &defaults, const QString &key);
    // Takes an absent text but answers a plain string, so callers have no missing case to handle.
    static QString normalizedDoubaoSentenceRecognitionCluster(const std::optional<QString> &text);
    static QStringList parseModelDownloadEndpoints(const QString &text);
    static QStringList automaticModelDownloadEndpoints(const std::optional<QString> &lastSuccessful);
    // Region and time zone are passed in for the same reason as the locale above: the choice of
    // endpoints can be tried for another place without changing the system.
    static QStringList automaticModelDownloadEndpoints(const std::optional<QString> &lastSuccessful,
                                                       const QString &region, const QString &timeZoneId);
    // Publishes the endpoint list as HF_ENDPOINT / HF_ENDPOINTS in the in-process
    // environment that the download engine and child processes read (no setenv).
    void applyModelDownloadEnvironment() const;

Q_SIGNALS:
    // The signals carry no value, so a listener calls the getter to learn the new one. A setter
    // must therefore store the value before it emits, or listeners read the old one.
    void selectedModelChanged();
    void appleSpeechLanguageChanged();
    void whisperLanguageChanged();
    void senseVoicePresetChanged();
    void senseVoiceLanguageModeChanged();
    void qwen3ASRVariantChanged();
    void qwen3ASRLanguageModeChanged();
    void gemmaLocalLanguageModeChanged();
    void gemmaLocalSystemPromptChanged();
    void qwen3ASRSystemPromptChanged();
    void doubaoSentenceRecognitionAppIDChanged();
    void doubaoSentenceRecognitionClusterChanged();
    void doubaoSentenceRecognitionAccessTokenChanged();
    void modelDirectoryURLChanged();

private:
    // Hands the variant back, so the caller has to store it. loadAccessToken returns nothing and
    // must leave its outcome in the object.
    Qwen3ASRVariant loadVariant();
    void loadAccessToken();

    // Shared ownership keeps the credential store alive for as long as this object holds it, even
    // if the creator lets go first.
    std::shared_ptr<CredentialStore> m_credentials;
    // The enum and bool members need these initialisers, as they would otherwise hold
    // indeterminate values until assigned. The strings need none: a QString starts out null, which
    // also counts as empty.
    TranscriptionModel m_selectedModel = TranscriptionModel::qwen3ASR06B4Bit;
    TranscriptionMode m_transcriptionMode = TranscriptionMode::local;
    QString m_appleSpeechLanguage;
    QString m_whisperLanguage;
    SenseVoicePreset m_senseVoicePreset = SenseVoicePreset::fp16;
    // The underscore is there because auto is a C++ keyword. Use rawValue() for the stored or
    // displayed spelling instead of relying on the enumerator's name.
    SenseVoiceLanguageMode m_senseVoiceLanguage = SenseVoiceLanguageMode::auto_;
    Qwen3ASRVariant m_variant = Qwen3ASRVariant::small4Bit;
    Qwen3ASRLanguageMode m_qwenLanguage = Qwen3ASRLanguageMode::auto_;
    // Starts at preserveSource, whereas the SenseVoice and Qwen language modes start at auto_.
    GemmaLocalLanguageMode m_gemmaLanguage = GemmaLocalLanguageMode::preserveSource;
    QString m_gemmaPrompt;
    QString m_qwenPrompt;
    bool m_directInjection = false;
    QString m_appID;
    QString m_cluster;
    // Replace this only once the credential store has accepted the new token, because the setter
    // promises to keep the previous one when a save fails.
    QString m_accessToken;
};

} // namespace brintovale
