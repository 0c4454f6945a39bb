// The speaker companion against a hub that serves its three repositories as they are
// published (the segmentation and voice-activity networks' ONNX exports in several
// precisions, the embedding network's checkpoint and configuration, beside cards,
// licences and attribute files):
// the real download engine fetches exactly what a copy needs, every copy is loaded
// before it is installed, and a copy that does not load is refused.
#include "Services/ModelStore/FileTranscriptionModelManager.h"

#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/Silero/SileroVoiceActivityModel.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "tests/Support/FakeModelHub.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <gtest/gtest.h>
#include <mutex>

using namespace brintovale;
using namespace brintovale::test;

namespace {

using C = FileTranscriptionSpecializedModel;

// These ids serve as hub paths, as arguments to canonicalURL() and as keys: make() compares
// against the voice-activity id to choose a loader, and fetched() builds its request prefix from
// whichever id it is given.
const QString kSegmentationRepo = QStringLiteral("onnx-community/pyannote-segmentation-3.0");
const QString kEmbeddingRepo = QStringLiteral("pyannote/wespeaker-voxceleb-resnet34-LM");
const QString kVoiceActivityRepo = QStringLiteral("onnx-community/silero-vad");

// Each repository's files as the hub lists them (names from the published listings).
void publishSegmentation(FakeModelHub &hub, const QByteArray &weights)
{
    const QString repo = kSegmentationRepo;
    hub.writeFile(repo, QStringLiteral(".gitattributes"), "*.onnx filter=lfs diff=lfs merge=lfs -text\n");
    hub.writeFile(repo, QStringLiteral("README.md"), "---\nlibrary_name: transformers.js\n---\n");
    hub.writeFile(repo, QStringLiteral("config.json"), "{\"model_type\": \"pyannote\"}");
    hub.writeFile(repo, QStringLiteral("preprocessor_config.json"), "{\"sampling_rate\": 16000}");
    hub.writeFile(repo, QStringLiteral("onnx/model.onnx"), weights);
    // The other precisions are filler of 512 bytes each. They are published so that a download of
    // the wrong export, or of the whole repository, shows up as an extra name in fetched().
    for (const char *other : {"onnx/model_fp16.onnx", "onnx/model_int8.onnx", "onnx/model_q4.onnx", "onnx/model_quantized.onnx"})
        hub.writeFile(repo, QLatin1String(other), QByteArray(512, 'q'));
}

void publishEmbedding(FakeModelHub &hub, const QByteArray &weights)
{
    const QString repo = kEmbeddingRepo;
    hub.writeFile(repo, QStringLiteral(".gitattributes"), "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    hub.writeFile(repo, QStringLiteral("README.md"), "---\nlicense: cc-by-4.0\n---\n");
    hub.writeFile(repo, QStringLiteral("config.yaml"), "model:\n  _target_: pyannote.audio.models\n");
    hub.writeFile(repo, QStringLiteral("pytorch_model.bin"), weights);
}

// No configuration at the top: the card, the licence and the exports under onnx/.
void publishVoiceActivity(FakeModelHub &hub, const QByteArray &weights)
{
    const QString repo = kVoiceActivityRepo;
    hub.writeFile(repo, QStringLiteral(".gitattributes"), "*.onnx filter=lfs diff=lfs merge=lfs -text\n");
    hub.writeFile(repo, QStringLiteral("README.md"), "---\nlicense: mit\n---\n");
    hub.writeFile(repo, QStringLiteral("LICENSE"), "MIT License\n");
    hub.writeFile(repo, QStringLiteral("onnx/model.onnx"), weights);
    for (const char *other : {"onnx/model_bnb4.onnx", "onnx/model_fp16.onnx", "onnx/model_int8.onnx", "onnx/model_q4.onnx",
                              "onnx/model_q4f16.onnx", "onnx/model_quantized.onnx", "onnx/model_uint8.onnx"})
        hub.writeFile(repo, QLatin1String(other), QByteArray(512, 'v'));
}

// An unreadable file gives an empty array, which the first test turns into an unmet service
// requirement before it publishes anything.
QByteArray sileroFile()
{
    QFile f(sileroWeights());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The weights file of a copy in folder.
QString weightsIn(const QString &folder)
{
    // Only the ONNX path is checked for existence; the checkpoint path is the answer for
    // everything else, even when that file is absent. QFileInfo then reports a size of 0, so the
    // size check in make() refuses such a copy too.
    return QFileInfo::exists(folder + QStringLiteral("/onnx/model.onnx")) ? folder + QStringLiteral("/onnx/model.onnx")
                                                                           : folder + QStringLiteral("/pytorch_model.bin");
}

// Holds what one test shares: the hub, a temporary models folder and the record of loader calls.
// It must outlive the manager from make(), whose verifyCopy captures this; the tests declare the
// manager after the fixture, so it is destroyed first.
struct HubFixture {
    FakeModelHub hub;
    QString models = makeTempDir(QStringLiteral("models"));
    // Guards verified while verifyCopy appends to it. The last test takes the same lock when it
    // counts entries between refreshes.
    std::mutex lock;
    QStringList verified; // repository of every copy the loader was asked about

    HubFixture()
    {
        auto config = HuggingFaceDownloader::defaultConfiguration();
        // Requests to the mirror land on the fake hub, and a loopback address stands in for the
        // official endpoint, so the test does not depend on the public site.
        config.mirrorEndpoint = hub.endpoint();
        config.officialEndpoint = QStringLiteral("http://127.0.0.1:9");
        config.defaults = std::make_shared<InMemoryUserDefaults>();
        // Both intervals are in milliseconds and short, because the tests block in wait() until
        // the download has ended.
        config.watchdogIntervalMs = 200;
        config.processPollIntervalMs = 20;
        HuggingFaceDownloader::setConfiguration(config);
        // Variables set in the developer's shell could otherwise redirect the engine or add a
        // token, so they are overridden before any manager is made.
        for (const char *v : {"HF_ENDPOINT", "HF_ENDPOINTS", "HF_TOKEN"})
            LaunchEnvironment::setOverride(QString::fromLatin1(v), QString());
    }
    // The downloader's configuration is static and shared by the whole process, so the defaults go
    // back in place for tests that run later in the same binary.
    ~HubFixture() { HuggingFaceDownloader::setConfiguration(HuggingFaceDownloader::defaultConfiguration()); }

    // The defaults of the system's repositories and files, the real engine, Silero's
    // own loader and, for the speaker networks, a loader that takes only weights longer
    // than a stand-in's few bytes.
    std::unique_ptr<FileTranscriptionModelManager> make()
    {
        FileTranscriptionModelManager::Options o;
        // The temporary folder is the configured current root and the list of legacy roots is
        // explicitly empty, so copies already on the machine should not affect the results.
        o.roots.configuredCurrentRoot = models;
        o.roots.configuredLegacyRoots = QStringList();
        // With notifications and automatic refresh off, the tests choose the moment of each check
        // themselves by calling refreshNow().
        o.registerNotifications = false;
        o.autoRefresh = false;
        // Every main model is reported as ready, so that what the tests see depends on the
        // companion alone.
        o.mainReadiness = [](TranscriptionModel) { return std::optional(ManagedModelReadiness{ManagedModelReadinessKind::ready}); };
        // Refusal is signalled by throwing; returning normally accepts the copy. The repository is
        // recorded before the load is tried, so a refused copy appears in verified as well, which
        // the eight-byte voice-activity test relies on.
        o.verifyCopy = [this](const QString &repo, const QString &folder) {
            {
                std::lock_guard guard(lock);
                verified << repo;
            }
            // The lock is already released here, so a slow load does not hold up a reader of
            // verified. Silero's copy goes through its real loader; the other two are judged by
            // size, where 8 bytes throw and 4096 or 8192 pass.
            if (repo == kVoiceActivityRepo)
                SileroVoiceActivityModel::load(folder + QStringLiteral("/onnx/model.onnx"));
            else if (QFileInfo(weightsIn(folder)).size() < 64)
                throw std::runtime_error("not a checkpoint");
        };
        return std::make_unique<FileTranscriptionModelManager>(o);
    }

    // Derives the file names from the hub's request log. A GET for the repository path followed by
    // /resolve/main/onnx/model.onnx yields onnx/model.onnx. Other methods are ignored, and the set
    // counts a repeated request for one file once.
    QSet<QString> fetched(const QString &repo) const
    {
        QSet<QString> files;
        const QString prefix = QStringLiteral("/") + repo + QStringLiteral("/resolve/main/");
        for (const auto &r : hub.requests())
            if (r.method == "GET" && QString::fromUtf8(r.path).startsWith(prefix))
                files << QString::fromUtf8(r.path).mid(prefix.size());
        return files;
    }
};

} // namespace

TEST(SpeakerCompanionHub, DownloadsExactlyTheFilesTheRepositoriesHoldAndLoadsThemFirst)
{
    const QByteArray silero = sileroFile();
    // Unlike the speaker networks, voice activity is loaded for real, so filler bytes would not do
    // and the test needs the actual weights.
    BRINTOVALE_REQUIRE_SERVICE("Silero's weights (scripts/install-deps fetches them)", !silero.isEmpty());
    HubFixture fx;
    publishSegmentation(fx.hub, QByteArray(4096, 's'));
    publishEmbedding(fx.hub, QByteArray(8192, 'e'));
    publishVoiceActivity(fx.hub, silero);
    auto m = fx.make();
    Qwen3SpeechModelLibrary library;
    // The lookup is a callback rather than a fixed path, so the same library object can find a
    // copy installed later and lose it again after deletion. It captures fx by reference.
    library.setDefaultVoiceActivityModel([&] { return Qwen3SpeechModelLibrary::findVoiceActivityModel(fx.models); });
    LiveLogCapture log;
    // The baseline: with nothing installed the library hands back something other than Silero's
    // network and logs the fallback. The capture has to exist before this call to see that line.
    EXPECT_FALSE(dynamic_cast<SileroVoiceActivityModel *>(library.loadVoiceActivityModel({}).get()));
    EXPECT_FALSE(log.matching(QStringLiteral("falls back to energy")).isEmpty());
    m->refreshNow();
    EXPECT_EQ(m->modelReadiness().at(C::pyannoteDiarization).readiness, ManagedModelReadinessKind::missing);

    auto download = m->downloadModel(C::pyannoteDiarization);
    ASSERT_TRUE(download);
    download->wait();
    // An assertion, so that a failed download prints its message and stops here instead of failing
    // again for each file below.
    ASSERT_EQ(m->downloadErrors().value("pyannoteDiarization"), QString());
    EXPECT_TRUE(m->isDownloaded(C::pyannoteDiarization));

    const std::pair<QString, QSet<QString>> needs[] = {
        // The configurations are never read: the embedding's is not fetched, the
        // segmentation's comes only as the engine takes a config.json from every repository.
        {kSegmentationRepo, {QStringLiteral("config.json"), QStringLiteral("onnx/model.onnx")}},
        {kEmbeddingRepo, {QStringLiteral("pytorch_model.bin")}},
        {kVoiceActivityRepo, {QStringLiteral("onnx/model.onnx")}},
    };
    for (const auto &[repo, needed] : needs) {
        // Comparing whole sets fails both ways: for a needed file that was never requested and for
        // an unneeded one that was. The loop after it checks that the requested files also reached
        // their final folder.
        EXPECT_EQ(fx.fetched(repo), needed) << repo.toStdString();
        const QString folder = m->canonicalURL(repo);
        for (const QString &f : needed)
            EXPECT_TRUE(QFileInfo(folder + u'/' + f).isFile()) << f.toStdString();
        EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/.brintovale-model-integrity.json")));
        EXPECT_TRUE(fx.verified.contains(repo)) << "loaded before it was installed";
    }

    // Where the library looks: voice activity is Silero's network now.
    EXPECT_TRUE(dynamic_cast<SileroVoiceActivityModel *>(library.loadVoiceActivityModel({}).get()));

    // Deleting the companion takes the voice-activity copy with it.
    auto removal = m->deleteModel(C::pyannoteDiarization);
    // A null handle would be dereferenced by the wait on the next line, hence the assertion.
    ASSERT_TRUE(removal);
    removal->wait();
    EXPECT_FALSE(m->isDownloaded(C::pyannoteDiarization));
    // The whole repository folder must be gone, not just its weights, and the library then returns
    // to its fallback.
    EXPECT_FALSE(QFileInfo::exists(m->canonicalURL(kVoiceActivityRepo)));
    EXPECT_FALSE(dynamic_cast<SileroVoiceActivityModel *>(library.loadVoiceActivityModel({}).get()));
}

TEST(SpeakerCompanionHub, AnEightByteVoiceActivityCopyIsRefusedAsIncomplete)
{
    // No real weights are needed here: both speaker networks pass the size bound, and the eight
    // bytes go to Silero's own loader, which has to refuse them.
    HubFixture fx;
    publishSegmentation(fx.hub, QByteArray(4096, 's'));
    publishEmbedding(fx.hub, QByteArray(8192, 'e'));
    publishVoiceActivity(fx.hub, QByteArray("12345678"));
    auto m = fx.make();
    auto download = m->downloadModel(C::pyannoteDiarization);
    ASSERT_TRUE(download);
    download->wait();
    EXPECT_EQ(m->downloadErrors().value("pyannoteDiarization"), QStringLiteral("模型下载失败: 下载后的模型文件不完整或不兼容"));
    // Shows that the refusal came after the loader had been asked about this copy, not from an
    // earlier failure in the download.
    EXPECT_TRUE(fx.verified.contains(kVoiceActivityRepo));
    EXPECT_FALSE(m->isDownloaded(C::pyannoteDiarization));
    EXPECT_FALSE(QFileInfo::exists(m->canonicalURL(kVoiceActivityRepo) + QStringLiteral("/onnx/model.onnx")));
    EXPECT_TRUE(Qwen3SpeechModelLibrary::findVoiceActivityModel(fx.models).isEmpty()) << "the library keeps its fallback";
}

TEST(SpeakerCompanionHub, AStandInOfEightBytesIsNeitherDownloadedNorAdopted)
{
    // The weights are used only near the end, when installSileroModel() supplies the copy this hub
    // never publishes; checking now avoids a half-finished run.
    BRINTOVALE_REQUIRE_SERVICE("Silero's weights (scripts/install-deps fetches them)", !sileroWeights().isEmpty());
    HubFixture fx;
    publishSegmentation(fx.hub, QByteArray(4096, 's'));
    // Eight bytes is under the 64-byte bound, so the loader throws for the embedding.
    publishEmbedding(fx.hub, QByteArray("12345678"));
    auto m = fx.make();
    auto download = m->downloadModel(C::pyannoteDiarization);
    ASSERT_TRUE(download);
    download->wait();
    EXPECT_EQ(m->downloadErrors().value("pyannoteDiarization"), QStringLiteral("模型下载失败: 下载后的模型文件不完整或不兼容"));
    EXPECT_FALSE(m->isDownloaded(C::pyannoteDiarization));
    EXPECT_FALSE(QFileInfo::exists(m->canonicalURL(kEmbeddingRepo) + QStringLiteral("/pytorch_model.bin")));

    // The same stand-in placed by hand (no manifest) is not taken as installed either.
    const QString placed = m->canonicalURL(kEmbeddingRepo);
    QDir().mkpath(placed);
    // Both files are written, so the copy is not short of a file and the refusal has to come from
    // its contents.
    for (const char *name : {"config.yaml", "pytorch_model.bin"}) {
        QFile f(placed + u'/' + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("12345678");
    }
    m->refreshNow();
    const auto readiness = m->modelReadiness().at(C::pyannoteDiarization);
    // The state is incompatible rather than missing: the files are there, but the loader will not
    // take them.
    EXPECT_EQ(readiness.readiness, ManagedModelReadinessKind::incompatible);
    EXPECT_EQ(readiness.failureReason.value_or(QString()), QStringLiteral("模型文件已损坏或下载不完整，请重新下载。"));
    EXPECT_FALSE(m->isDownloaded(C::pyannoteDiarization));

    // Unchanged files are not loaded again at the next check; replaced ones are.
    const auto loadsOf = [&] {
        std::lock_guard guard(fx.lock);
        return fx.verified.count(kEmbeddingRepo);
    };
    // Taken after the refresh above has already judged the placed copy, so any increase from here
    // on is a repeated load.
    const qsizetype before = loadsOf();
    m->refreshNow();
    EXPECT_EQ(loadsOf(), before);
    {
        QFile f(placed + QStringLiteral("/pytorch_model.bin"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 4096 bytes pass the 64-byte bound, and the size changes from 8, so the replacement can
        // be told from the file that was judged before.
        f.write(QByteArray(4096, 'e'));
    }
    ASSERT_TRUE(installSileroModel(fx.models)); // the failed download stopped before it
    m->refreshNow();
    // Exactly one more load: the replaced checkpoint is judged once, and the refresh in between
    // added none.
    EXPECT_EQ(loadsOf(), before + 1);
    EXPECT_TRUE(m->isDownloaded(C::pyannoteDiarization)) << "the embedding loads now (the segmentation came with the failed download)";
}
