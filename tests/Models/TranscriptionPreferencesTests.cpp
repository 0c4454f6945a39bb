/*
 * Drives TranscriptionPreferences over in-memory stores, both as a live object and through its
 * static resolvers. Construction itself changes what is stored: unsupported selections are
 * rewritten, an old flag is reset and a clear-text token is moved. Tests therefore seed the stores
 * first, construct, then read both the object and the stores. Constructing again over the same
 * stores shows what the first construction left behind. The endpoint test also goes through
 * LaunchEnvironment overrides, which outlive a single object and have to be cleared at the end.
 */
#include <gtest/gtest.h>

#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "tests/Models/ModelsTestSupport.h"

using namespace brintovale;
using test::store;

namespace {
// An aggregate: `f{store()}` fills only `d`, which has to stay the first member, and `creds` falls
// back to its own empty store. Each fixture is thus isolated from the others.
struct TranscriptionPreferencesFixture {
    std::shared_ptr<InMemoryUserDefaults> d;
    std::shared_ptr<InMemoryCredentialStore> creds = std::make_shared<InMemoryCredentialStore>();
    // Each call builds a new object over the same two stores, so calling it twice in a test acts
    // like two launches of the application.
    std::unique_ptr<TranscriptionPreferences> make() { return std::make_unique<TranscriptionPreferences>(d, creds); }
};
} // namespace

TEST(TranscriptionPreferences, EveryStoredSelectionEndsAtTheReleaseModel)
{
    // The values cover other models, the release model in a different letter case, an empty string
    // and a number. The final invalid QVariant stands for a key that was never stored.
    for (const QVariant &stored : {QVariant(QStringLiteral("parakeet-tdt-0.6b")), QVariant(QStringLiteral("qwen3-asr-1.7b-8bit")),
                                   QVariant(QStringLiteral("Qwen3-ASR-0.6B-4bit")), QVariant(QString()), QVariant(7), QVariant()}) {
        TranscriptionPreferencesFixture f{store()};
        // Skipping the write for the invalid QVariant leaves the key absent instead of storing an
        // invalid value.
        if (stored.isValid())
            f.d->set(TranscriptionPreferences::selectedModelKey, stored);
        auto tp = f.make();
        EXPECT_EQ(tp->selectedModel(), TranscriptionModel::qwen3ASR06B4Bit) << stored.toString().toStdString();
        // The store is checked as well as the getter: the replacement is written back, so
        // "Qwen3-ASR-0.6B-4bit" is stored in lower case afterwards, and the variant key follows
        // it.
        EXPECT_EQ(f.d->optString(TranscriptionPreferences::selectedModelKey), QStringLiteral("qwen3-asr-0.6b-4bit"));
        EXPECT_EQ(f.d->optString(TranscriptionPreferences::variantKey), QStringLiteral("0.6b-4bit"));
    }
}

TEST(TranscriptionPreferences, AssignedSelectionIsHeldWithTheStatedNotifications)
{
    TranscriptionPreferencesFixture f{store()};
    auto tp = f.make();
    // The spies are attached after make(), so signals emitted while constructing are not in the
    // counts.
    QSignalSpy modelSpy(tp.get(), &TranscriptionPreferences::selectedModelChanged);
    QSignalSpy variantSpy(tp.get(), &TranscriptionPreferences::qwen3ASRVariantChanged);
    test::PostedNames posted({QStringLiteral("Qwen3ASRVariantChanged")});
    tp->setSelectedModel(TranscriptionModel::qwen3ASR17B4Bit);
    EXPECT_EQ(tp->selectedModel(), TranscriptionModel::qwen3ASR06B4Bit);
    EXPECT_EQ(tp->qwen3ASRVariant(), Qwen3ASRVariant::small4Bit);
    EXPECT_EQ(modelSpy.count(), 2); // the assigned value, then the forced one
    // Assigning a model posts no variant notification, even though the model went to another value
    // and back.
    EXPECT_EQ(posted.posted.size(), 0);

    tp->setQwen3ASRVariant(Qwen3ASRVariant::large4Bit);
    EXPECT_EQ(tp->qwen3ASRVariant(), Qwen3ASRVariant::small4Bit);
    // The assignment is forced back to small4Bit, yet it is announced by one posted notification
    // and not one per step.
    EXPECT_EQ(posted.posted.size(), 1);
    // This spy has been counting since before setSelectedModel(), so the 2 is the total for both
    // assignments.
    EXPECT_EQ(variantSpy.count(), 2);
    EXPECT_EQ(f.d->optString(TranscriptionPreferences::selectedModelKey), QStringLiteral("qwen3-asr-0.6b-4bit"));
}

TEST(TranscriptionPreferences, NormalisedAssignments)
{
    TranscriptionPreferencesFixture f{store()};
    auto tp = f.make();
    // Surrounding blanks, the newline included, are removed before the value reaches the store.
    tp->setDoubaoSentenceRecognitionCluster(QStringLiteral("  volcengine_streaming_common \n"));
    EXPECT_EQ(f.d->optString(TranscriptionPreferences::clusterKey), QStringLiteral("volcengine_streaming_common"));
    // Letter case is not folded here: the upper-case name matches no known cluster and becomes the
    // default, instead of keeping the streaming cluster set just before.
    tp->setDoubaoSentenceRecognitionCluster(QStringLiteral("VOLCENGINE_STREAMING_COMMON"));
    EXPECT_EQ(tp->doubaoSentenceRecognitionCluster(), QStringLiteral("volcengine_input_common"));
    tp->setWhisperLanguage(QStringLiteral(" zh_Hant_TW "));
    EXPECT_EQ(tp->whisperLanguage(), QStringLiteral("zh"));

    // A blank prompt is treated differently by the two models: Qwen3 then has no prompt context at
    // all, while Gemma falls back to its default prompt.
    tp->setQwen3ASRSystemPrompt(QStringLiteral(" \n\t "));
    EXPECT_FALSE(tp->qwen3ASRPromptContext());
    tp->setGemmaLocalSystemPrompt(QStringLiteral(" \n "));
    EXPECT_EQ(tp->gemmaLocalPromptContext(), TranscriptionPreferences::defaultGemmaLocalSystemPrompt);

    // Completeness needs an app ID and a token that is more than blanks. Saving a blank token
    // succeeds, so ok() alone does not mean the configuration is usable.
    tp->setDoubaoSentenceRecognitionAppID(QStringLiteral("a"));
    ASSERT_TRUE(tp->setDoubaoSentenceRecognitionAccessToken(QStringLiteral("   ")).ok());
    EXPECT_FALSE(tp->hasCompleteDoubaoSentenceRecognitionConfiguration());
    ASSERT_TRUE(tp->setDoubaoSentenceRecognitionAccessToken(QStringLiteral("tok")).ok());
    EXPECT_TRUE(tp->hasCompleteDoubaoSentenceRecognitionConfiguration());

    test::PostedNames posted({QStringLiteral("ModelDirectoryChanged")});
    tp->setModelDirectoryURL(QUrl::fromLocalFile(QStringLiteral("/data/models/")));
    // The directory is stored as a URL string, not as a local path, and its trailing slash is
    // kept.
    EXPECT_EQ(f.d->optString(TranscriptionPreferences::modelDirectoryKey), QStringLiteral("file:///data/models/"));
    EXPECT_EQ(posted.posted.size(), 1);
}

TEST(TranscriptionPreferences, DirectInjectionResetRunsOnce)
{
    TranscriptionPreferencesFixture f{store({{TranscriptionPreferences::directInjectionKey, true}})};
    // The first construction turns the seeded true off. The temporary object is gone after this
    // statement, so the fact that the reset has run can only survive in the stores.
    EXPECT_FALSE(f.make()->useQwen3DirectInjection());
    // Turning the flag on again stands for a later choice by the user, which the next construction
    // has to respect.
    f.d->set(TranscriptionPreferences::directInjectionKey, true);
    EXPECT_TRUE(f.make()->useQwen3DirectInjection());
}

TEST(TranscriptionPreferences, ClearTextAccessTokenMovesOnlyWhenSafe)
{
    const QString key = TranscriptionPreferences::plaintextTokenKey;
    const QString item = TranscriptionPreferences::accessTokenItem;
    {
        TranscriptionPreferencesFixture f{store({{key, QStringLiteral("secret")}})};
        EXPECT_EQ(f.make()->doubaoSentenceRecognitionAccessToken(), QStringLiteral("secret"));
        EXPECT_EQ(f.creds->items().value(item), QStringLiteral("secret"));
        // The clear-text copy goes only once the credential store holds the token; the second
        // make() then has to read it from there.
        EXPECT_FALSE(f.d->contains(key));
        EXPECT_EQ(f.make()->doubaoSentenceRecognitionAccessToken(), QStringLiteral("secret"));
    }
    {
        // A failed write keeps the only copy where it was.
        TranscriptionPreferencesFixture f{store({{key, QStringLiteral("secret")}})};
        // Set before make(), because the move is tried during construction. The token stays
        // readable from the clear-text key.
        f.creds->failWrites(item);
        EXPECT_EQ(f.make()->doubaoSentenceRecognitionAccessToken(), QStringLiteral("secret"));
        EXPECT_TRUE(f.d->contains(key));
    }
    {
        // An empty leftover never wipes the stored token; a stale one never replaces it.
        TranscriptionPreferencesFixture f{store({{key, QString()}})};
        // Seeded before make(), so the construction finds a stored token next to the empty
        // leftover, which it then deletes.
        f.creds->seed(item, QStringLiteral("kept"));
        EXPECT_EQ(f.make()->doubaoSentenceRecognitionAccessToken(), QStringLiteral("kept"));
        EXPECT_FALSE(f.d->contains(key));
        f.d->set(key, QStringLiteral("stale"));
        EXPECT_EQ(f.make()->doubaoSentenceRecognitionAccessToken(), QStringLiteral("kept"));
        EXPECT_EQ(f.creds->items().value(item), QStringLiteral("kept"));
    }
    {
        // A failed save keeps the previous value and reports it.
        TranscriptionPreferencesFixture f{store()};
        auto tp = f.make();
        // Made unavailable only after construction, so the failure belongs to the setter alone.
        // The previous value here is no token, hence the empty string expected below.
        f.creds->setUnavailable(true);
        const CredentialResult r = tp->setDoubaoSentenceRecognitionAccessToken(QStringLiteral("new"));
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(tp->doubaoSentenceRecognitionAccessToken(), QString());
    }
}

TEST(TranscriptionResolvers, WhisperLanguageTable)
{
    // An empty result means the input is not supported, which differs from the supported value
    // "auto". Region and script parts are dropped, so "ja-JP" gives "ja", but near misses such as
    // "automatic" are not accepted.
    const std::vector<std::pair<std::optional<QString>, std::optional<QString>>> cases{
        {QStringLiteral("  zh_Hant_TW  "), QStringLiteral("zh")},
        {QStringLiteral("yue"), QStringLiteral("zh")},
        {QStringLiteral("English"), QStringLiteral("en")},
        {QStringLiteral("AUTO"), QStringLiteral("auto")},
        {QStringLiteral("ja-JP"), QStringLiteral("ja")},
        {QStringLiteral("ko"), QStringLiteral("ko")},
        {QStringLiteral("automatic"), std::nullopt},
        {QStringLiteral("fr"), std::nullopt},
        {QStringLiteral("  "), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(TranscriptionPreferences::normalizeWhisperLanguage(in), out) << in.value_or("<none>").toStdString();

    // Preferred languages are tried in order: "fr-FR" is not supported, so "ja-JP" decides. With
    // French in every argument, as in the next check, the result is "auto".
    EXPECT_EQ(TranscriptionPreferences::resolvedDefaultWhisperLanguage({QStringLiteral("fr-FR"), QStringLiteral("ja-JP")},
                                                                       QStringLiteral("fr_FR"), QStringLiteral("fr")),
              QStringLiteral("ja"));
    EXPECT_EQ(TranscriptionPreferences::resolvedDefaultWhisperLanguage({QStringLiteral("fr-FR")}, QStringLiteral("fr_FR"),
                                                                       QStringLiteral("fr")),
              QStringLiteral("auto"));

    // An unsupported stored language is replaced in the store too. The expected value comes from
    // the resolver itself, so the test does not assume one particular default.
    auto d = store({{TranscriptionPreferences::whisperLanguageKey, QStringLiteral("de")}});
    const QString resolved = TranscriptionPreferences::resolveStoredWhisperLanguage(*d, TranscriptionPreferences::whisperLanguageKey);
    EXPECT_EQ(resolved, TranscriptionPreferences::resolvedDefaultWhisperLanguage());
    EXPECT_EQ(d->optString(TranscriptionPreferences::whisperLanguageKey), resolved);
}

TEST(TranscriptionResolvers, ClusterTable)
{
    EXPECT_EQ(TranscriptionPreferences::normalizedDoubaoSentenceRecognitionCluster(std::nullopt),
              QStringLiteral("volcengine_input_common"));
    // This passes because the default is the same name in lower case; NormalisedAssignments shows
    // that case is not folded.
    EXPECT_EQ(TranscriptionPreferences::normalizedDoubaoSentenceRecognitionCluster(QStringLiteral("VOLCENGINE_INPUT_COMMON")),
              QStringLiteral("volcengine_input_common"));
    EXPECT_EQ(TranscriptionPreferences::normalizedDoubaoSentenceRecognitionCluster(QStringLiteral(" volcengine_streaming_common")),
              QStringLiteral("volcengine_streaming_common"));
}

TEST(TranscriptionResolvers, EndpointParsing)
{
    // The fallback when the text holds no usable endpoint, mirror first.
    const QStringList builtIn{TranscriptionPreferences::mirrorEndpoint, TranscriptionPreferences::officialEndpoint};
    struct Case {
        QString text;
        QStringList expected;
    };
    // In the first case the two lines differ only in host case and a trailing slash, so they count
    // as one and the first spelling stays. In the second, the ftp line, the URL without a host and
    // the plain words are dropped, U+2028 separates lines like a newline, and just one of the two
    // final slashes is removed.
    const std::vector<Case> cases{
        {QStringLiteral("https://Hub.Example.COM/\r\nhttps://hub.example.com"), {QStringLiteral("https://Hub.Example.COM")}},
        {QStringLiteral("ftp://files.example.com\nhttps://\nnot a url\u2028http://a.example:8080/x//"),
         {QStringLiteral("http://a.example:8080/x/")}},
        {QString(), builtIn},
        {QStringLiteral("\n \n"), builtIn},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TranscriptionPreferences::parseModelDownloadEndpoints(c.text), c.expected) << c.text.toStdString();
}

TEST(TranscriptionResolvers, AutomaticEndpointsOrderAndInProcessEnvironment)
{
    const QString mirror = TranscriptionPreferences::mirrorEndpoint;
    const QString official = TranscriptionPreferences::officialEndpoint;
    // Both overrides are blanked first, so that endpoints set on the machine running the test do
    // not join the lists below.
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINTS"), QString());
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), QString());
    EXPECT_EQ(TranscriptionPreferences::automaticModelDownloadEndpoints(std::nullopt, QStringLiteral("DE"),
                                                                        QStringLiteral("Europe/Berlin")),
              (QStringList{official, mirror}));
    // The time zone alone puts the mirror first, although the region is "US". The next check does
    // the same with a lower-case region and no time zone, behind the last successful endpoint.
    EXPECT_EQ(TranscriptionPreferences::automaticModelDownloadEndpoints(std::nullopt, QStringLiteral("US"),
                                                                        QStringLiteral("Asia/Shanghai")),
              (QStringList{mirror, official}));
    EXPECT_EQ(TranscriptionPreferences::automaticModelDownloadEndpoints(QStringLiteral("https://last.example"),
                                                                        QStringLiteral("cn"), QString()),
              (QStringList{QStringLiteral("https://last.example"), mirror, official}));

    // Endpoints from the environment come after the built-in ones, and the space after the comma
    // is not part of the second.
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINTS"), QStringLiteral("https://a.example, https://b.example"));
    EXPECT_EQ(TranscriptionPreferences::automaticModelDownloadEndpoints(std::nullopt, QStringLiteral("DE"), QString()),
              (QStringList{official, mirror, QStringLiteral("https://a.example"), QStringLiteral("https://b.example")}));

    auto d = store({{TranscriptionPreferences::lastSuccessfulEndpointKey, QStringLiteral("https://last.example/")}});
    TranscriptionPreferences tp(d, std::make_shared<InMemoryCredentialStore>());
    // Writes both overrides from the stored endpoint, minus its trailing slash; the dereferences
    // below rely on this call having set them.
    tp.applyModelDownloadEnvironment();
    const QString list = *LaunchEnvironment::override(QStringLiteral("HF_ENDPOINTS"));
    EXPECT_EQ(*LaunchEnvironment::override(QStringLiteral("HF_ENDPOINT")), QStringLiteral("https://last.example"));
    // The comma in the prefix shows that further endpoints follow the last successful one.
    EXPECT_TRUE(list.startsWith(QStringLiteral("https://last.example,")));
    EXPECT_FALSE(list.contains(QLatin1Char(' ')));
    // Child processes receive the values; the process environment itself is untouched.
    EXPECT_EQ(LaunchEnvironment::processEnvironment().value(QStringLiteral("HF_ENDPOINT")), QStringLiteral("https://last.example"));
    EXPECT_NE(qgetenv("HF_ENDPOINT"), QByteArray("https://last.example"));
    // std::nullopt removes an override, where an empty string would stay in force for later tests.
    // The checks above are EXPECT and not ASSERT, so a failed one still reaches this cleanup.
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINTS"), std::nullopt);
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), std::nullopt);
}
