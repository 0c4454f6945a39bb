#include <gtest/gtest.h>

#include "Models/AIProviderPreferences.h"
#include "Models/ProviderCatalog.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "tests/Models/ModelsTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace brintovale;
using test::store;

namespace {

const QUuid kIdA = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
const QUuid kIdB = QUuid::fromString(QStringLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));

CustomAIProvider provider(const QUuid &id, const QString &key, bool enabled = true)
{
    return {id, QStringLiteral("P"), CustomProviderType::deepseek, QString(), key, QString(), enabled};
}

struct Fixture {
    std::shared_ptr<InMemoryUserDefaults> d = store();
    std::shared_ptr<InMemoryCredentialStore> creds = std::make_shared<InMemoryCredentialStore>();
    std::unique_ptr<AIProviderPreferences> make() { return std::make_unique<AIProviderPreferences>(d, creds); }
    QList<CustomAIProvider> storedList() const
    {
        return CustomAIProvider::decodeList(*d->optData(AIProviderPreferences::customProvidersKey)).value();
    }
};

const QString kOpenAIClear = QStringLiteral("com.brintovale.api.openai.plaintext");

} // namespace

TEST(AIProviderPreferences, FreshStoreAndBuiltInChannel)
{
    Fixture f;
    auto p = f.make();
    EXPECT_EQ(f.d->optString(AIProviderPreferences::providerKey), QStringLiteral("claude"));
    EXPECT_EQ(f.d->optString(AIProviderPreferences::modelKey), QStringLiteral("claude-sonnet-4-20250514"));
    EXPECT_EQ(f.d->optBool(AIProviderPreferences::useBuiltInKey), false);
    EXPECT_EQ(p->builtInAIProvider(), QStringLiteral("doubao"));
    EXPECT_TRUE(p->customAIProviders().isEmpty());
    EXPECT_FALSE(p->activeCustomProviderID());

    Fixture g;
    g.creds->seed(AIProviderPreferences::builtInDoubaoItem, QStringLiteral("installation-key"));
    EXPECT_TRUE(g.make()->useBuiltInAPIKey());
    EXPECT_EQ(g.d->optBool(AIProviderPreferences::useBuiltInKey), true);
}

TEST(AIProviderPreferences, NormalisedLoadsAndInterplay)
{
    Fixture f;
    f.d->set(AIProviderPreferences::providerKey, QStringLiteral("  OpenAI "));
    f.d->set(AIProviderPreferences::modelKey, QStringLiteral("   "));
    f.creds->seed(AIProviderPreferences::builtInOpenAIItem, QStringLiteral("k"));
    auto p = f.make();
    EXPECT_EQ(p->aiProvider(), QStringLiteral("openai"));
    EXPECT_EQ(f.d->optString(AIProviderPreferences::providerKey), QStringLiteral("openai"));
    EXPECT_EQ(p->aiModel(), QStringLiteral("gpt-4o-mini"));
    EXPECT_TRUE(p->useBuiltInAPIKey());

    p->setAiProvider(QStringLiteral("gemma-local"));
    EXPECT_FALSE(p->useBuiltInAPIKey());
    p->setUseBuiltInAPIKey(true);
    EXPECT_FALSE(p->useBuiltInAPIKey());
    EXPECT_EQ(f.d->optBool(AIProviderPreferences::useBuiltInKey), false);

    p->setBuiltInAIProvider(QStringLiteral("claude"));
    EXPECT_EQ(f.d->optString(AIProviderPreferences::builtInProviderKey), QStringLiteral("doubao"));
    p->setBuiltInAIProvider(QStringLiteral("OPENAI"));
    EXPECT_EQ(f.d->optString(AIProviderPreferences::builtInProviderKey), QStringLiteral("openai"));

    Fixture doubao;
    doubao.d->set(AIProviderPreferences::providerKey, QStringLiteral("doubao"));
    doubao.d->set(AIProviderPreferences::modelKey, QStringLiteral(" "));
    EXPECT_EQ(doubao.make()->aiModel(), QString());
    EXPECT_EQ(doubao.d->optString(AIProviderPreferences::modelKey), QString());
}

TEST(AIProviderPreferences, ActiveProviderAndWebSearch)
{
    Fixture f;
    auto p = f.make();
    ASSERT_TRUE(p->setCustomAIProviders({provider(kIdA, QString(), false)}).ok());
    p->setActiveCustomProviderID(kIdA);
    EXPECT_EQ(f.d->optString(AIProviderPreferences::activeCustomProviderKey),
              QStringLiteral("11111111-2222-3333-4444-555555555555"));
    EXPECT_FALSE(p->activeCustomProvider());
    p->setCustomAIProviders({provider(kIdA, QString(), true)});
    EXPECT_TRUE(p->activeCustomProvider());

    ASSERT_TRUE(p->setBraveSearchAPIKey(QStringLiteral("  \n")).ok());
    EXPECT_FALSE(p->isWebSearchEnabled());
    f.creds->seed(AIProviderPreferences::builtInBraveSearchItem, QStringLiteral("b"));
    EXPECT_TRUE(p->isWebSearchEnabled());
    EXPECT_EQ(p->apiKey(QStringLiteral(" Gemma-Local")), QString());
}

TEST(AIProviderPreferences, ClearTextCredentialsMoveIntoTheStore)
{
    Fixture f;
    f.d->set(kOpenAIClear, QStringLiteral("sk-open"));
    const QJsonArray list{provider(kIdA, QStringLiteral("key-a")).toJsonObject(),
                          provider(kIdB, QString()).toJsonObject()};
    f.d->set(AIProviderPreferences::customProvidersKey, QJsonDocument(list).toJson(QJsonDocument::Compact));
    auto p = f.make();
    EXPECT_FALSE(f.d->contains(kOpenAIClear));
    EXPECT_EQ(p->openAIAPIKey(), QStringLiteral("sk-open"));
    EXPECT_EQ(f.creds->items().value(QStringLiteral("openAIAPIKey")), QStringLiteral("sk-open"));
    EXPECT_EQ(p->customAIProviders().value(0).apiKey, QStringLiteral("key-a"));
    EXPECT_EQ(f.creds->items().value(provider(kIdA, {}).idString()), QStringLiteral("key-a"));
    for (const auto &stored : f.storedList())
        EXPECT_TRUE(stored.apiKey.isEmpty());
    // A second start finds nothing to move and reads the same keys.
    auto again = f.make();
    EXPECT_EQ(again->openAIAPIKey(), QStringLiteral("sk-open"));
    EXPECT_EQ(again->customAIProviders().value(0).apiKey, QStringLiteral("key-a"));
}

// The sound forms of the move: nothing clear-text is removed before the store
// confirmed the copy, empty or stale leftovers never replace a stored key.
TEST(AIProviderPreferences, CredentialMigrationWithFailureInjection)
{
    struct Case {
        const char *name;
        QString clearText;
        std::optional<QString> existing;
        bool failWrites;
        bool unavailable;
        bool clearTextRemains;
        QString inMemory;
        std::optional<QString> storedAfter;
    };
    const std::vector<Case> cases{
        {"moved", QStringLiteral("new"), std::nullopt, false, false, false, QStringLiteral("new"), QStringLiteral("new")},
        {"write fails", QStringLiteral("new"), std::nullopt, true, false, true, QStringLiteral("new"), std::nullopt},
        {"store locked", QStringLiteral("new"), std::nullopt, false, true, true, QStringLiteral("new"), std::nullopt},
        {"store wins", QStringLiteral("stale"), QStringLiteral("good"), false, false, false, QStringLiteral("good"),
         QStringLiteral("good")},
        {"empty leftover", QString(), QStringLiteral("good"), false, false, false, QStringLiteral("good"),
         QStringLiteral("good")},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.d->set(kOpenAIClear, c.clearText);
        if (c.existing)
            f.creds->seed(QStringLiteral("openAIAPIKey"), *c.existing);
        if (c.failWrites)
            f.creds->failWrites(QStringLiteral("openAIAPIKey"));
        f.creds->setUnavailable(c.unavailable);
        auto p = f.make();
        f.creds->clearFailures();
        EXPECT_EQ(f.d->contains(kOpenAIClear), c.clearTextRemains) << c.name;
        EXPECT_EQ(p->openAIAPIKey(), c.inMemory) << c.name;
        const auto items = f.creds->items();
        EXPECT_EQ(items.contains(QStringLiteral("openAIAPIKey")) ? std::optional(items.value(QStringLiteral("openAIAPIKey")))
                                                                 : std::nullopt,
                  c.storedAfter)
            << c.name;
        // The next launch with a working store finishes the move.
        if (c.clearTextRemains) {
            auto next = f.make();
            EXPECT_FALSE(f.d->contains(kOpenAIClear)) << c.name;
            EXPECT_EQ(f.creds->items().value(QStringLiteral("openAIAPIKey")), c.clearText) << c.name;
        }
    }
}

TEST(AIProviderPreferences, ProviderKeyThatCouldNotBeMovedKeepsItsClearTextPlace)
{
    Fixture f;
    f.d->set(AIProviderPreferences::customProvidersKey,
             CustomAIProvider::encodeList({provider(kIdA, QStringLiteral("key-a")), provider(kIdB, QStringLiteral("key-b"))}));
    f.creds->failWrites(provider(kIdA, {}).idString());
    auto p = f.make();
    const auto stored = f.storedList();
    EXPECT_EQ(stored.value(0).apiKey, QStringLiteral("key-a")); // not yet safe: kept
    EXPECT_EQ(stored.value(1).apiKey, QString());
    EXPECT_EQ(p->customAIProviders().value(0).apiKey, QStringLiteral("key-a"));
    // A later list write retries the pending key.
    f.creds->clearFailures();
    auto list = p->customAIProviders();
    list[1].isEnabled = false;
    ASSERT_TRUE(p->setCustomAIProviders(list).ok());
    EXPECT_EQ(f.creds->items().value(provider(kIdA, {}).idString()), QStringLiteral("key-a"));
    EXPECT_EQ(f.storedList().value(0).apiKey, QString());
}

TEST(AIProviderPreferences, DuplicateProviderIDsLoseNoKey)
{
    Fixture f;
    f.d->set(AIProviderPreferences::customProvidersKey,
             CustomAIProvider::encodeList({provider(kIdA, QStringLiteral("key-1")), provider(kIdA, QStringLiteral("key-2"))}));
    auto p = f.make();
    const auto live = p->customAIProviders();
    ASSERT_EQ(live.size(), 2);
    EXPECT_EQ(live[0].id, kIdA); // the first keeps the id
    EXPECT_NE(live[1].id, kIdA);
    EXPECT_EQ(live[0].apiKey, QStringLiteral("key-1"));
    EXPECT_EQ(live[1].apiKey, QStringLiteral("key-2"));
    EXPECT_EQ(f.creds->items().value(live[0].idString()), QStringLiteral("key-1"));
    EXPECT_EQ(f.creds->items().value(live[1].idString()), QStringLiteral("key-2"));
    // Both keys are confirmed in the store, so both clear-text copies are gone, under the new ids.
    const auto stored = f.storedList();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[1].id, live[1].id);
    EXPECT_TRUE(stored[0].apiKey.isEmpty() && stored[1].apiKey.isEmpty());
}

TEST(AIProviderPreferences, DuplicateWhoseKeyCannotBeWrittenKeepsItsClearText)
{
    Fixture f;
    f.d->set(AIProviderPreferences::customProvidersKey,
             CustomAIProvider::encodeList({provider(kIdA, QStringLiteral("key-1")), provider(kIdA, QStringLiteral("key-2"))}));
    f.creds->failWrites(QStringLiteral("*"));
    auto p = f.make();
    const auto stored = f.storedList();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].apiKey, QStringLiteral("key-1"));
    EXPECT_EQ(stored[1].apiKey, QStringLiteral("key-2"));
}

TEST(AIProviderPreferences, LockedStoreAtStartNeverDeletesKeysOnALaterListWrite)
{
    Fixture f;
    const QString itemA = provider(kIdA, {}).idString();
    const QString itemB = provider(kIdB, {}).idString();
    f.creds->seed(itemA, QStringLiteral("key-a"));
    f.creds->seed(itemB, QStringLiteral("key-b"));
    f.creds->seed(QStringLiteral("openAIAPIKey"), QStringLiteral("sk"));
    f.d->set(AIProviderPreferences::customProvidersKey,
             CustomAIProvider::encodeList({provider(kIdA, QString()), provider(kIdB, QString())}));
    f.creds->setUnavailable(true);
    auto p = f.make();
    EXPECT_FALSE(p->isCredentialKnown(AIProviderPreferences::Credential::openAI));
    f.creds->setUnavailable(false); // unlocked later in the session
    auto list = p->customAIProviders();
    list[0].isEnabled = false;
    list[1].apiKey = QStringLiteral("typed-by-user");
    ASSERT_TRUE(p->setCustomAIProviders(list).ok());
    EXPECT_EQ(f.creds->items().value(itemA), QStringLiteral("key-a"));
    EXPECT_EQ(f.creds->items().value(itemB), QStringLiteral("typed-by-user"));
    EXPECT_EQ(f.creds->items().value(QStringLiteral("openAIAPIKey")), QStringLiteral("sk"));
    // Deleting a provider removes its key.
    ASSERT_TRUE(p->setCustomAIProviders({list[1]}).ok());
    EXPECT_FALSE(f.creds->items().contains(itemA));
}

TEST(AIProviderPreferences, FailedSaveIsReportedNotShownAsSaved)
{
    Fixture f;
    auto p = f.make();
    ASSERT_TRUE(p->setAnthropicAPIKey(QStringLiteral("old")).ok());
    f.creds->failWrites(QStringLiteral("*"));
    EXPECT_FALSE(p->setAnthropicAPIKey(QStringLiteral("new")).ok());
    EXPECT_EQ(p->anthropicAPIKey(), QStringLiteral("old"));
    const CredentialResult r = p->setCustomAIProviders({provider(kIdA, QStringLiteral("k"))});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(p->customAIProviders().value(0).apiKey, QString());
    EXPECT_EQ(p->customAIProviders().size(), 1);
    // No secret ever lands in the user defaults.
    EXPECT_FALSE(f.d->optData(AIProviderPreferences::customProvidersKey)->contains("\"k\""));
}

TEST(ProviderCatalog, BundledSelectionNormalisation)
{
    Fixture f;
    f.creds->seed(AIProviderPreferences::builtInDoubaoItem, QStringLiteral("d"));
    auto p = f.make();
    p->setBuiltInAIProvider(QStringLiteral("openai"));
    ProviderCatalog::normalizeBundledAPIKeySelection(*p);
    EXPECT_EQ(p->builtInAIProvider(), QStringLiteral("doubao"));
    EXPECT_TRUE(p->useBuiltInAPIKey());

    f.creds->clearFailures();
    Fixture none;
    none.d->set(AIProviderPreferences::useBuiltInKey, true);
    none.creds->seed(AIProviderPreferences::builtInOpenAIItem, QStringLiteral("o"));
    auto q = none.make();
    q->setBuiltInAIProvider(QStringLiteral("openai"));
    EXPECT_TRUE(q->useBuiltInAPIKey());
    none.creds->remove(AIProviderPreferences::builtInOpenAIItem); // the installation setting went away
    ProviderCatalog::normalizeBundledAPIKeySelection(*q);
    EXPECT_FALSE(q->useBuiltInAPIKey());
    EXPECT_EQ(q->builtInAIProvider(), QStringLiteral("openai"));
}
