#include "Models/AudioPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Platform/Core/UtcZone.h"
#include "Services/DJIMic/DJIMicAutoTranscriptionCoordinator.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/DJISelection/DJICandidateSelectionPresenter.h"
#include "Views/HUD/DJISelection/DJIMicCandidateSelectionModel.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/ShownTexts.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace brintovale;
using namespace brintovale::test;
using Status = RecordingCandidateStatus;

namespace {

RecordingCandidate make(const QString &name, Status status, qint64 size = 1000, const QString &relative = {})
{
    RecordingCandidate c;
    c.url = QStringLiteral("/media/u/DJI/") + name;
    c.sourceIdentity = {QStringLiteral("dji-mic-3"), QStringLiteral("removableVolume"), QStringLiteral("U"), QStringLiteral("DJI")};
    c.relativePath = relative.isNull() ? QStringLiteral("TX_MIC001/") + name : relative;
    c.filename = name;
    c.fileSize = size;
    c.modificationDate = QDateTime::fromSecsSinceEpoch(1777000000, utcZone());
    c.status = status;
    c.id = RecordingCandidate::identityKey(c.sourceIdentity, c.relativePath, c.fileSize, c.modificationDate);
    return c;
}

} // namespace

TEST(CandidateSelection, summaryTicksAndPrimaryTitleFollowTheStatuses)
{
    QList<QList<RecordingCandidate>> confirmed;
    DJIMicCandidateSelectionModel model(
        {make("a.WAV", Status::newRecording), make("b.WAV", Status::retryable), make("c.WAV", Status::completed, 500),
         make("d.WAV", Status::newRecording, 1000, QString(""))},
        QStringLiteral("/out"), {}, [&](const QList<RecordingCandidate> &c) { confirmed << c; }, {});
    EXPECT_EQ(model.candidateSummaryText(),
              QStringLiteral("2 个新录音 \u00B7 1 个未完成 \u00B7 1 个已转录 \u00B7 共 4 个"));
    EXPECT_EQ(model.selectedCandidates().size(), 3);
    EXPECT_FALSE(model.isSelected(model.candidates()[2].id));
    EXPECT_EQ(model.primaryButtonTitle(), QStringLiteral("加入队列 3 个文件"));
    EXPECT_EQ(model.totalSizeText(), DJIMicCandidateSelectionModel::formatBytes(3500)); // unticked ones count too
    EXPECT_EQ(model.rows()[3].toMap().value("detail").toString(), QStringLiteral("d.WAV"));

    // Confirm passes the ticks in list order, whatever order they were made in.
    model.setTicked(3, false);
    model.setTicked(0, false);
    model.setTicked(2, true);
    model.setTicked(0, true);
    model.confirm();
    ASSERT_EQ(confirmed.size(), 1);
    QStringList names;
    for (const auto &c : confirmed[0])
        names << c.filename;
    EXPECT_EQ(names, (QStringList{"a.WAV", "b.WAV", "c.WAV"}));

    DJIMicCandidateSelectionModel onlyDone({make("x.WAV", Status::completed)}, QStringLiteral("/out"), {}, {}, {});
    EXPECT_EQ(onlyDone.candidateSummaryText(), QStringLiteral("1 个已转录 \u00B7 共 1 个"));
    EXPECT_FALSE(onlyDone.canConfirm());
    EXPECT_EQ(onlyDone.primaryButtonTitle(), QStringLiteral("请选择文件"));
    onlyDone.setTicked(0, true);
    EXPECT_EQ(onlyDone.primaryButtonTitle(), QStringLiteral("加入队列 1 个文件"));
}

TEST(CandidateSelection, presenterShowsOneChooserForTheCoordinatorAndItsButtonsReachIt)
{
    installInMemorySettings();
    const QString root = makeTempDir(QStringLiteral("chooser"));
    const QString volume = QDir(root).filePath(QStringLiteral("DJI_MIC3"));
    QDir().mkpath(volume + QStringLiteral("/TX_MIC001"));
    for (const char *name : {"TX01_MIC001_20260428_120000_orig.WAV", "TX01_MIC001_20260428_121500_orig.WAV"}) {
        QFile f(volume + QStringLiteral("/TX_MIC001/") + QString::fromUtf8(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(48000, 'x'));
    }
    AudioPreferences::shared().setDeviceBinding(DeviceBinding{QStringLiteral("Unknown"), QString(), QStringLiteral("DJI_MIC3"), QDateTime::currentDateTimeUtc()});
    AudioPreferences::shared().setDjiMicAutoTranscriptionMode(DJIMicAutoTranscriptionMode::askBeforeStart);
    TranscriptionManifestStore manifest(QDir(root).filePath(TranscriptionManifestStore::fileName));
    FileTranscriptionQueue queue({&manifest, nullptr, {}, {}, {}});
    DJIMicAutoTranscriptionCoordinator coordinator({&manifest, &queue, nullptr, DJIMic3SourceProvider()});
    QStringList opened;
    DJICandidateSelectionPresenter presenter(
        {[&] { return QDir(root).filePath(QStringLiteral("out/deeper")); }, [&](const QString &f) { opened << f; }});
    // As the shell does: the chooser changes on a later turn than the event.
    coordinator.onSelectionPresentationEvent = [&](DJISelectionPresentationEvent e) {
        QTimer::singleShot(0, &presenter, [&, e] {
            if (e == DJISelectionPresentationEvent::present)
                presenter.presentSelection(&coordinator);
            else
                presenter.dismissSelection();
        });
    };
    QCoro::waitFor(coordinator.scan(volume, DJIMicAutoTranscriptionCoordinator::ScanTrigger::deviceAttached, false));
    ASSERT_TRUE(waitUntil([&] { return presenter.surface() != nullptr; }));
    QQuickView *panel = presenter.surface()->panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->title(), QStringLiteral("发现 DJI Mic 3 新录音"));
    EXPECT_EQ(panel->size(), QSize(760, 500));
    ASSERT_TRUE(waitUntil([&] { return panel->isExposed() || panel->isVisible(); }));

    // A second present keeps the open chooser and the user's ticks.
    DJIMicCandidateSelectionModel *model = presenter.model();
    model->setTicked(1, false);
    QCoro::waitFor(coordinator.scan(volume, DJIMicAutoTranscriptionCoordinator::ScanTrigger::deviceAttached, false));
    drainEvents();
    EXPECT_EQ(presenter.model(), model);
    EXPECT_EQ(model->selectedCandidates().size(), 1);

    const QImage shot = panel->grabWindow();
    EXPECT_FALSE(shot.isNull());
    if (!qEnvironmentVariableIsEmpty("BRINTOVALE_WRITE_REFERENCES"))
        shot.save(sourceDir() + QStringLiteral("/tests/Views/HUD/DJISelection/references/chooser.png"));

    // Switched to English while open, the chooser reads English.
    const QString saved = L10n::language();
    L10n::setLanguage(QStringLiteral("en"));
    Settings::existing()->interface->setAppLanguage(QStringLiteral("en"));
    drainEvents();
    EXPECT_EQ(chineseShown(panel), QStringList());
    L10n::setLanguage(saved);
    Settings::existing()->interface->setAppLanguage(saved);
    drainEvents();

    model->openOutputFolder();
    EXPECT_EQ(opened, QStringList{QDir(root).filePath(QStringLiteral("out/deeper"))});
    EXPECT_TRUE(QFileInfo(opened[0]).isDir()); // created with its parents

    auto *confirm = panel->rootObject()->findChild<QQuickItem *>(QStringLiteral("confirm"));
    ASSERT_TRUE(confirm);
    QMetaObject::invokeMethod(confirm, "clicked");
    EXPECT_TRUE(waitUntil([&] { return presenter.surface() == nullptr; })); // dismissed through the coordinator
    ASSERT_TRUE(waitUntil([&] { return queue.items().size() == 1; }));
    EXPECT_EQ(queue.items()[0].djiCandidate->filename, QStringLiteral("TX01_MIC001_20260428_120000_orig.WAV"));
}
