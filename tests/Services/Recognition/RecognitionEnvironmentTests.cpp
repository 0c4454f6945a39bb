/*
 * Checks that a live recognition environment keeps reading the preferences it was built from, and
 * that a Qwen model counts as ready only when a valid copy lies under the model directory. The
 * first test builds the environment once, changes the preferences and reads them back from another
 * thread. The second starts with no model files, adds a damaged copy, repairs it, and then asks
 * the live environment the same question. Preferences live in memory, and model files go into
 * temporary folders.
 */
#include "Errors/TranscriptionError.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QUrl>
#include <gtest/gtest.h>
#include <thread>

using namespace brintovale;
using namespace brintovale::test;

TEST(RecognitionEnvironmentTest, LiveEnvironmentFollowsThePreferencesFromAnyThread)
{
    auto defaults = std::make_shared<InMemoryUserDefaults>(QVariantMap{});
    TranscriptionPreferences prefs(defaults, std::make_shared<InMemoryCredentialStore>());
    const QString models = makeTempDir() + QStringLiteral("/models");
    prefs.setModelDirectoryURL(QUrl::fromLocalFile(models));
    // Built once and const, so any new value seen further down must come from the preferences at
    // call time, not from a copy taken here.
    const RecognitionEnvironment env = RecognitionEnvironment::live(prefs);

    EXPECT_EQ(env.modelDirectory(), models);
    EXPECT_EQ(env.promptContext(), TranscriptionPreferences::defaultQwen3ASRSystemPrompt);
    EXPECT_EQ(env.languageHint(), std::nullopt);
    EXPECT_EQ(env.selectedModel(), TranscriptionModel::qwen3ASR06B4Bit);

    prefs.setQwen3ASRSystemPrompt(QStringLiteral("  术语：Brintovale \n"));
    prefs.setQwen3ASRLanguageMode(Qwen3ASRLanguageMode::ja);
    std::optional<QString> prompt, language;
    // The lambda writes to locals by reference. The join must come before the checks, as it keeps
    // those locals alive for the worker and makes its writes visible here.
    std::thread worker([&] {
        prompt = env.promptContext();
        language = env.languageHint();
    });
    worker.join();
    EXPECT_EQ(prompt, QStringLiteral("术语：Brintovale"));
    // The hint is the language's English name, not the mode's short code.
    EXPECT_EQ(language, QStringLiteral("Japanese"));
    prefs.setQwen3ASRSystemPrompt(QStringLiteral("\n"));
    // A prompt set to whitespace means no prompt at all. It does not bring back the default that
    // an untouched preference gives above.
    EXPECT_EQ(env.promptContext(), std::nullopt);
}

TEST(RecognitionEnvironmentTest, ModelReadinessComesFromAValidLocalCopy)
{
    const QString models = makeTempDir() + QStringLiteral("/models");
    // Turns the outcome into a string: the error's reason when the lookup throws, an empty string
    // when it succeeds. The kind is checked on the way, so each failure below must also be
    // engineInitFailed.
    auto reason = [&](TranscriptionModel m) {
        try {
            RecognitionEnvironment::localQwenModelLocation(models, m);
        } catch (const TranscriptionError &e) {
            EXPECT_EQ(e.kind(), TranscriptionError::Kind::engineInitFailed);
            return e.reason();
        }
        return QString();
    };
    // Neither model has files yet, but the reasons differ, so a caller can tell a missing local
    // copy from a model this lookup has no location for.
    EXPECT_EQ(reason(TranscriptionModel::qwen3ASR06B4Bit), QStringLiteral("Qwen3-ASR 模型尚未就绪，请先完成本地模型检查"));
    EXPECT_EQ(reason(TranscriptionModel::largeV3Turbo), QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));

    // The second catalogue repository holds the only copy, and it is broken at first.
    const QString repository = qwenRepoCandidates(TranscriptionModel::qwen3ASR06B4Bit).value(1);
    const QString folder = writeRecognitionModelFolder(models + QStringLiteral("/qwen3-speech/models/") + repository);
    // The file still exists but holds no bytes, so checking for presence alone would pass. The
    // reason must name the file, so that the user can tell what is broken.
    QFile::resize(folder + QStringLiteral("/merges.txt"), 0);
    EXPECT_TRUE(reason(TranscriptionModel::qwen3ASR06B4Bit).contains(QStringLiteral("merges.txt")))
        << reason(TranscriptionModel::qwen3ASR06B4Bit).toStdString();

    writeFile(folder + QStringLiteral("/merges.txt"), "a b\n");
    const QwenModelLocation location =
        RecognitionEnvironment::localQwenModelLocation(models, TranscriptionModel::qwen3ASR06B4Bit);
    // The copy sits under the second candidate, so the lookup must go past the first one and
    // report the repository it really found.
    EXPECT_EQ(location.directory, folder);
    EXPECT_EQ(location.repositoryID, repository);

    auto defaults = std::make_shared<InMemoryUserDefaults>(QVariantMap{});
    TranscriptionPreferences prefs(defaults, std::make_shared<InMemoryCredentialStore>());
    prefs.setModelDirectoryURL(QUrl::fromLocalFile(models));
    const RecognitionEnvironment env = RecognitionEnvironment::live(prefs);
    EXPECT_TRUE(env.isDownloaded(TranscriptionModel::qwen3ASR06B4Bit));
    // Readiness is judged per model: the 0.6B copy on disk must not make the 1.7B model look
    // downloaded.
    EXPECT_FALSE(env.isDownloaded(TranscriptionModel::qwen3ASR17B4Bit));
    EXPECT_EQ(env.loadableQwenModelLocation(TranscriptionModel::qwen3ASR06B4Bit).directory, folder);
}
