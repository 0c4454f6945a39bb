#include <gtest/gtest.h>

#include "Platform/Core/LaunchEnvironment.h"
#include "Services/LanguageModels/GemmaLocalRuntime.h"
#include "Services/LanguageModels/GemmaLocalRuntimeError.h"
#include "Services/LanguageModels/TextPostProcessorError.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace brintovale;

namespace {

QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct Fixture {
    QString root = test::makeTempDir(QStringLiteral("gemma"));
    QString state = root + QStringLiteral("/state");
    QString models = root + QStringLiteral("/Models");
    QString python = root + QStringLiteral("/bin/python3");
    QString requirements = root + QStringLiteral("/gemma-local-requirements.txt");
    QProcessEnvironment env;
    std::vector<QString> progress;

    Fixture()
    {
        QDir().mkpath(state);
        QDir().mkpath(root + QStringLiteral("/bin"));
        QFile::copy(test::sourceDir() + QStringLiteral("/tests/Services/LanguageModels/fake-python3"), python);
        QFile(python).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile req(requirements);
        req.open(QIODevice::WriteOnly);
        req.write("mlx-vlm==0.0.0 --hash=sha256:00\n");
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("FAKE_STATE"), state);
        LaunchEnvironment::setOverride(QStringLiteral("BRINTOVALE_GEMMA_PYTHON"), python);
    }
    ~Fixture() { LaunchEnvironment::setOverride(QStringLiteral("BRINTOVALE_GEMMA_PYTHON"), std::nullopt); }

    GemmaLocalRuntime runtime(int generateTimeout = 60)
    {
        GemmaLocalRuntime::Config c;
        c.modelDirectory = [m = models] { return m; };
        c.resolvedEnvironment = [e = env] { return e; };
        c.findBinary = [](const QString &) { return std::nullopt; };
        c.automaticEndpoints = [](const std::optional<QString> &last) {
            QStringList l{QStringLiteral("https://hub-a.example"), QStringLiteral("https://hub-b.example")};
            if (last)
                l.prepend(*last);
            return l;
        };
        c.requirementsFile = [r = requirements] { return r; };
        c.timeouts.generate = generateTimeout;
        c.killGraceMs = 300;
        return GemmaLocalRuntime(c);
    }
    void prepare(GemmaLocalRuntime &rt)
    {
        rt.prepare(GemmaLocalRuntime::defaultModel, [this](const QString &p) { progress.push_back(p); });
    }
};

template<typename E>
std::optional<E> caught(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const E &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

TEST(GemmaLocalRuntime, GenerationNeverInstallsAndPreparationIsPinned)
{
    Fixture f;
    GemmaLocalRuntime rt = f.runtime();
    const auto before = caught<GemmaLocalRuntimeError>([&] { rt.generate(GemmaLocalRuntime::defaultModel, "sys", "hi", {}); });
    ASSERT_TRUE(before);
    EXPECT_EQ(before->kind(), GemmaLocalRuntimeError::Kind::runtimeNotPrepared);
    EXPECT_FALSE(QFileInfo::exists(f.state + "/pip.log"));
    EXPECT_FALSE(QFileInfo::exists(f.models + "/gemma-local-runtime"));

    f.prepare(rt);
    EXPECT_EQ(f.progress, (std::vector<QString>{"正在创建 Gemma 本地运行环境...", "正在安装 Gemma 依赖 mlx-vlm...", "正在安装 mlx-vlm...",
                                                "正在下载 Gemma 4 模型文件..."}));
    const QString pip = readAll(f.state + "/pip.log");
    EXPECT_TRUE(pip.contains(QStringLiteral("--require-hashes")));
    EXPECT_TRUE(pip.contains(QStringLiteral("-r ") + f.requirements));
    EXPECT_EQ(rt.managedPythonBinary(), f.models + "/gemma-local-runtime/bin/python3");
    EXPECT_TRUE(rt.isModelDownloaded(GemmaLocalRuntime::defaultModel));
    EXPECT_TRUE(readAll(f.state + "/download-env").startsWith(rt.cacheRoot() + "|https://hub-a.example|https://hub-a.example,https://hub-b.example"));
    EXPECT_TRUE(rt.isReady(GemmaLocalRuntime::defaultModel));

    // Later runs use the managed interpreter even when the variable changes.
    LaunchEnvironment::setOverride(QStringLiteral("BRINTOVALE_GEMMA_PYTHON"), QStringLiteral("/nonexistent"));
    const QString user = QStringLiteral("秘密的听写内容");
    const auto r = rt.generate(GemmaLocalRuntime::defaultModel, "SYSTEM", user, {});
    EXPECT_EQ(r.text, QStringLiteral("GEN[mlx-community/gemma-4-e4b-it-4bit|512] ") + user);
    EXPECT_FALSE(r.metrics);
    EXPECT_EQ(readAll(f.state + "/prompt"), QStringLiteral("SYSTEM\n\nTranscript:\n") + user);
    EXPECT_FALSE(readAll(f.state + "/cmdline").contains(user)); // never on the command line
    EXPECT_TRUE(rt.generate(GemmaLocalRuntime::defaultModel, "s", "u", 0).text.contains(QStringLiteral("|1]")));
}

TEST(GemmaLocalRuntime, PreparationRepairsAMissingModuleButNotACrash)
{
    Fixture f;
    GemmaLocalRuntime rt = f.runtime();
    f.prepare(rt);
    QFile::remove(f.state + "/mlx_installed");
    // A generation refuses to repair; the explicit step reinstalls.
    EXPECT_EQ(caught<GemmaLocalRuntimeError>([&] { rt.generate(GemmaLocalRuntime::defaultModel, "s", "u", {}); })->kind(),
              GemmaLocalRuntimeError::Kind::runtimeNotPrepared);
    f.progress.clear();
    f.prepare(rt);
    EXPECT_EQ(f.progress, (std::vector<QString>{"正在安装 Gemma 本地运行环境...", "正在安装 mlx-vlm..."}));

    f.env.insert(QStringLiteral("FAKE_IMPORT"), QStringLiteral("crash"));
    GemmaLocalRuntime crashing = f.runtime();
    const int installs = readAll(f.state + "/pip.log").count(u'\n');
    const auto e = caught<TextPostProcessorError>([&] { crashing.prepare(GemmaLocalRuntime::defaultModel); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->text().contains(QStringLiteral("Segmentation fault")));
    EXPECT_EQ(readAll(f.state + "/pip.log").count(u'\n'), installs);
}

TEST(GemmaLocalRuntime, GenerationOutcomes)
{
    Fixture f;
    {
        GemmaLocalRuntime rt = f.runtime();
        f.prepare(rt);
    }
    struct Case { const char *mode; std::optional<GemmaLocalRuntimeError::Kind> runtimeError; std::optional<TextPostProcessorError> error; };
    const std::vector<Case> cases = {
        {"empty", GemmaLocalRuntimeError::Kind::emptyOutput, {}},
        {"no-safetensors", GemmaLocalRuntimeError::Kind::invalidArtifact, {}},
        {"silent-fail", {}, TextPostProcessorError::networkError("Gemma local process failed")},
        {"ignore-term", {}, TextPostProcessorError::timeout()}, // SIGKILL after the grace period
        {"term-zero", {}, TextPostProcessorError::timeout()},   // exit 0 after the time-out still fails
    };
    for (const auto &c : cases) {
        f.env.insert(QStringLiteral("FAKE_GENERATE"), QString::fromLatin1(c.mode));
        GemmaLocalRuntime rt = f.runtime(1);
        auto run = [&] { rt.generate(GemmaLocalRuntime::defaultModel, "s", "u", {}); };
        if (c.runtimeError) {
            const auto e = caught<GemmaLocalRuntimeError>(run);
            ASSERT_TRUE(e) << c.mode;
            EXPECT_EQ(e->kind(), *c.runtimeError) << c.mode;
        } else {
            EXPECT_EQ(caught<TextPostProcessorError>(run), c.error) << c.mode;
        }
    }
}

TEST(GemmaLocalRuntime, ModelCacheRuleAndDownloadFailure)
{
    for (const char *gap : {"empty-file", "dangling", "no-index"}) {
        Fixture f;
        f.env.insert(QStringLiteral("FAKE_DOWNLOAD"), QString::fromLatin1(gap));
        GemmaLocalRuntime rt = f.runtime();
        const auto e = caught<GemmaLocalRuntimeError>([&] { rt.prepare(GemmaLocalRuntime::defaultModel); });
        ASSERT_TRUE(e) << gap;
        EXPECT_EQ(e->kind(), GemmaLocalRuntimeError::Kind::modelDownloadFailed) << gap;
        EXPECT_FALSE(rt.isModelDownloaded(GemmaLocalRuntime::defaultModel)) << gap;
    }
}

TEST(GemmaLocalRuntime, EndpointsAndPreview)
{
    Fixture f;
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINTS"), QStringLiteral(" , ,"));
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), QStringLiteral("  "));
    const QProcessEnvironment env = f.runtime().runtimeEnvironment();
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINTS"), std::nullopt);
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), std::nullopt);
    EXPECT_EQ(env.value("HF_ENDPOINTS"), QStringLiteral("https://hub-a.example,https://hub-b.example"));
    EXPECT_EQ(env.value("HF_ENDPOINT"), QStringLiteral("https://hub-a.example"));
    EXPECT_EQ(env.value("TRANSFORMERS_CACHE"), f.models + "/gemma-local-cache");

    EXPECT_EQ(GemmaLocalRuntime::redactedCommandPreview({"-m", "mlx_vlm.generate", "--prompt", "secret", "--max-tokens", "512"}),
              QStringLiteral("-m mlx_vlm.generate --prompt <redacted> --max-tokens 512"));
    EXPECT_EQ(GemmaLocalRuntime::redactedCommandPreview({"--system", "s", "--prompt"}), QStringLiteral("--system <redacted> --prompt"));
    EXPECT_EQ(GemmaLocalRuntime::redactedCommandPreview({QString(300, u'a')}).size(), 180);
}

#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/LanguageModels/SharedLanguageModelSources.h"
#include "Services/LanguageModels/SystemPromptComposerInput.h"
#include "tests/Support/InMemorySettings.h"

TEST(GemmaLocalRuntime, SharedConfigurationFollowsTheModelsFolderAndEndpoints)
{
    Settings &settings = test::installInMemorySettings();
    const QString first = test::makeTempDir(QStringLiteral("models-a"));
    const QString second = test::makeTempDir(QStringLiteral("models-b"));
    settings.transcription->setModelDirectoryURL(QUrl::fromLocalFile(first));
    settings.transcription->defaults()->set(TranscriptionPreferences::lastSuccessfulEndpointKey,
                                            QStringLiteral("https://mirror.example"));
    SharedLanguageModelSources::install();

    const GemmaLocalRuntime runtime(GemmaLocalRuntime::sharedConfig());
    EXPECT_EQ(runtime.runtimeFolder(), first + QStringLiteral("/gemma-local-runtime"));
    const QProcessEnvironment env = runtime.runtimeEnvironment();
    EXPECT_EQ(env.value(QStringLiteral("HF_HOME")), first + QStringLiteral("/gemma-local-cache"));
    // No explicit endpoint: the remembered one leads the automatic list.
    EXPECT_EQ(env.value(QStringLiteral("HF_ENDPOINT")), QStringLiteral("https://mirror.example"));
    EXPECT_TRUE(env.value(QStringLiteral("HF_ENDPOINTS")).startsWith(QStringLiteral("https://mirror.example,")));
    // The login shell's PATH, not only the session's.
    EXPECT_TRUE(env.value(QStringLiteral("PATH")).contains(QDir::homePath() + QStringLiteral("/.local/bin")));

    settings.transcription->setModelDirectoryURL(QUrl::fromLocalFile(second));
    EXPECT_EQ(runtime.runtimeFolder(), second + QStringLiteral("/gemma-local-runtime"));
    SystemPromptComposerInput::setLiveSource({});
}
