#pragma once
#include "Models/CustomAIProvider.h"
#include "Models/PreferenceGroup.h"
#include "Platform/Credentials/CredentialStore.h"

#include <QHash>
#include <QList>
#include <QUuid>
#include <optional>

namespace brintovale {

// How the language-model features reach a model. Non-secret values live in the
// user defaults; every credential lives only in the credential store.
//
// The store may be unreadable at start (a keyring still locked at login): each
// credential then counts as unknown, not empty, and is neither overwritten nor
// removed until the user sets it. Clear-text values left by older versions are
// removed only once the store confirmed the copy. A failed save leaves the
// previous value in place and is returned to the caller.
class AIProviderPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(QString aiProvider READ aiProvider WRITE setAiProvider NOTIFY aiProviderChanged)
    Q_PROPERTY(QString aiModel READ aiModel WRITE setAiModel NOTIFY aiModelChanged)
    Q_PROPERTY(bool useBuiltInAPIKey READ useBuiltInAPIKey WRITE setUseBuiltInAPIKey NOTIFY useBuiltInAPIKeyChanged)
    Q_PROPERTY(QString builtInAIProvider READ builtInAIProvider WRITE setBuiltInAIProvider NOTIFY
                   builtInAIProviderChanged)
    Q_PROPERTY(bool isWebSearchEnabled READ isWebSearchEnabled NOTIFY braveSearchAPIKeyChanged)
public:
    static inline const QString providerKey = QStringLiteral("com.brintovale.aiProvider");
    static inline const QString modelKey = QStringLiteral("com.brintovale.aiModel");
    static inline const QString useBuiltInKey = QStringLiteral("com.brintovale.useBuiltInAPIKey");
    static inline const QString builtInProviderKey = QStringLiteral("com.brintovale.builtInAIProvider");
    static inline const QString customProvidersKey = QStringLiteral("com.brintovale.customAIProviders");
    static inline const QString activeCustomProviderKey = QStringLiteral("com.brintovale.activeCustomProviderID");

    // Credential item names.
    static inline const QString anthropicItem = QStringLiteral("anthropicAPIKey");
    static inline const QString openAIItem = QStringLiteral("openAIAPIKey");
    static inline const QString doubaoItem = QStringLiteral("doubaoAPIKey");
    static inline const QString braveSearchItem = QStringLiteral("braveSearchAPIKey");
    // Installation settings, provisioned into the store outside the application.
    static inline const QString builtInOpenAIItem = QStringLiteral("builtInChannel.openAIKey");
    static inline const QString builtInDoubaoItem = QStringLiteral("builtInChannel.doubaoKey");
    static inline const QString builtInBraveSearchItem = QStringLiteral("builtInChannel.webSearchKey");

    enum class Credential { anthropic, openAI, doubao, braveSearch };

    AIProviderPreferences(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<CredentialStore> credentials,
                          QObject *parent = nullptr);
    ~AIProviderPreferences() override;
    static AIProviderPreferences &shared();

    QString aiProvider() const { return m_provider; }
    void setAiProvider(const QString &value);
    QString aiModel() const { return m_model; }
    void setAiModel(const QString &value);
    bool useBuiltInAPIKey() const { return m_useBuiltIn; }
    void setUseBuiltInAPIKey(bool value);
    QString builtInAIProvider() const { return m_builtInProvider; }
    void setBuiltInAIProvider(const QString &value);

    QList<CustomAIProvider> customAIProviders() const { return m_customProviders; }
    // The first failed credential save, if any; the list itself is always applied,
    // with the previous key kept for a provider whose key could not be saved.
    CredentialResult setCustomAIProviders(const QList<CustomAIProvider> &value);
    std::optional<QUuid> activeCustomProviderID() const { return m_activeID; }
    void setActiveCustomProviderID(const std::optional<QUuid> &value);
    std::optional<CustomAIProvider> activeCustomProvider() const;

    QString anthropicAPIKey() const { return credential(Credential::anthropic); }
    QString openAIAPIKey() const { return credential(Credential::openAI); }
    QString doubaoAPIKey() const { return credential(Credential::doubao); }
    QString braveSearchAPIKey() const { return credential(Credential::braveSearch); }
    QString credential(Credential which) const;
    // Whether the credential's current value is known (the store answered).
    bool isCredentialKnown(Credential which) const;
    CredentialResult setCredential(Credential which, const QString &value);
    CredentialResult setAnthropicAPIKey(const QString &v) { return setCredential(Credential::anthropic, v); }
    CredentialResult setOpenAIAPIKey(const QString &v) { return setCredential(Credential::openAI, v); }
    CredentialResult setDoubaoAPIKey(const QString &v) { return setCredential(Credential::doubao, v); }
    CredentialResult setBraveSearchAPIKey(const QString &v) { return setCredential(Credential::braveSearch, v); }

    bool isWebSearchEnabled() const;
    QString apiKey(const QString &providerName) const;

    // Read from the store at each call; none when absent, empty or unreadable.
    std::optional<QString> builtInOpenAIKey() const { return builtIn(builtInOpenAIItem); }
    std::optional<QString> builtInDoubaoKey() const { return builtIn(builtInDoubaoItem); }
    std::optional<QString> builtInBraveSearchKey() const { return builtIn(builtInBraveSearchItem); }

    static QString normalizedAIProvider(const std::optional<QString> &name);
    static QString defaultAIModel(const QString &name);
    static QString aiProviderDisplayName(const QString &name);
    static QString normalizedBuiltInProvider(const std::optional<QString> &name);
    static QString itemName(Credential which);

Q_SIGNALS:
    void aiProviderChanged();
    void aiModelChanged();
    void useBuiltInAPIKeyChanged();
    void builtInAIProviderChanged();
    void customAIProvidersChanged();
    void activeCustomProviderIDChanged();
    void anthropicAPIKeyChanged();
    void openAIAPIKeyChanged();
    void doubaoAPIKeyChanged();
    void braveSearchAPIKeyChanged();

private:
    // Where a credential's in-memory value stands against the store.
    enum class KeyState {
        stored,     // the store holds the in-memory value (or certainly nothing when empty)
        unreadable, // the store did not answer; the in-memory empty value means "unknown"
        pending,    // in memory only (a clear-text value not yet moved)
    };
    struct FixedCredential {
        QString value;
        KeyState state = KeyState::stored;
    };

    std::optional<QString> builtIn(const QString &item) const;
    bool anyBuiltInChannelKey() const;
    void loadCredentials();
    void migrateLegacySecrets(const std::optional<QList<CustomAIProvider>> &storedList);
    // Two stored providers with one id would share one credential item, the later key
    // overwriting the earlier. The first keeps the id; each later one gets a fresh id,
    // so both keys are kept. Answers whether anything changed.
    bool giveDuplicatesTheirOwnIDs(QList<CustomAIProvider> &list) const;
    void writeCustomProviderList();
    void emitCredentialChanged(Credential which);
    KeyState moveIntoStore(const QString &item, const QString &value);

    std::shared_ptr<CredentialStore> m_credentials;
    QString m_provider;
    QString m_model;
    bool m_useBuiltIn = false;
    QString m_builtInProvider;
    QList<CustomAIProvider> m_customProviders;
    QHash<QString, KeyState> m_providerKeyStates;
    std::optional<QUuid> m_activeID;
    FixedCredential m_fixed[4];
};

} // namespace brintovale
