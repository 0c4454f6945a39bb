// Discovery, download, migration and deletion through the store facade, with
// fake downloaders and loaders; and the whole road end to end against the fake
// hub with the real engine.
#include "Services/ModelStore/ManagedModelFilesystem.h"
#include "Services/ModelStore/ModelManager.h"

#include "Errors/TranscriptionError.h"
#include "Models/L10n.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "Services/Recognition/Qwen3ASRProvider.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "tests/Support/FakeModelHub.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// The two strings belong to this model: kRaw is the key of the store's per-model maps (states,
// progress, errors), and kRepo is the repository a download tries first.
// qwenRepoCandidates(kModel) holds at least one more after it.
const auto kModel = TranscriptionModel::qwen3ASR06B4Bit;
const QString kRaw = QStringLiteral("qwen3-asr-0.6b-4bit");
const QString kRepo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");

// Writes a file from scratch, making its parent folders first. ASSERT_TRUE returns only from this
// helper when the open fails, so the failure is recorded but the calling test goes on.
void storeStagesPut(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Lays down the four files that make a copy look complete to discovery. The default weights are no
// real safetensors data, which suffices only while a store has no verifyCopy that reads them.
void fakeModel(const QString &dir, const QByteArray &weights = "weights")
{
    storeStagesPut(dir + "/config.json", "{}");
    storeStagesPut(dir + "/vocab.json", "{\"a\":0}");
    storeStagesPut(dir + "/merges.txt", "a b\n");
    storeStagesPut(dir + "/model.safetensors", weights);
}

// Lists what a download or a migration left behind at any depth. QDir::Hidden is needed because
// the names begin with a dot: on Unix the search would otherwise skip them, and the tests that
// expect an empty list would pass whatever was left.
QStringList storeStagesStagingFolders(const QString &root)
{
    QStringList out;
    QDirIterator it(root, {".brintovale-download-*", ".brintovale-migration-*"}, QDir::Dirs | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// A models root and a legacy root, new for each instance, so a second Store within one test starts
// with no copy on disk.
struct Store {
    QString models = makeTempDir("models");
    QString legacy = makeTempDir("legacy");
    ModelManager::Options options()
    {
        ModelManager::Options o;
        o.roots.configuredCurrentRoot = models;
        o.roots.configuredLegacyRoots = QStringList{legacy};
        // With autoRefresh off the tests ask for passes themselves, by refreshNow or invalidate,
        // which keeps a count such as completedPasses() predictable.
        o.registerNotifications = false;
        o.autoRefresh = false;
        // An empty issue list lets a download go ahead; the refusal test swaps in a preflight that
        // returns an issue.
        o.preflight = [](TranscriptionModel, bool) { return std::vector<ModelDependencyIssue>{}; };
        return o;
    }
    // Where a copy of kRepo lies. A copy that came from another candidate lies under that
    // repository's name instead, so this path is wrong after a fallback.
    QString canonical() const { return models + "/qwen3-speech/models/" + kRepo; }
};

TEST(StoreStages, DiscoveryCoalescesRefreshes)
{
    Store s;
    // The hooks capture these by reference and run on the store's threads, so they are declared
    // before the store and outlive it.
    std::atomic<bool> hold{true};
    std::atomic<int> joined{0};
    std::atomic<int> atPublish{0}; // passes that have reached their publication
    auto o = s.options();
    // Counts first and blocks afterwards: once atPublish has risen, the pass is known to stand
    // just before its publication, and it stays there until hold is cleared.
    o.beforePublish = [&] {
        ++atPublish;
        while (hold)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    o.onRefreshJoined = [&] { ++joined; };
    ModelManager store(o);
    // No pass has published yet, so the model is neither present nor missing but still being
    // checked, and does not count as downloaded.
    EXPECT_EQ(store.modelReadiness().at(kModel).readiness, ManagedModelReadinessKind::checking);
    EXPECT_FALSE(store.isDownloaded(kModel));
    auto first = store.discovery().invalidate();
    // refreshNow waits for the pass it joins, and that pass is held. It needs a thread of its own,
    // because the test thread has to clear hold.
    std::thread joiner([&] { store.refreshNow(); });
    // The joiner must be attached to the held pass before more invalidations arrive, or the number
    // of passes would depend on thread timing.
    while (joined == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // These arrive while the first pass is held and share a single follow-up: 1 + 1 = 2 passes,
    // where a pass for each would make 1 + 3 = 4.
    for (int i = 0; i < 3; ++i)
        store.discovery().invalidate();
    hold = false;
    first.wait();
    joiner.join();
    EXPECT_EQ(store.discovery().completedPasses(), 2); // three invalidations -> one more pass
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(store.modelReadiness().at(kModel).readiness, ManagedModelReadinessKind::missing);
    // Caught by hand and not with EXPECT_THROW because the reason text is checked too; ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        store.loadableQwenModelLocation(TranscriptionModel::qwen3ASR17B8Bit);
        ADD_FAILURE();
    } catch (const TranscriptionError &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
    }

    // A removal during a pass: that pass publishes nothing.
    fakeModel(s.canonical());
    hold = true;
    // Noted before the invalidation, so the wait below can be met only by the new pass and not by
    // the earlier ones already counted.
    const int reached = atPublish;
    auto pass = store.discovery().invalidate();
    EXPECT_TRUE(test::waitUntil([&] { return atPublish > reached; }, 20000)) << "the pass never came to publish";
    // The mark lands while the pass waits to publish, after the copy was put on disk. Publishing
    // now would bring back a model that has just been reported removed.
    store.discovery().markModelRemoved(kModel);
    hold = false;
    pass.wait();
    // The discarded pass is not counted, so the total stays at 2.
    EXPECT_EQ(store.discovery().completedPasses(), 2);
    // markModelRemoved left the files in place, so a fresh pass finds the copy and may publish it.
    store.refreshNow();
    EXPECT_TRUE(store.isDownloaded(kModel));
    EXPECT_EQ(store.loadableQwenModelLocation(kModel), (LoadableModelLocation{s.canonical(), kRepo}));
}

// Discovery reads a ready-looking copy's weights headers as the loader will: a header
// whose length wraps past the end of the file leaves the copy incompatible, not
// installed, and a well-formed one is ready.
TEST(StoreStages, DiscoveryRefusesWeightsWhoseHeaderTheLoaderCannotRead)
{
    Store s;
    auto o = s.options();
    // Puts the real header check in the discovery pass. Without this hook the placeholder weights
    // of the other tests count as installed.
    o.verifyCopy = [](const QString &folder) { SpeechModelFolder::validateWeights(folder); };
    ModelManager store(o);
    QByteArray wrapping(8, '\0');
    // A safetensors file opens with its header length as eight little-endian bytes. Here that is
    // 2^64 - 8, and adding the 8 bytes of the field itself wraps to 0, so a check that adds before
    // comparing would find the header inside this 26-byte file.
    qToLittleEndian<quint64>(~quint64(0) - 7, reinterpret_cast<uchar *>(wrapping.data()));
    fakeModel(s.canonical(), wrapping + QByteArray(18, '{'));
    store.refreshNow();
    EXPECT_EQ(store.modelReadiness().at(kModel).readiness, ManagedModelReadinessKind::incompatible);
    EXPECT_FALSE(store.isDownloaded(kModel));
    // The same folder now gets well-formed weights. The next pass has to read them afresh, as an
    // incompatible verdict must not stick to the path.
    writeRecognitionModelFolder(s.canonical());
    store.refreshNow();
    EXPECT_TRUE(store.isDownloaded(kModel));
}

TEST(StoreStages, OlderCopyIsMigratedAndAFailedMigrationIsLegacyReady)
{
    Store s;
    // One of two older layouts: the repository name flattened to a cache key directly under
    // qwen3-speech. The second half of the test uses the other one, models/ followed by the
    // repository name.
    fakeModel(s.legacy + "/qwen3-speech/" + HuggingFaceDownloader::sanitizedCacheKey(kRepo));
    ModelManager store(s.options());
    store.refreshNow();
    EXPECT_TRUE(store.isDownloaded(kModel));
    EXPECT_EQ(store.modelReadiness().at(kModel).selectedURL, s.canonical());
    // Migration copies and does not move: the older copy is still there after the new one has been
    // selected.
    EXPECT_TRUE(QFileInfo::exists(s.legacy + "/qwen3-speech/" + HuggingFaceDownloader::sanitizedCacheKey(kRepo) + "/config.json"));

    // The models folder cannot be written into (a file where its folder must go): legacyReady.
    Store t;
    fakeModel(t.legacy + "/qwen3-speech/models/" + kRepo);
    storeStagesPut(t.models + "/qwen3-speech", "not a folder");
    ModelManager blocked(t.options());
    blocked.refreshNow();
    const auto r = blocked.modelReadiness().at(kModel);
    EXPECT_EQ(r.readiness, ManagedModelReadinessKind::legacyReady);
    // Only the fixed beginning is compared; the cause that follows the colon is left open.
    EXPECT_TRUE(r.failureReason->startsWith(QStringLiteral("迁移失败，可重试：")));
    // A legacyReady model is offered for migration but is not downloaded. The two answers must
    // stay apart, since the copy is still outside the models root.
    EXPECT_TRUE(blocked.legacyMigratableModels().contains(kRaw));
    EXPECT_FALSE(blocked.isDownloaded(kModel));
}

TEST(StoreStages, DownloadWithFakesLeavesNoStagingFolderAndRecordsItsStates)
{
    Store s;
    auto o = s.options();
    std::vector<QString> loaded;
    std::atomic<bool> go{false};
    // Plays two sources: the first repository fails at once, which sends the store to the next
    // candidate, and that one delivers a copy.
    o.qwenWeightDownloader = [&go](const QString &repo, const QString &dest, const QStringList &extra,
                                const ModelDownloadStage::ProgressHandler &p, const ModelDownloadStage::StatusHandler &st,
                                const CancellationToken &) {
        // fakeModel writes no tokenizer_config.json, and the download still completes: a missing
        // extra file of that name does not fail it.
        EXPECT_EQ(extra, QStringList({"vocab.json", "merges.txt", "tokenizer_config.json"}));
        if (repo == kRepo)
            throw std::runtime_error("first repository offline");
        // Holds the second attempt open, so the repeated downloadModel call below is certain to
        // meet a running download.
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        st("Checking local cache...");
        p(0.5);
        fakeModel(dest);
    };
    // Stands in for the test load and notes which folder it was given, which shows whether the
    // copy was loaded before or after it moved into place.
    o.qwenModelLoader = [&](const QString &folder, const QString &, const std::function<void(double, const QString &)> &p) {
        loaded.push_back(folder);
        p(0.5, "Loading tokenizer...");
    };
    ModelManager store(o);
    std::vector<ModelDownloadState> seen;
    std::vector<double> progress;
    // A direct connection runs this in the emitting thread at the moment of the change, so each
    // step is read as it happens and no event loop is needed. The test reads both vectors only
    // after task->wait().
    QObject::connect(&store.download(), &ModelDownloadStage::stateChanged, &store.download(), [&](const QString &raw) {
        if (raw != kRaw)
            return;
        seen.push_back(store.downloadStates().value(kRaw));
        // The -1 marks a change at which the model has no progress entry; those are filtered out
        // before the order is checked.
        progress.push_back(store.downloadProgress().value(kRaw, -1));
    }, Qt::DirectConnection);
    auto task = store.downloadModel(kModel);
    ASSERT_TRUE(task);
    EXPECT_FALSE(store.downloadModel(kModel)); // a second call while running starts nothing
    go = true;
    task->wait();
    EXPECT_EQ(store.downloadStates().value(kRaw), (ModelDownloadState{ModelDownloadPhase::completed, "下载完成", false}));
    EXPECT_FALSE(store.isDownloading().value(kRaw));
    EXPECT_TRUE(store.downloadErrors().isEmpty());
    EXPECT_TRUE(store.isDownloaded(kModel));
    // One load for two attempts: the first repository failed while downloading and never got as
    // far as the loader.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].contains(".brintovale-download-")); // loaded from the staging copy
    EXPECT_TRUE(storeStagesStagingFolders(s.models).isEmpty());
    // The fake refuses index 0, kRepo, so the installed copy must carry the name of index 1, both
    // in its path and in the reported repoID.
    const QString second = qwenRepoCandidates(kModel)[1];
    EXPECT_EQ(store.loadableQwenModelLocation(kModel).repoID, second);
    EXPECT_TRUE(QFileInfo::exists(s.models + "/qwen3-speech/models/" + second + "/.brintovale-model-integrity.json"));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const ModelDownloadState &st) {
        return st.phase == ModelDownloadPhase::retrying && st.message == QStringLiteral("切换模型源重试...");
    }));
    // Progress never falls while present (it is reset only at the start).
    std::vector<double> present;
    // An absent entry is no fall in progress: 0.5 followed by -1 would otherwise fail the sorted
    // check.
    for (double p : progress)
        if (p >= 0)
            present.push_back(p);
    EXPECT_TRUE(std::is_sorted(present.begin(), present.end()));

    // A copy that fails its test load never reaches the models folder.
    Store t;
    auto bad = t.options();
    bad.qwenWeightDownloader = [](const QString &, const QString &dest, const QStringList &, auto &&, auto &&, auto &&) {
        fakeModel(dest);
    };
    // Downloading succeeds for any repository and loading fails for each, so no candidate can
    // rescue the download and it ends as failed.
    bad.qwenModelLoader = [](const QString &, const QString &, auto &&) { throw std::runtime_error("load failed"); };
    ModelManager failing(bad);
    failing.downloadModel(kModel)->wait();
    EXPECT_EQ(failing.downloadStates().value(kRaw).phase, ModelDownloadPhase::failed);
    // The error pairs a repository with its own cause, so a failure over several sources can still
    // be traced to each.
    EXPECT_TRUE(failing.downloadErrors().value(kRaw).contains(kRepo + ": load failed"));
    EXPECT_FALSE(QFileInfo::exists(t.canonical()));
    EXPECT_TRUE(storeStagesStagingFolders(t.models).isEmpty());
}

// A download's last words (its state and, after a failure, its error) follow a live
// switch of the interface language without waiting for its next step.
TEST(StoreStages, ADownloadsStateAndErrorFollowALiveLanguageSwitch)
{
    // The language is shared by the whole process, so the value found here is put back at the end
    // for the tests that follow.
    const QString before = L10n::language();
    L10n::setLanguage(QStringLiteral("zh"));
    Store s;
    auto o = s.options();
    std::atomic<bool> reported{false}, go{false};
    o.qwenWeightDownloader = [&](const QString &, const QString &, const QStringList &,
                                 const ModelDownloadStage::ProgressHandler &p, const ModelDownloadStage::StatusHandler &st,
                                 const CancellationToken &) {
        p(0.2);
        st("Checking local cache...");
        // Set after the status call, so once the test sees it the state to be checked is already
        // recorded.
        reported = true;
        // The downloader reports nothing more while it waits here, so a changed message can come
        // only from the language switch.
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw std::runtime_error("operation timed out");
    };
    ModelManager store(o);
    auto task = store.downloadModel(kModel);
    ASSERT_TRUE(task);
    ASSERT_TRUE(waitUntil([&] { return reported.load(); }, 5000));
    EXPECT_EQ(store.downloadStates().value(kRaw).message, QStringLiteral("检查本地缓存..."));
    L10n::setLanguage(QStringLiteral("en"));
    // Same state, no new step, another text: the message is worked out when it is read, not fixed
    // when it was recorded.
    EXPECT_EQ(store.downloadStates().value(kRaw).message, QStringLiteral("Checking the local cache..."));
    go = true;
    task->wait();
    EXPECT_EQ(store.downloadErrors().value(kRaw), QStringLiteral("The download timed out; please retry"));
    EXPECT_EQ(store.downloadStates().value(kRaw).message, QStringLiteral("The download timed out; please retry"));
    L10n::setLanguage(QStringLiteral("zh"));
    // The download has ended by now, so no later step could rewrite the error. It still follows
    // the switch, which means the failure is kept in a form that can be put into either language.
    EXPECT_EQ(store.downloadErrors().value(kRaw), QStringLiteral("下载超时，请重试"));
    L10n::setLanguage(before);
}

// The quit ends the store's threads before the exit tears down the tables they read: a
// running download is cancelled and its thread has ended (its last state written) when
// the shutdown returns; discovery starts no pass after it.
TEST(StoreStages, ShuttingDownCancelsARunningDownloadAndWaitsForItsThread)
{
    Store s;
    auto o = s.options();
    std::atomic<bool> started{false};
    std::atomic<int> passes{0};
    o.beforePublish = [&] { ++passes; };
    o.qwenWeightDownloader = [&](const QString &, const QString &, const QStringList &, auto &&, auto &&,
                                 const CancellationToken &cancel) {
        // Tells the test that the transfer is under way, so shutDown meets a running download and
        // not one about to start.
        started = true;
        // A transfer that runs until it is cancelled.
        while (!cancel.isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Keeps the thread alive for a while after the cancellation. A shutDown that only set the
        // token would return within these 50 ms, and the check on the future would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // its rollback
        cancel.throwIfCancelled();
    };
    ModelManager store(o);
    auto task = store.downloadModel(kModel);
    ASSERT_TRUE(task);
    ASSERT_TRUE(waitUntil([&] { return started.load(); }, 5000));
    store.shutDown();
    // A zero timeout only polls: the future must be ready already, since waiting here would hide a
    // shutDown that returned too early.
    EXPECT_EQ(task->wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the download's thread still ran";
    EXPECT_FALSE(store.isDownloading().value(kRaw));
    EXPECT_FALSE(store.isDownloaded(kModel));
    // Taken after the shutdown, because the passes before it are allowed. Both kinds of refresh
    // must leave the number as it is, and refreshNow must still return.
    const int after = passes;
    store.refreshDownloadedModels();
    store.refreshNow();
    EXPECT_EQ(passes, after) << "discovery ran a pass after the shutdown";
}

TEST(StoreStages, PreflightRefusalAndNonManagedModels)
{
    Store s;
    auto o = s.options();
    // The message of this issue is what the download error repeats below.
    o.preflight = [](TranscriptionModel, bool) {
        return std::vector<ModelDependencyIssue>{{ModelDependencyIssueKind::appPackaging, "t", "缺少运行时", true}};
    };
    ModelManager store(o);
    // A refusal gives back no task, so callers must test the result before waiting on it. The
    // reason is found in the error map and the post-install message.
    EXPECT_FALSE(store.downloadModel(kModel));
    EXPECT_EQ(store.downloadErrors().value(kRaw), QStringLiteral("缺少运行时"));
    EXPECT_TRUE(store.postInstallMessages().value(kRaw).isError);
    EXPECT_FALSE(store.isDownloading().value(kRaw));
    // A model the store does not manage is turned away without a trace: no state entry is made
    // under its name.
    EXPECT_FALSE(store.downloadModel(TranscriptionModel::tiny));
    EXPECT_FALSE(store.downloadStates().contains(QStringLiteral("tiny")));
}

TEST(StoreStages, DeleteRemovesTheCopyUnlessTheModelIsInUse)
{
    Store s;
    std::atomic<bool> inUse{true};
    auto o = s.options();
    // bool(inUse) is needed because a lambda returning inUse itself would deduce
    // std::atomic<bool>, which cannot be copied.
    o.isModelInUse = [&](TranscriptionModel) { return bool(inUse); };
    fakeModel(s.canonical());
    ModelManager store(o);
    store.refreshNow();
    ASSERT_TRUE(store.isDownloaded(kModel));
    // A refusal comes back in the result and not as an exception, and the copy stays downloaded.
    auto refused = store.deleteModel(kModel);
    EXPECT_EQ(refused.refusal, ModelDeleteStage::inUseRefusal());
    EXPECT_TRUE(store.isDownloaded(kModel));
    inUse = false;
    auto started = store.deleteModel(kModel);
    ASSERT_FALSE(started.refusal);
    // The deletion finishes in the background, so the disk may be looked at only after done.
    started.done.wait();
    EXPECT_FALSE(QFileInfo::exists(s.canonical()));
    // The clean-up climbs from the removed copy: the owner folder it leaves empty goes too, but
    // the models folder above it stays.
    EXPECT_FALSE(QFileInfo::exists(s.models + "/qwen3-speech/models/mlx-community"));
    EXPECT_TRUE(QFileInfo::exists(s.models + "/qwen3-speech/models"));
    EXPECT_FALSE(store.isDownloaded(kModel));
    // The readiness is already missing although no refresh was asked for after the deletion.
    EXPECT_EQ(store.modelReadiness().at(kModel).readiness, ManagedModelReadinessKind::missing);
}

// A download whose hosts cannot be found (no network, a name that does not resolve):
// the card names the host and the failed lookup, not a bare "please retry".
TEST(StoreEndToEnd, ADownloadWhoseHostIsNotFoundNamesTheFailedLookup)
{
    const QString host = QStringLiteral("brintovale-download.invalid"); // never resolves
    auto config = HuggingFaceDownloader::defaultConfiguration();
    // Both endpoints name the same host, so no fallback can succeed and the message has only one
    // host to name.
    config.mirrorEndpoint = QStringLiteral("http://") + host;
    config.officialEndpoint = QStringLiteral("http://") + host;
    // Defaults held in memory keep the settings stored on the machine out of the test and leave
    // them untouched.
    config.defaults = std::make_shared<InMemoryUserDefaults>();
    config.watchdogIntervalMs = 200;
    config.processPollIntervalMs = 20;
    // The configuration belongs to the whole process: it is set before the store starts a download
    // and put back at the end of the test.
    HuggingFaceDownloader::setConfiguration(config);
    for (const char *v : {"HF_ENDPOINT", "HF_ENDPOINTS", "HF_TOKEN"})
        LaunchEnvironment::setOverride(QString::fromLatin1(v), QString());

    Store s;
    auto store = std::make_shared<ModelManager>(s.options());
    store->refreshNow();
    auto task = store->downloadModel(kModel);
    ASSERT_TRUE(task);
    task->wait();
    EXPECT_FALSE(store->isDownloaded(kModel));
    EXPECT_EQ(store->downloadErrors().value(kRaw),
              QStringLiteral("找不到下载源 %1（域名解析失败），请检查网络连接后重试").arg(host));
    HuggingFaceDownloader::setConfiguration(HuggingFaceDownloader::defaultConfiguration());
}

// The synthetic checkpoint served by the fake hub: downloaded, verified,
// test-loaded by the real engine, reported ready, and recognised from.
TEST(StoreEndToEnd, DownloadsVerifiesLoadsAndRecognisesFromTheFakeHub)
{
    FakeModelHub hub;
    const QString repoFolder = makeTempDir("served");
    qwen3::SyntheticSpec shape;
    shape.keepWeights = false;
    qwen3::SyntheticCheckpoint checkpoint;
    QString error;
    ASSERT_TRUE(checkpoint.write(repoFolder, shape, &error)) << error.toStdString();
    // The download asks for this file as an extra, so it is added to the checkpoint before the
    // folder is served.
    storeStagesPut(repoFolder + "/tokenizer_config.json", "{}");
    hub.addRepository(kRepo, repoFolder);

    auto config = HuggingFaceDownloader::defaultConfiguration();
    config.mirrorEndpoint = hub.endpoint();
    // Points at this machine and not at the public hub, so the model can come only from the fake
    // one.
    config.officialEndpoint = QStringLiteral("http://127.0.0.1:9");
    config.defaults = std::make_shared<InMemoryUserDefaults>();
    config.watchdogIntervalMs = 200;
    config.processPollIntervalMs = 20;
    HuggingFaceDownloader::setConfiguration(config);
    for (const char *v : {"HF_ENDPOINT", "HF_ENDPOINTS", "HF_TOKEN"})
        LaunchEnvironment::setOverride(QString::fromLatin1(v), QString());

    // The same library object is shared for the store's test load and later handed to the
    // recognition environment, so both use one engine.
    auto library = std::make_shared<Qwen3SpeechModelLibrary>();
    SpeechModelLibrary::setShared(library);
    Store s;
    auto store = std::make_shared<ModelManager>(s.options());
    store->refreshNow();
    EXPECT_EQ(store->modelReadiness().at(kModel).readiness, ManagedModelReadinessKind::missing);
    auto task = store->downloadModel(kModel);
    ASSERT_TRUE(task);
    task->wait();
    // An absent entry reads as an empty string, so this passes when no error was recorded and
    // prints the error otherwise. The steps below need the installed copy, hence ASSERT.
    ASSERT_EQ(store->downloadErrors().value(kRaw), QString());
    EXPECT_TRUE(store->isDownloaded(kModel));
    // A finished download leaves the engine's cache variable pointing at the root the store
    // installs into.
    EXPECT_EQ(LaunchEnvironment::effectiveValue("QWEN3_CACHE_DIR"), s.models);
    // Shows that the weights really came over HTTP from the hub and not from a copy found
    // elsewhere.
    EXPECT_FALSE(hub.requestsFor("model.safetensors", "GET").empty());
    EXPECT_TRUE(storeStagesStagingFolders(s.models).isEmpty());
    const auto location = store->loadableQwenModelLocation(kModel);
    EXPECT_EQ(location.url, s.canonical());

    // A dictation through the recognition layer wired to the store.
    RecognitionEnvironment env = RecognitionEnvironment::standard();
    env.library = library;
    // The path is copied into the lambda, which therefore does not depend on the lifetime of s.
    env.modelDirectory = [m = s.models] { return m; };
    env.useModelStore(store);
    const QString wav = makeTempDir("audio") + "/speech.wav";
    writeFloatWav(wav, tone(1.0));
    Qwen3ASRProvider provider(kModel, env);
    QString text;
    ASSERT_NO_THROW(provider.prewarm()); // asks the store for the loadable copy
    EXPECT_NO_THROW(text = provider.transcribe(wav, {}, {}));
    EXPECT_TRUE(provider.isLoaded()); // the engine ran; random weights give any text

    // A tampered file: not ready, with a clear reason.
    provider.unload();
    QFile weights(location.url + "/model.safetensors");
    ASSERT_TRUE(weights.open(QIODevice::ReadWrite));
    // Overwrites the last byte in place: for N bytes the write goes to offset N - 1. The size and
    // the header at the front stay as they were, so only a check of the contents can notice.
    weights.seek(weights.size() - 1);
    weights.write("X");
    weights.close();
    store->refreshNow();
    EXPECT_FALSE(store->isDownloaded(kModel));
    try {
        // Asked through the environment, to show that the recognition layer gets the store's
        // refusal with its reason intact.
        env.loadableQwenModelLocation(kModel);
        ADD_FAILURE();
    } catch (const TranscriptionError &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("模型完整性清单不兼容或校验失败"));
    }
    // The shared library and the downloader configuration outlive this test, so both are reset for
    // whatever runs next.
    SpeechModelLibrary::setShared(nullptr);
    HuggingFaceDownloader::setConfiguration(HuggingFaceDownloader::defaultConfiguration());
}

} // namespace
