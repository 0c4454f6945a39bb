/*
 * Runs the coordinator against a temporary directory laid out as a transmitter volume and checks
 * what a scan does in each mode, which volume it accepts and what it tells the user. The fixture
 * wires a manifest, a queue and the coordinator together: a scan finds recordings, leaves out
 * those the manifest marks completed, and then reports, asks or queues. Results are read from the
 * recorded status, the presentation events and the queue's items. The binding and the mode live in
 * shared preferences, so each fixture sets the binding again and each test picks its mode.
 */
#include "DJIMicFixtures.h"
#include "Models/AudioPreferences.h"
#include "Services/DJIMic/DJIMicAutoTranscriptionCoordinator.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "tests/Support/InMemorySettings.h"
#include <qcoro/qcorotask.h>

using namespace brintovale;
using namespace brintovale::test;
using Mode = DJIMicAutoTranscriptionMode;
using Event = DJISelectionPresentationEvent;
using Trigger = DJIMicAutoTranscriptionCoordinator::ScanTrigger;

namespace {

// Keeps the status, task text and error that the tests read back. The other setters drop their
// values and the other getters return fixed ones, so nothing can be checked through them.
struct StatusRecorder : DictationStatusModel {
    PipelineStatus status = PipelineStatus::idle;
    QString task;
    std::optional<QString> error;
    PipelineStatus currentStatus() const override { return status; }
    void setCurrentStatus(PipelineStatus s) override { status = s; }
    QString currentTaskDescription() const override { return task; }
    void setCurrentTaskDescription(const QString &t) override { task = t; }
    double progress() const override { return 0; }
    void setProgress(double) override {}
    std::optional<QString> errorMessage() const override { return error; }
    void setErrorMessage(const std::optional<QString> &e) override { error = e; }
    void setLastProcessedFile(const std::optional<QString> &) override {}
    void setTotalSlices(int) override {}
    void setCurrentSliceNumber(std::optional<int>) override {}
    void setCurrentCompletedSlices(int) override {}
    void setCurrentSliceFile(const std::optional<QString> &) override {}
    void setIsPipelineStalled(bool) override {}
    void setPipelineStallMessage(const std::optional<QString> &) override {}
    QList<RecoveryRecording> recoveryRecordings() const override { return {}; }
    void setRecoveryRecordings(const QList<RecoveryRecording> &) override {}
    void addRecentTranscription(const QString &, DictationMode) override {}
};

// A transmitter volume laid out like the device: TX_MIC001 with two recordings.
struct CoordinatorFixture {
    // The members below build on one another in their initialisers, so their order of declaration
    // matters: volume needs volumes, and manager needs jobs.
    QString volumes = makeTempDir(QStringLiteral("media"));
    QString volume = QDir(volumes).filePath(QStringLiteral("DJI_MIC3"));
    QString manifestPath = QDir(makeTempDir(QStringLiteral("m"))).filePath(TranscriptionManifestStore::fileName);
    // Stands in for the system's lookup of volume ids. A path without an entry has no id.
    QHash<QString, QString> uuids;
    // Declared before manager, whose runner keeps a pointer to this object; members are destroyed
    // in reverse order, so the manager goes first.
    ManagerFixture jobs;
    std::unique_ptr<TranscriptionManifestStore> manifest;
    std::unique_ptr<TranscriptionJobManager> manager = jobs.make();
    std::unique_ptr<FileTranscriptionQueue> queue;
    std::unique_ptr<DJIMicAutoTranscriptionCoordinator> coordinator;
    StatusRecorder status;
    QList<Event> events;

    CoordinatorFixture()
    {
        // Comes before the preferences are written, so the binding and the modes go to the
        // in-memory settings.
        installInMemorySettings();
        // The two files are ten minutes apart both in their names and in their modification times,
        // 600 s.
        writeRecording(volume, QStringLiteral("TX_MIC001/TX01_MIC001_20260428_120000_orig.WAV"), 64, 1777000000);
        writeRecording(volume, QStringLiteral("TX_MIC001/TX01_MIC001_20260428_121000_orig.WAV"), 64, 1777000600);
        // The same id goes into the lookup and the binding below, which makes this volume the
        // bound one.
        uuids.insert(volume, QStringLiteral("1A2B-3C4D"));
        AudioPreferences::shared().setDeviceBinding(binding(QStringLiteral("1A2B-3C4D"), QStringLiteral("DJI_MIC3")));
        build();
    }
    // Builds the three objects anew on the same manifest path. A second call acts like a restart:
    // the manifest is read from disk again, while the job manager and the preferences carry on.
    void build()
    {
        // The coordinator points to the queue and the queue to the manifest, so they are torn down
        // in that order before the manifest is replaced.
        coordinator.reset();
        queue.reset();
        manifest = std::make_unique<TranscriptionManifestStore>(manifestPath);
        queue = std::make_unique<FileTranscriptionQueue>(
            FileTranscriptionQueue::Dependencies{manifest.get(), manager.get(), {}, {}, {}});
        coordinator = std::make_unique<DJIMicAutoTranscriptionCoordinator>(DJIMicAutoTranscriptionCoordinator::Dependencies{
            manifest.get(), queue.get(), nullptr,
            DJIMic3SourceProvider([this](const QString &p) -> std::optional<QString> {
                if (uuids.contains(p))
                    return uuids.value(p);
                return std::nullopt;
            })});
        coordinator->appState = &status;
        coordinator->onSelectionPresentationEvent = [this](Event e) { events << e; };
        // Closes the circle: the queue reports back to the coordinator that feeds it. This has to
        // wait until the coordinator exists.
        queue->setDeviceReports({[this](const QString &t) { coordinator->recordQueueFailed(t); },
                                 [this](const QString &p) { coordinator->recordQueueCompleted(p); }});
    }
    void setMode(Mode m) { AudioPreferences::shared().setDjiMicAutoTranscriptionMode(m); }
    void scan(const QString &path, Trigger t = Trigger::deviceAttached, bool all = false)
    {
        // Runs the event loop until the scan has ended, so a test can check its effects on the
        // next line.
        QCoro::waitFor(coordinator->scan(path, t, all));
    }
};

} // namespace

TEST(Coordinator, theThreeModesDoWhatTheUserChose)
{
    CoordinatorFixture fx;
    fx.setMode(Mode::disabled);
    fx.scan(fx.volume);
    // Switched off, a scan still reports the connection and the number of new recordings; it opens
    // no chooser and queues nothing.
    EXPECT_EQ(fx.status.status, PipelineStatus::deviceConnected);
    EXPECT_EQ(fx.status.task, QStringLiteral("DJI Mic 3 已连接 · 自动转录已关闭"));
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("发现 2 个新录音"));
    EXPECT_TRUE(fx.events.isEmpty());
    EXPECT_TRUE(fx.queue->items().isEmpty());
    EXPECT_EQ(fx.coordinator->connectionStatusText(), QStringLiteral("已连接"));

    fx.setMode(Mode::askBeforeStart);
    fx.scan(fx.volume);
    fx.scan(fx.volume);
    // The second scan asks again, but it replaces the candidates instead of adding to them: two
    // events, still 2 candidates.
    EXPECT_EQ(fx.events, (QList<Event>{Event::present, Event::present}));
    EXPECT_EQ(fx.coordinator->pendingCandidates().size(), 2);
    EXPECT_EQ(fx.status.task, QStringLiteral("DJI Mic 3 · 等待确认"));
    EXPECT_TRUE(fx.queue->items().isEmpty());
    fx.scan(fx.volume, Trigger::manual); // a manual scan waits for the user but opens nothing
    EXPECT_EQ(fx.events.size(), 2);
    EXPECT_TRUE(fx.coordinator->isSelectionPresented());
    // Cancelling does not mark the recordings as handled, which is why the automatic scan further
    // down still finds both.
    fx.coordinator->cancelSelection();
    EXPECT_EQ(fx.events.last(), Event::dismiss);
    EXPECT_EQ(fx.status.task, QStringLiteral("已取消 DJI Mic 3 文件转录"));
    EXPECT_TRUE(fx.queue->items().isEmpty());

    fx.setMode(Mode::autoStart);
    fx.scan(fx.volume);
    EXPECT_EQ(fx.queue->items().size(), 2);
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("已加入 2 个录音到转录队列"));
    EXPECT_EQ(fx.status.task, fx.coordinator->lastScanDescription());
    fx.scan(fx.volume); // the same recordings again: the queue already holds them
    EXPECT_EQ(fx.queue->items().size(), 2);
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("新录音已在队列中"));
}

TEST(Coordinator, aVolumeWithTheSameLabelAndAnotherUUIDIsNeverTouched)
{
    CoordinatorFixture fx;
    fx.setMode(Mode::autoStart);
    const QString other = QDir(makeTempDir(QStringLiteral("media2"))).filePath(QStringLiteral("DJI_MIC3"));
    // Gives the foreign volume a recording of its own, so an empty queue means the volume was
    // refused and not that it had no files.
    writeRecording(other, QStringLiteral("TX_MIC001/x.WAV"), 64);
    fx.uuids.insert(other, QStringLiteral("FFFF-0000"));
    fx.scan(other);
    EXPECT_TRUE(fx.queue->items().isEmpty());
    EXPECT_FALSE(fx.coordinator->connectedVolumeURL());
    // The automatic scan leaves the description at its initial text. The manual scan below answers
    // with a refusal, because there the user asked.
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("尚未扫描"));
    // Not silently: the user learns the volume is not the bound transmitter and can rebind.
    ASSERT_TRUE(fx.coordinator->bindingMismatchNotice());
    EXPECT_TRUE(fx.coordinator->bindingMismatchNotice()->contains(QStringLiteral("DJI_MIC3")));
    EXPECT_TRUE(fx.coordinator->bindingMismatchNotice()->contains(QStringLiteral("重新绑定")));
    fx.scan(other, Trigger::manual);
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("当前卷不是已绑定的 DJI Mic 3"));
    // The path need not be the connected volume: losing the volume that raised the notice is
    // enough to clear it.
    fx.coordinator->handleVolumeDetached(other);
    EXPECT_FALSE(fx.coordinator->bindingMismatchNotice()) << "gone with the volume";

    // A volume of another name, or the bound one, raises no notice.
    const QString unrelated = QDir(makeTempDir(QStringLiteral("media3"))).filePath(QStringLiteral("USB_STICK"));
    QDir().mkpath(unrelated);
    fx.uuids.insert(unrelated, QStringLiteral("ABCD-0001"));
    fx.scan(unrelated);
    EXPECT_FALSE(fx.coordinator->bindingMismatchNotice());
    // Raises the notice again, so that the next scan can show the bound volume clearing it.
    fx.scan(other);
    ASSERT_TRUE(fx.coordinator->bindingMismatchNotice());
    fx.scan(fx.volume);
    EXPECT_FALSE(fx.coordinator->bindingMismatchNotice()) << "the bound transmitter was found";
}

TEST(Coordinator, completedRecordingsAreSkippedAndTheChooserStillListsThemOnRequest)
{
    CoordinatorFixture fx;
    fx.setMode(Mode::askBeforeStart);
    fx.scan(fx.volume);
    // Marks the two candidates of the first scan as completed in the manifest, which the next scan
    // consults.
    fx.manifest->update(fx.coordinator->pendingCandidates(), TranscriptionManifestStatus::completed, QStringLiteral("/o.md"));
    // Drops the first scan's event, so the empty list below speaks for the second scan alone.
    fx.events.clear();
    fx.scan(fx.volume);
    EXPECT_EQ(fx.coordinator->skippedCompletedCount(), 2);
    EXPECT_EQ(fx.status.status, PipelineStatus::idle);
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("没有新录音"));
    EXPECT_TRUE(fx.events.isEmpty());
    // Opening the chooser by hand lists completed recordings as well, each with its status, so
    // they can be picked again.
    QCoro::waitFor(fx.coordinator->openCandidateSelectionForConnectedVolume());
    EXPECT_FALSE(fx.events.isEmpty());
    EXPECT_EQ(fx.coordinator->pendingCandidates().size(), 2);
    for (const auto &c : fx.coordinator->pendingCandidates())
        EXPECT_EQ(c.status, RecordingCandidateStatus::completed);
}

TEST(Coordinator, confirmQueuesExactlyTheChosenRecordings)
{
    CoordinatorFixture fx;
    fx.setMode(Mode::askBeforeStart);
    fx.scan(fx.volume);
    // Takes the second of the two candidates, so queueing the first or both would show.
    const auto chosen = fx.coordinator->pendingCandidates().mid(1, 1);
    fx.coordinator->processSelectedCandidates(chosen);
    // The chooser is emptied and dismissed at once, while the queueing ends later; hence the wait
    // for the status text.
    EXPECT_TRUE(fx.coordinator->pendingCandidates().isEmpty());
    EXPECT_EQ(fx.events.last(), Event::dismiss);
    ASSERT_TRUE(waitUntil([&] { return fx.status.task == QStringLiteral("已加入 1 个录音到转录队列"); }));
    ASSERT_EQ(fx.queue->items().size(), 1);
    EXPECT_EQ(fx.queue->items()[0].djiCandidate->id, chosen[0].id);
    // An empty choice adds nothing and ends with the text for recordings that are already queued.
    fx.coordinator->processSelectedCandidates({});
    ASSERT_TRUE(waitUntil([&] { return fx.status.task == QStringLiteral("所选录音已在队列中"); }));
}

TEST(Coordinator, anUnreadableManifestMakesAutomaticModeAskUntilTheUserConfirms)
{
    CoordinatorFixture fx;
    {
        // The inner scope closes the file, which flushes the text to disk before build() reads it.
        QFile f(fx.manifestPath);
        QDir().mkpath(QFileInfo(fx.manifestPath).absolutePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Valid JSON whose entry does not have the shape of a manifest record, so the store cannot
        // use it.
        f.write("[{\"key\": 1}]");
    }
    // The constructor has already loaded a manifest, so the objects must be built again to meet
    // the damaged file.
    fx.build();
    fx.setMode(Mode::autoStart);
    fx.scan(fx.volume);
    EXPECT_TRUE(fx.queue->items().isEmpty()); // nothing re-transcribed on its own
    // Without a readable manifest nobody knows what was already transcribed, so automatic mode
    // presents the chooser as the asking mode does.
    EXPECT_EQ(fx.events, QList<Event>{Event::present});
    // The damaged file is kept under another path, so its content is not lost.
    ASSERT_TRUE(fx.manifest->setAsidePath());
    EXPECT_TRUE(QFile::exists(*fx.manifest->setAsidePath()));
    // Confirming one recording is enough to lift the caution for the other as well.
    fx.coordinator->processSelectedCandidates(fx.coordinator->pendingCandidates().mid(0, 1));
    ASSERT_TRUE(waitUntil([&] { return fx.queue->items().size() == 1; }));
    fx.scan(fx.volume); // confirmed: automatic again
    // The scan adds the recording that was left out and not the one already queued: 1 + 1 = 2.
    EXPECT_EQ(fx.queue->items().size(), 2);
}

TEST(Coordinator, detachDiscoveryFailureAndQueueReports)
{
    CoordinatorFixture fx;
    fx.setMode(Mode::disabled);
    fx.scan(fx.volume);
    fx.coordinator->handleVolumeDetached(QStringLiteral("/elsewhere")); // another disk
    EXPECT_TRUE(fx.coordinator->connectedVolumeURL());
    fx.coordinator->handleVolumeDetached(std::nullopt); // no path, still mounted
    EXPECT_TRUE(fx.coordinator->connectedVolumeURL());
    // A trailing slash must not hide that this is the connected volume.
    fx.coordinator->handleVolumeDetached(fx.volume + QStringLiteral("/"));
    EXPECT_FALSE(fx.coordinator->connectedVolumeURL());
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("设备已断开"));
    EXPECT_EQ(fx.coordinator->connectionStatusText(), QStringLiteral("未连接"));
    // A detach sends the dismiss even though no chooser was opened in this mode.
    EXPECT_EQ(fx.events.last(), Event::dismiss);

    // The page's scan button uses the last volume; a vanished folder fails the scan.
    AudioPreferences::shared().setDeviceBinding(binding(QStringLiteral("1A2B-3C4D"), QStringLiteral("DJI_MIC3"), QStringLiteral("RECORD")));
    // The binding now names a folder that the volume does not have, so the scan fails although the
    // volume's directory is still there.
    QCoro::waitFor(fx.coordinator->scanConnectedVolume());
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("扫描失败"));
    EXPECT_EQ(fx.status.status, PipelineStatus::error);
    // The status adds the assurance that the source recording was not deleted, while the
    // coordinator's own message stays bare. For a queue failure, below, its own message carries
    // that sentence too.
    EXPECT_EQ(fx.status.error, QStringLiteral("无法访问设备路径: RECORD。源录音未删除。"));
    EXPECT_EQ(fx.coordinator->lastErrorMessage(), QStringLiteral("无法访问设备路径: RECORD"));

    fx.coordinator->recordQueueFailed(QStringLiteral("转录已取消"));
    EXPECT_EQ(fx.coordinator->lastErrorMessage(), QStringLiteral("转录已取消。源录音未删除。"));
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("队列转录失败"));

    AudioPreferences::shared().setDeviceBinding(std::nullopt); // unbound: a scan does nothing
    // Leaves a known description behind. That it is still there after the scan proves the unbound
    // scan changed nothing.
    fx.coordinator->recordQueueCompleted(QStringLiteral("/o.md"));
    fx.scan(fx.volume);
    EXPECT_EQ(fx.coordinator->lastScanDescription(), QStringLiteral("队列转录已完成"));
}
