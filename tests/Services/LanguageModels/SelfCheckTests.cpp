#include <gtest/gtest.h>

#include "Services/LanguageModels/PostProcessPromptSelfCheckSuite.h"
#include "Services/LanguageModels/PromptInputComposer.h"
#include "Services/LanguageModels/PromptSelfCheckResult.h"

#include <QSet>

using namespace brintovale;

namespace {
void expectAllPass(const QList<PromptSelfCheckResult> &results)
{
    for (const auto &r : results)
        EXPECT_TRUE(r.passed) << r.name.toStdString() << ": " << r.detail.toStdString();
}
} // namespace

TEST(SelfChecks, AskAnythingSuiteRunsAndPasses)
{
    const auto results = PromptInputComposer::runSelfChecks();
    ASSERT_EQ(results.size(), 24);
    EXPECT_EQ(results.first().name, QStringLiteral("ask-anything-context-wrap-no-legacy-envelope"));
    EXPECT_EQ(results[12].detail, QStringLiteral("max=8000,direct=3904,chunk=1000"));
    EXPECT_EQ(results[13].detail, QStringLiteral("max=4000,reserve=1000,direct=3000,chunk=800"));
    EXPECT_EQ(results.last().name, QStringLiteral("ask-anything-chunked-translation-treats-crlf-as-one-newline"));
    expectAllPass(results);
}

TEST(SelfChecks, PromptSuiteRestoresTheGemmaPreferencesAndPasses)
{
    // A stand-in preference pair for the Gemma check to change and restore.
    struct Prefs { QString mode = QStringLiteral("zh"); QString prompt = QStringLiteral("my own prompt"); } prefs;
    PostProcessPromptSelfCheckSuite::Ports ports;
    ports.liveInput = [&] {
        SystemPromptComposerInput in;
        in.gemmaPromptContext = prefs.prompt;
        if (prefs.mode == u"en")
            in.gemmaLanguageInstruction = QStringLiteral("Output in English only. Preserve the original meaning and do not "
                                                         "translate unless the transcript itself already mixes languages.");
        in.localeIdentifier = QStringLiteral("en_US");
        return in;
    };
    ports.storedAIModel = [] { return QStringLiteral("ep-2024"); };
    ports.apiKeyForProvider = [](const QString &) { return QStringLiteral("dk"); };
    ports.storedDoubaoAPIKey = [] { return QStringLiteral("dk"); };
    ports.withGemmaEnglishDefaults = [&](const std::function<void()> &fn) {
        const Prefs saved = prefs;
        prefs.mode = QStringLiteral("en");
        prefs.prompt = SystemPromptComposerInput::defaultGemmaPrompt();
        fn();
        prefs = saved;
    };
    const auto results = PostProcessPromptSelfCheckSuite::runAll(ports);
    ASSERT_EQ(results.size(), 21);
    expectAllPass(results);
    EXPECT_EQ(prefs.mode, QStringLiteral("zh"));
    EXPECT_EQ(prefs.prompt, QStringLiteral("my own prompt"));
    EXPECT_EQ(results[5].detail, QStringLiteral("provider=doubao,model=ep-2024,usingBundled=false"));
    EXPECT_EQ(results[13].detail.left(12), QStringLiteral("termCount=0 "));
    EXPECT_EQ(results[17].detail, QStringLiteral("uncapped=4096,capped=1000,web=1000"));
    EXPECT_EQ(results[20].detail, QStringLiteral("capped=4096,default=512,min=1"));

    QSet<QString> names;
    for (const auto &r : results + PromptInputComposer::runSelfChecks())
        names.insert(r.name);
    EXPECT_EQ(names.size(), 45);
}

#include "Services/LanguageModels/PromptSelfCheckRunner.h"

TEST(SelfChecks, ModelVisibilityChecksReportTheCatalogue)
{
    PromptSelfCheckRunner::CatalogueFacts facts;
    facts.visibleModels = {"qwen3-asr-0.6b-4bit"};
    facts.hiddenQwenModels = {"qwen3-asr-0.6b-8bit", "qwen3-asr-1.7b-4bit", "qwen3-asr-1.7b-8bit"};
    facts.normalized = [](const QString &) { return QStringLiteral("qwen3-asr-0.6b-4bit"); };
    facts.largeVariantReleaseNormalized = "0.6b-4bit";
    facts.supportedVariants = {"0.6b-4bit"};
    const auto results = PromptSelfCheckRunner::runModelVisibilityChecks(facts);
    ASSERT_EQ(results.size(), 7);
    expectAllPass(results);
    EXPECT_EQ(results[6].detail, QStringLiteral("0.6b-4bit|0.6b-4bit"));

    // A failing check keeps its place and does not stop the suite.
    facts.visibleModels.append("qwen3-asr-1.7b-4bit");
    const auto failing = PromptSelfCheckRunner::runModelVisibilityChecks(facts);
    ASSERT_EQ(failing.size(), 7);
    EXPECT_FALSE(failing[0].passed);
    EXPECT_TRUE(failing[1].passed);
}

#include "Models/AIProviderPreferences.h"
#include "Models/TranscriptionPreferences.h"
#include "tests/Support/InMemorySettings.h"

TEST(SelfChecks, PromptSuiteOnTheRealPreferencesChecksTheirValues)
{
    Settings &settings = test::installInMemorySettings();
    settings.transcription->setGemmaLocalLanguageMode(GemmaLocalLanguageMode::zh);
    settings.transcription->setGemmaLocalSystemPrompt(QStringLiteral("my own prompt"));
    settings.provider->setAiProvider(QStringLiteral("doubao"));
    settings.provider->setAiModel(QStringLiteral("ep-2024"));
    SystemPromptComposerInput::installSharedPreferencesSource();

    const auto results = PostProcessPromptSelfCheckSuite::runAll(PostProcessPromptSelfCheckSuite::sharedPorts());
    ASSERT_EQ(results.size(), 21);
    expectAllPass(results);
    // The Gemma check ran on the real preferences and gave them back.
    EXPECT_EQ(settings.transcription->gemmaLocalLanguageMode(), GemmaLocalLanguageMode::zh);
    EXPECT_EQ(settings.transcription->gemmaLocalSystemPrompt(), QStringLiteral("my own prompt"));
    EXPECT_TRUE(results[8].detail.contains(QStringLiteral("Output in English only")));
    EXPECT_EQ(results[5].detail, QStringLiteral("provider=doubao,model=ep-2024,usingBundled=false"));
    EXPECT_EQ(results[9].detail, QStringLiteral("provider=Gemma 4（本地）,model=mlx-community/gemma-4-e4b-it-4bit"));
    SystemPromptComposerInput::setLiveSource({});
}

TEST(SelfChecks, ModelVisibilityChecksReadTheRealCatalogue)
{
    const auto results = PromptSelfCheckRunner::runModelVisibilityChecks();
    ASSERT_EQ(results.size(), 7);
    expectAllPass(results);
    EXPECT_EQ(results[0].detail, QStringLiteral("qwen3-asr-0.6b-4bit"));
    EXPECT_EQ(results[1].detail, QStringLiteral("qwen3-asr-0.6b-4bit,qwen3-asr-0.6b-4bit"));
    EXPECT_EQ(results[3].detail, QStringList(6, QStringLiteral("qwen3-asr-0.6b-4bit")).join(u','));
    EXPECT_EQ(results[6].detail, QStringLiteral("0.6b-4bit|0.6b-4bit"));
}
