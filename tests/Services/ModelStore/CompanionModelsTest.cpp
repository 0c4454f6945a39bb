// The companion models of file transcription: discovery and migration, the readiness
// answers and their texts, downloads with a fake engine, deletion with its refusals and
// the uninstall marker that keeps a deleted companion deleted.
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Platform/Core/ProcessIdentity.h"

#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include "Models/L10n.h"
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace brintovale;
using namespace brintovale::test;

namespace {

using C = FileTranscriptionSpecializedModel;
using K = ManagedModelReadinessKind;
const QString kSegmentation = QStringLiteral("owner/segmentation");
const QString kEmbedding = QStringLiteral("owner/embedding");
const QString kVoiceActivity = QStringLiteral("owner/voice-activity");
const QString kAligner = QStringLiteral("owner/aligner");

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QString hubFolder(const QString &root, const QString &repo) { return root + "/qwen3-speech/models/" + repo; }

void writeCopy(const QString &folder, const QStringList &files, const QByteArray &content = "weights")
{
    for (const QString &f : files)
        put(folder + "/" + f, f == "config.json" ? QByteArray("{}") : content);
}

const QStringList kPyannoteFiles{"config.yaml", "pytorch_model.bin"};
const QStringList kAlignerFiles{"config.json", "vocab.json", "merges.txt", "tokenizer_config.json",
                                "quantize_config.json", "model.safetensors"};

QStringList stagingFolders(const QString &root)
{
    QStringList out;
    QDirIterator it(root, {".brintovale-download-*"}, QDir::Dirs | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

struct Fixture {
    QString models = makeTempDir("models");
    QString legacy = makeTempDir("legacy");
    std::optional<ManagedModelReadiness> main = ManagedModelReadiness{K::ready};
    std::atomic<int> downloads{0};
    std::function<void(const QString &repo, const QString &folder, const FileTranscriptionModelManager::ProgressHandler &)>
        fetch; // empty: the download fails

    std::function<void()> beforePublish;
    std::function<void(const QString &repoID, const QString &folder)> verifyCopy;
    std::function<QStringList(const QString &repoID, const QString &folder)> trialCommand;

    std::unique_ptr<FileTranscriptionModelManager> make()
    {
        FileTranscriptionModelManager::Options o;
        o.verifyCopy = verifyCopy;
        o.trialCommand = trialCommand;
        o.beforePublish = [this] {
            if (beforePublish)
                beforePublish();
        };
        o.roots.configuredCurrentRoot = models;
        o.roots.configuredLegacyRoots = QStringList{legacy};
        o.registerNotifications = false;
        o.autoRefresh = false;
        o.segmentationRepoID = kSegmentation;
        o.segmentationFiles = kPyannoteFiles;
        o.speakerEmbeddingRepoID = kEmbedding;
        o.speakerEmbeddingFiles = kPyannoteFiles;
        o.voiceActivityRepoID = kVoiceActivity;
        o.voiceActivityFiles = kPyannoteFiles;
        o.forcedAlignerRepoID = kAligner;
        o.mainReadiness = [this](TranscriptionModel) { return main; };
        o.downloader = [this](const QString &repo, const QString &folder, const QStringList &,
                              const FileTranscriptionModelManager::ProgressHandler &progress, const CancellationToken &) {
            ++downloads;
            if (!fetch)
                throw std::runtime_error("offline");
            fetch(repo, folder, progress);
        };
        return std::make_unique<FileTranscriptionModelManager>(o);
    }
    void installAll(const QString &root)
    {
        writeCopy(hubFolder(root, kSegmentation), kPyannoteFiles);
        writeCopy(hubFolder(root, kEmbedding), kPyannoteFiles);
        writeCopy(hubFolder(root, kVoiceActivity), kPyannoteFiles);
        writeCopy(hubFolder(root, kAligner), kAlignerFiles);
    }
};

ManagedModelReadiness readiness(FileTranscriptionModelManager &m, C c) { return m.modelReadiness().at(c); }

} // namespace

TEST(CompanionModels, ReadinessMessagesForEachSituation)
{
    Fixture fx;
    auto m = fx.make();
    const auto qwen = TranscriptionModel::qwen3ASR06B4Bit;
    // Before the first pass everything is still being checked.
    EXPECT_FALSE(m->isDownloaded(C::pyannoteDiarization));
    EXPECT_EQ(m->missingRequiredModelsMessage(qwen), QStringLiteral("正在检查本地文件转录模型，请稍候。"));

    m->refreshNow();
    EXPECT_EQ(readiness(*m, C::qwen3ForcedAligner).readiness, K::missing);
    EXPECT_EQ(readiness(*m, C::qwen3ForcedAligner).failureReason, QStringLiteral("未找到模型副本"));
    EXPECT_EQ(m->missingRequiredModelsMessage(qwen),
              QStringLiteral("当前文件转录还缺少 Pyannote Diarization、Qwen3 Forced Aligner。请先在本页下载后再开始转录。"));
    // A job refused for them (the notes' post-meeting run too) names them and where
    // they are downloaded, in the interface language.
    EXPECT_EQ(m->importedTranscriptionReadiness(qwen).reason,
              QStringLiteral("文件转录还缺少 Pyannote Diarization、Qwen3 Forced Aligner。请在“文件转录”页下载后重试。"));
    {
        const QString before = L10n::language();
        L10n::setLanguage(QStringLiteral("en"));
        EXPECT_EQ(m->importedTranscriptionReadiness(qwen).reason,
                  QStringLiteral("File transcription still needs Pyannote Diarization, Qwen3 Forced Aligner. Download what is "
                                 "missing on the File Transcription page, then retry."));
        L10n::setLanguage(before);
    }

    // Only the aligner missing: named alone, no separator.
    writeCopy(hubFolder(fx.models, kSegmentation), kPyannoteFiles);
    writeCopy(hubFolder(fx.models, kEmbedding), kPyannoteFiles);
    writeCopy(hubFolder(fx.models, kVoiceActivity), kPyannoteFiles);
    m->refreshNow();
    EXPECT_EQ(m->missingRequiredModelsMessage(qwen),
              QStringLiteral("当前文件转录还缺少 Qwen3 Forced Aligner。请先在本页下载后再开始转录。"));

    writeCopy(hubFolder(fx.models, kAligner), kAlignerFiles);
    m->refreshNow();
    EXPECT_EQ(m->missingRequiredModelsMessage(qwen), std::nullopt);
    EXPECT_EQ(m->importedTranscriptionReadiness(qwen).kind, ImportedTranscriptionReadiness::Kind::ready);

    // Other recognition models: refused with the fixed text, companions or not.
    for (auto other : {TranscriptionModel::senseVoiceSmall, TranscriptionModel::qwen3ASR17B4Bit})
        EXPECT_EQ(m->missingRequiredModelsMessage(other), QStringLiteral("文件导入转录当前正式发布仅支持 Qwen3-ASR。"));

    // The main model not ready: its reason, or the default text.
    fx.main = ManagedModelReadiness{K::missing};
    EXPECT_EQ(m->missingRequiredModelsMessage(qwen), QStringLiteral("主识别模型尚未就绪，请先完成下载。"));
    fx.main = std::nullopt;
    EXPECT_EQ(m->importedTranscriptionReadiness(qwen).kind, ImportedTranscriptionReadiness::Kind::checking);
}

// What a job lacks depends on what it asks for: the recognition model always, the
// speaker models only for a job that tells speakers apart.
TEST(CompanionModels, AJobLacksExactlyTheModelsItNeeds)
{
    const auto qwen = TranscriptionModel::qwen3ASR06B4Bit;
    const QString recognition = displayName(qwen);
    const QStringList companions{QStringLiteral("Pyannote Diarization"), QStringLiteral("Qwen3 Forced Aligner")};
    struct Case {
        bool recognitionReady, companionsThere, speakers;
        QStringList lacks;
        bool pageRefuses; // the page's own jobs ask for no speakers
    };
    const std::vector<Case> cases = {
        {true, true, true, {}, false},
        {true, false, false, {}, false},
        {true, false, true, companions, false},
        {false, true, false, {recognition}, true},
        {false, false, false, {recognition}, true},
        {false, false, true, QStringList{recognition} + companions, true},
    };
    for (const Case &c : cases) {
        Fixture fx;
        fx.main = ManagedModelReadiness{c.recognitionReady ? K::ready : K::missing};
        if (c.companionsThere)
            fx.installAll(fx.models);
        auto m = fx.make();
        if (c.speakers) {
            EXPECT_TRUE(m->modelsMissingFor(qwen, true).isEmpty()) << "no speaker model is missing before the first check";
        }
        m->refreshNow();
        const std::string which = std::string(c.speakers ? "speakers" : "plain") + (c.recognitionReady ? "" : ", no recognition")
            + (c.companionsThere ? "" : ", no companions");
        EXPECT_EQ(m->modelsMissingFor(qwen, c.speakers), c.lacks) << which;
        EXPECT_EQ(m->missingRequiredModelsMessage(qwen, false).has_value(), c.pageRefuses) << which;
    }
}

TEST(CompanionModels, ArtifactsMergeToTheWorstAndOlderCopiesMoveIntoTheCurrentRoot)
{
    Fixture fx;
    auto m = fx.make();
    // Segmentation ready, speaker embedding incomplete: the companion is incomplete.
    writeCopy(hubFolder(fx.models, kSegmentation), kPyannoteFiles);
    writeCopy(hubFolder(fx.models, kEmbedding), {"config.json"});
    // The aligner only in an older root: migrated, the older copy stays.
    writeCopy(hubFolder(fx.legacy, kAligner), kAlignerFiles);
    m->refreshNow();
    const auto diarization = readiness(*m, C::pyannoteDiarization);
    EXPECT_EQ(diarization.readiness, K::incomplete);
    EXPECT_TRUE(diarization.failureReason);
    const auto aligner = readiness(*m, C::qwen3ForcedAligner);
    EXPECT_EQ(aligner.readiness, K::ready);
    EXPECT_EQ(aligner.selectedSource, ManagedModelSourceTier::legacy);
    EXPECT_EQ(aligner.selectedURL, hubFolder(fx.models, kAligner));
    EXPECT_TRUE(QFileInfo(hubFolder(fx.models, kAligner) + "/model.safetensors").isFile());
    EXPECT_TRUE(QFileInfo(hubFolder(fx.legacy, kAligner) + "/model.safetensors").isFile());
    EXPECT_TRUE(m->isDownloaded(C::qwen3ForcedAligner));
    EXPECT_FALSE(m->isDownloaded(C::pyannoteDiarization));
}

// Holds every refresh pass open before it publishes until `hold` is let go; counts them.
struct HeldPasses {
    std::mutex gate;
    std::unique_lock<std::mutex> hold{gate};
    std::atomic<int> entered{0};
    explicit HeldPasses(Fixture &fx)
    {
        fx.beforePublish = [this] {
            ++entered;
            std::lock_guard wait(gate);
        };
    }
};

TEST(CompanionModels, ChangesReportedDuringAPassCauseExactlyOneMorePass)
{
    Fixture fx;
    auto m = fx.make();
    HeldPasses held(fx);
    auto running = m->invalidateDownloadedModels();
    ASSERT_TRUE(waitUntil([&] { return held.entered == 1; }));
    for (int i = 0; i < 3; ++i)
        m->invalidateDownloadedModels(); // like three "ModelDirectoryChanged" during the pass
    held.hold.unlock();
    running.wait();
    EXPECT_EQ(held.entered, 2);
    EXPECT_EQ(m->completedPasses(), 2);
}

// The exit waits for the pass at work and no other begins: a pass still running while the
// process tears down its tables crashed the quit.
TEST(CompanionModels, ShuttingDownWaitsForThePassAtWorkAndStartsNoOther)
{
    Fixture fx;
    auto m = fx.make();
    HeldPasses held(fx);
    m->invalidateDownloadedModels();
    ASSERT_TRUE(waitUntil([&] { return held.entered == 1; }));
    m->invalidateDownloadedModels(); // asked again during the pass
    std::atomic<bool> shutDown{false};
    std::thread quitting([&] {
        m->shutDown();
        shutDown = true;
    });
    // Still held open: the shutdown waits for it.
    EXPECT_FALSE(waitUntil([&] { return shutDown.load(); }, 200));
    held.hold.unlock();
    quitting.join();
    EXPECT_EQ(held.entered, 1) << "the pass asked for during the first ran after the shutdown";
    EXPECT_EQ(m->completedPasses(), 1);
    m->refreshDownloadedModels();
    m->refreshNow();
    m->invalidateDownloadedModels().wait();
    EXPECT_EQ(held.entered, 1);
}

TEST(CompanionModels, DeletionLeavesAMarkerThatStopsAdoptionUntilTheNextDownload)
{
    Fixture fx;
    auto m = fx.make();
    fx.installAll(fx.models);
    writeCopy(hubFolder(fx.legacy, kAligner), kAlignerFiles);
    m->refreshNow();
    ASSERT_TRUE(m->isDownloaded(C::qwen3ForcedAligner));

    auto deleted = m->deleteModel(C::qwen3ForcedAligner);
    ASSERT_TRUE(deleted);
    deleted->wait();
    EXPECT_FALSE(QFileInfo::exists(hubFolder(fx.models, kAligner)));
    QFile marker(m->uninstallMarker(C::qwen3ForcedAligner));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QByteArray("v1"));
    marker.close();
    // The older copy is still there but no longer adopted.
    EXPECT_EQ(readiness(*m, C::qwen3ForcedAligner).readiness, K::missing);
    EXPECT_EQ(readiness(*m, C::qwen3ForcedAligner).failureReason, QStringLiteral("未找到模型副本"));
    EXPECT_TRUE(m->downloadErrors().value("qwen3ForcedAligner").isEmpty());

    // An explicit download removes the marker and adopts the older copy without the network.
    auto download = m->downloadModel(C::qwen3ForcedAligner);
    ASSERT_TRUE(download);
    download->wait();
    EXPECT_EQ(fx.downloads, 0);
    EXPECT_FALSE(QFileInfo::exists(m->uninstallMarker(C::qwen3ForcedAligner)));
    EXPECT_TRUE(m->isDownloaded(C::qwen3ForcedAligner));
    EXPECT_EQ(m->downloadStatus().value("qwen3ForcedAligner"), QStringLiteral("已就绪"));
    EXPECT_DOUBLE_EQ(m->downloadProgress().value("qwen3ForcedAligner"), 1.0);
    EXPECT_FALSE(m->isDownloading().value("qwen3ForcedAligner"));
}

TEST(CompanionModels, SomethingElseAtTheMarkerPathBlocksDeletionAndDownload)
{
    Fixture fx;
    auto m = fx.make();
    fx.installAll(fx.models);
    m->refreshNow();
    const QString marker = m->uninstallMarker(C::pyannoteDiarization);
    for (const QByteArray &content : {QByteArray("folder"), QByteArray("v2")}) {
        if (content == "folder")
            QDir().mkpath(marker);
        else
            put(marker, content);
        auto deleted = m->deleteModel(C::pyannoteDiarization);
        ASSERT_TRUE(deleted);
        deleted->wait();
        EXPECT_TRUE(m->downloadErrors().value("pyannoteDiarization").startsWith(QStringLiteral("删除失败："))) << content.data();
        EXPECT_TRUE(QFileInfo::exists(hubFolder(fx.models, kSegmentation) + "/pytorch_model.bin"));
        auto download = m->downloadModel(C::pyannoteDiarization);
        ASSERT_TRUE(download);
        download->wait();
        EXPECT_FALSE(m->downloadErrors().value("pyannoteDiarization").isEmpty());
        EXPECT_EQ(m->downloadErrors().value("pyannoteDiarization"), m->downloadStatus().value("pyannoteDiarization"));
        EXPECT_FALSE(m->isDownloading().value("pyannoteDiarization"));
        EXPECT_TRUE(QFileInfo::exists(marker)) << "left alone";
        if (content == "folder")
            QDir(marker).removeRecursively();
        else
            QFile::remove(marker);
    }
}

TEST(CompanionModels, DeletionIsRefusedWhileTranscribingOrDownloading)
{
    Fixture fx;
    auto m = fx.make();
    fx.installAll(fx.models);
    m->refreshNow();
    int jobs = 1;
    bool foreground = false;
    m->setImportedJobCount([&] { return jobs; });
    m->setForegroundBusy([&] { return foreground; });
    EXPECT_FALSE(m->deleteModel(C::qwen3ForcedAligner));
    EXPECT_EQ(m->downloadErrors().value("qwen3ForcedAligner"), QStringLiteral("转录任务结束后可删除模型。"));
    jobs = 0;
    foreground = true;
    EXPECT_FALSE(m->deleteModel(C::qwen3ForcedAligner));
    foreground = false;
    EXPECT_TRUE(QFileInfo::exists(hubFolder(fx.models, kAligner)));

    // The other companion downloading (held in the fake engine).
    QFile::remove(hubFolder(fx.models, kSegmentation) + "/pytorch_model.bin");
    m->refreshNow();
    std::atomic<bool> release{false};
    fx.fetch = [&](const QString &, const QString &folder, const FileTranscriptionModelManager::ProgressHandler &) {
        while (!release)
            std::this_thread::yield();
        writeCopy(folder, kPyannoteFiles);
    };
    auto download = m->downloadModel(C::pyannoteDiarization);
    ASSERT_TRUE(download);
    EXPECT_FALSE(m->downloadModel(C::pyannoteDiarization)) << "one download per companion";
    EXPECT_FALSE(m->deleteModel(C::qwen3ForcedAligner));
    EXPECT_EQ(m->downloadErrors().value("qwen3ForcedAligner"), QStringLiteral("模型下载完成后可删除。"));
    release = true;
    download->wait();
    EXPECT_TRUE(m->isDownloaded(C::pyannoteDiarization));
}

TEST(CompanionModels, DownloadWeighsTheDiarizationPartsAndLeavesNoStagingFolder)
{
    Fixture fx;
    auto m = fx.make();
    // The segmentation and voice-activity parts are already canonical copies: only the
    // embedding is fetched.
    writeCopy(hubFolder(fx.models, kSegmentation), kPyannoteFiles);
    writeCopy(hubFolder(fx.models, kVoiceActivity), kPyannoteFiles);
    m->refreshNow();
    std::vector<double> seen;
    std::mutex seenLock;
    QObject::connect(m.get(), &FileTranscriptionModelManager::changed, [&] {
        std::lock_guard lock(seenLock);
        if (m->isDownloading().value("pyannoteDiarization"))
            seen.push_back(m->downloadProgress().value("pyannoteDiarization"));
    });
    QStringList fetched;
    fx.fetch = [&](const QString &repo, const QString &folder, const FileTranscriptionModelManager::ProgressHandler &p) {
        fetched << repo;
        p(0.5);
        writeCopy(folder, kPyannoteFiles, "fresh");
    };
    auto download = m->downloadModel(C::pyannoteDiarization);
    ASSERT_TRUE(download);
    download->wait();
    EXPECT_EQ(fetched, QStringList{kEmbedding});
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), 0.45) != seen.end());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), 0.45 + 0.5 * 0.5) != seen.end());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(m->isDownloaded(C::pyannoteDiarization));
    EXPECT_TRUE(QFileInfo::exists(hubFolder(fx.models, kEmbedding) + "/.brintovale-model-integrity.json"));
    EXPECT_TRUE(stagingFolders(fx.models).isEmpty());

    // A fetched copy that lacks a required file fails with the fixed reason, nothing left behind.
    auto again = fx.make();
    fx.fetch = [](const QString &, const QString &folder, const FileTranscriptionModelManager::ProgressHandler &) {
        writeCopy(folder, {"config.json"});
    };
    auto failed = again->downloadModel(C::qwen3ForcedAligner);
    ASSERT_TRUE(failed);
    failed->wait();
    EXPECT_EQ(again->downloadErrors().value("qwen3ForcedAligner"),
              QStringLiteral("模型下载失败: 下载后的模型文件不完整或不兼容"));
    EXPECT_FALSE(again->isDownloading().value("qwen3ForcedAligner"));
    EXPECT_TRUE(stagingFolders(fx.models).isEmpty());
}

TEST(CompanionModels, RemovalStopsAtALinkAndWritesNoMarker)
{
    Fixture fx;
    auto m = fx.make();
    fx.installAll(fx.models);
    // The third folder of the segmentation repository is a link to a folder outside.
    const QString outside = makeTempDir("outside");
    put(outside + "/keep.bin", "keep");
    QDir().mkpath(fx.models + "/models/owner");
    ASSERT_TRUE(QFile::link(outside, fx.models + "/models/" + kSegmentation));
    m->refreshNow();
    auto deleted = m->deleteModel(C::pyannoteDiarization);
    ASSERT_TRUE(deleted);
    deleted->wait();
    EXPECT_TRUE(m->downloadErrors().value("pyannoteDiarization").startsWith(QStringLiteral("删除失败：")));
    EXPECT_FALSE(QFileInfo::exists(hubFolder(fx.models, kSegmentation))) << "removed before the link";
    EXPECT_TRUE(QFileInfo::exists(outside + "/keep.bin"));
    EXPECT_TRUE(QFileInfo::exists(hubFolder(fx.models, kEmbedding))) << "not reached";
    EXPECT_FALSE(QFileInfo::exists(m->uninstallMarker(C::pyannoteDiarization)));
}

namespace {

QStringList loadingMarks(const QString &root)
{
    return QDir(root).entryList({QStringLiteral(".brintovale-loading-*")}, QDir::Files | QDir::Hidden);
}

// The separate check as a shell script: it is given the repository and the folder.
std::function<QStringList(const QString &, const QString &)> script(const QString &body)
{
    return [body](const QString &repo, const QString &folder) {
        return QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), body, QStringLiteral("sh"), repo, folder};
    };
}

} // namespace

// Each speaker copy's load runs in a process of its own: a load that exits with a
// reason refuses the copy, one whose process dies by a signal refuses it for good (the
// next start does not run it again), and one that exits 0 leaves it ready.
TEST(CompanionModels, ASeparateLoadRefusesACopyOnlyForItsOwnReasonOrItsCrash)
{
    struct Case {
        const char *what;
        const char *body;
        K expected;
        int runsAtTheNextStart; // of the three networks' loads
        const char *reason;     // what the row says is wrong
    };
    const Case cases[] = {
        {"loads", "echo run >> \"$2/../runs\"; exit 0", K::ready, 3, nullptr},
        {"is damaged", "echo run >> \"$2/../runs\"; echo 'the pickle is truncated'; exit 1", K::incompatible, 3,
         "模型文件已损坏或下载不完整，请重新下载。"},
        {"is another network", "echo run >> \"$2/../runs\"; echo 'w has shape [2] where the network needs [3]'; exit 1",
         K::incompatible, 3, "这不是所需的模型文件，请重新下载。"},
        {"would run code", "echo run >> \"$2/../runs\"; echo 'the checkpoint calls os.system, which a weights file has no need of'; exit 1",
         K::incompatible, 3, "模型文件试图运行代码，已拒绝加载，请重新下载。"},
        {"crashes its reader", "echo run >> \"$2/../runs\"; kill -SEGV $$", K::incompatible, 0,
         "模型文件使读取程序崩溃，已不再加载，请重新下载。"},
        {"memory ran short", "echo run >> \"$2/../runs\"; exit 3", K::ready, 3, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.installAll(fx.models);
        fx.verifyCopy = [](const QString &, const QString &) { FAIL() << "the load ran in the application"; };
        fx.trialCommand = script(QString::fromLatin1(c.body));
        const QString runs = hubFolder(fx.models, kSegmentation) + "/../runs";
        auto runCount = [&] {
            QFile f(runs);
            return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
        };
        {
            auto m = fx.make();
            m->refreshNow();
            EXPECT_EQ(readiness(*m, C::pyannoteDiarization).readiness, c.expected);
        }
        const int first = runCount();
        EXPECT_EQ(first, 3);
        auto next = fx.make();
        next->refreshNow();
        EXPECT_EQ(readiness(*next, C::pyannoteDiarization).readiness, c.expected);
        if (c.reason) {
            EXPECT_EQ(readiness(*next, C::pyannoteDiarization).failureReason.value_or(QString()), QString::fromUtf8(c.reason));
        }
        EXPECT_EQ(runCount() - first, c.runsAtTheNextStart);
    }
}

// A quit during a load run apart ends that process at once and the pass with it.
TEST(CompanionModels, AQuitEndsALoadRunApart)
{
    Fixture fx;
    fx.installAll(fx.models);
    fx.verifyCopy = [](const QString &, const QString &) {};
    const QString started = fx.models + "/started";
    fx.trialCommand = script("touch \"" + started + "\"; exec sleep 600");
    auto m = fx.make();
    m->refreshDownloadedModels();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(started); }));
    std::atomic<bool> done{false};
    std::thread quitting([&] {
        m->shutDown();
        done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 20000)) << "the quit waited for the load";
    quitting.join();
    EXPECT_TRUE(loadingMarks(fx.models).isEmpty()) << "nothing is concluded of a copy whose load a quit ended";
}

// Without a separate process the load runs here under a mark naming this process by
// boot, id and start time: a mark left by an earlier start with the same id (a PID
// namespace gives every start the same one) is a load that never came back, while a
// mark of this very process is not.
TEST(CompanionModels, ALeftMarkWithThisProcesssIdButAnotherStartRefusesTheCopy)
{
    Fixture fx;
    fx.installAll(fx.models);
    QByteArray markText;
    QString markPath;
    fx.verifyCopy = [&](const QString &repo, const QString &) {
        if (repo != kEmbedding)
            return;
        const QStringList marks = loadingMarks(fx.models);
        ASSERT_EQ(marks.size(), 1);
        markPath = fx.models + "/" + marks.first();
        QFile f(markPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        markText = f.readAll();
    };
    {
        auto m = fx.make();
        m->refreshNow();
        ASSERT_EQ(readiness(*m, C::pyannoteDiarization).readiness, K::ready);
    }
    QList<QByteArray> lines = markText.split('\n');
    ASSERT_EQ(lines.size(), 3);
    ASSERT_EQ(lines[1], ProcessIdentity::current().toUtf8());
    EXPECT_TRUE(ProcessIdentity::isRunning(QString::fromUtf8(lines[1])));
    auto leave = [&](const QByteArray &owner) {
        lines[1] = owner;
        put(markPath, lines.join('\n'));
    };
    // This process's own mark (its load is the one under way) does not refuse.
    leave(ProcessIdentity::current().toUtf8());
    {
        auto m = fx.make();
        m->refreshNow();
        EXPECT_EQ(readiness(*m, C::pyannoteDiarization).readiness, K::ready);
    }
    QList<QByteArray> identity = ProcessIdentity::current().toUtf8().split(' ');
    identity[2] = QByteArray::number(identity[2].toLongLong() + 1);
    EXPECT_FALSE(ProcessIdentity::isRunning(QString::fromUtf8(identity.join(' '))));
    leave(identity.join(' '));
    auto m = fx.make();
    m->refreshNow();
    EXPECT_EQ(readiness(*m, C::pyannoteDiarization).readiness, K::incompatible);
}
