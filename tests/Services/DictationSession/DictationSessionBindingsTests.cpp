#include <gtest/gtest.h>

#include "Services/DictationSession/DictationSessionBindings.h"
#include "Services/DictationSession/DictationSessionError.h"
#include "Services/DictationSession/FileWriteUnknownError.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionHistory.h"
#include "SessionTestSupport.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <qcoro/qcorotask.h>

using namespace brintovale;
using brintovale::test::runTask;
using RecordState = TranscriptionRecord::RecordState;
using Method = TranscriptionRecord::DeliveryMethod;

namespace {

QString writeFile(const QString &path, const QByteArray &bytes = QByteArray(64, 'a'))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// The bindings over a history and archive of their own, in a fresh folder.
struct Fixture {
    QString support = test::makeTempDir(QStringLiteral("support"));
    QString tmp = test::makeTempDir(QStringLiteral("tmp"));
    std::unique_ptr<TranscriptionHistory> history;
    std::unique_ptr<AudioArchive> archive;
    std::shared_ptr<DictationSessionBindings> bindings;
    DictationSessionDependencies deps;

    explicit Fixture(TranscriptionHistory::FileWriter writeFile = {})
        : history(std::make_unique<TranscriptionHistory>(TranscriptionHistory::Folders{support, tmp, std::move(writeFile)}))
    {
        AudioArchive::Environment env = AudioArchive::defaultEnvironment();
        env.applicationSupport = [s = support] { return s; };
        archive = std::make_unique<AudioArchive>(env);
        bindings = DictationSessionBindings::make(
            *history, *archive, {support, [](const QString &m) -> QString { return QStringLiteral("Display ") + m; }});
        bindings->bind(deps);
    }

    QUuid archivedRecord()
    {
        const QString src = writeFile(tmp + QStringLiteral("/in/") + QUuid::createUuid().toString(QUuid::Id128) +
                                      QStringLiteral(".wav"));
        auto audio = runTask(deps.archive(RecordingArtifact{src, std::nullopt, QUuid::createUuid(), std::nullopt},
                                          DictationMode::dictate));
        EXPECT_TRUE(audio);
        return *deps.createRecord(*audio, QStringLiteral("qwen3-asr-0.6b-4bit"));
    }

    TranscriptionRecord loaded(const QUuid &id) { return *history->record(id); }
    // The record's file once the queued writes have landed.
    QJsonObject onDisk(const QUuid &id)
    {
        history->flush();
        QFile f(history->recordsDirectoryURL() + QLatin1Char('/') + upperUUIDString(id) + QStringLiteral(".json"));
        f.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // Every later write of a record fails: primary and fallback folders blocked.
    void breakWrites()
    {
        history->flush();
        QDir(history->recordsDirectoryURL()).removeRecursively();
        writeFile(history->recordsDirectoryURL());
        writeFile(history->fallbackDirectoryURL());
    }
};

DictationCheckpoint terminal(DictationResult r)
{
    return {DictationCheckpoint::Terminal{std::move(r)}};
}

} // namespace

TEST(DictationSessionBindings, CheckpointsChangeTheRecordAsTheTableSays)
{
    struct Case {
        const char *what;
        DictationCheckpoint checkpoint;
        RecordState state;
        std::optional<Method> method;
        std::optional<QString> error;
    };
    using C = DictationCheckpoint;
    const std::vector<Case> cases{
        {"transcribed", {C::Transcribed{"原稿"}}, RecordState::transcribed, {}, {}},
        {"processed", {C::Processed{"成稿"}}, RecordState::processed, {}, {}},
        {"confirmed", {C::Delivered{DictationDeliveryOutcome::confirmedDelivery}}, RecordState::delivered, Method::pasteCGEvent, {}},
        {"unconfirmed", {C::Delivered{DictationDeliveryOutcome::unconfirmedDelivery}}, RecordState::pendingDelivery, Method::clipboardOnly, {}},
        {"clipboard", {C::Delivered{DictationDeliveryOutcome::clipboardAvailable}}, RecordState::delivered, Method::clipboardOnly, {}},
        {"presented", {C::Delivered{DictationDeliveryOutcome::presented}}, RecordState::delivered, Method::notification, {}},
        {"dispatch", {C::Delivered{DictationDeliveryOutcome::dispatchAccepted}}, RecordState::pendingDelivery, Method::clipboardOnly, {}},
        {"issue", {C::DeliveredWithIssue{DictationDeliveryOutcome::clipboardAvailable, "写入失败"}}, RecordState::pendingDelivery, Method::clipboardOnly, QStringLiteral("写入失败")},
        {"retained", {C::LiveRetainedWithRecovery{"已保留"}}, RecordState::failed, {}, QStringLiteral("已保留")},
        {"delivery", {C::Delivery{}}, RecordState::pendingDelivery, {}, {}},
        {"no content", terminal(DictationResult::noContent(DictationNoContentReason::hallucination)), RecordState::cancelled, {}, QStringLiteral("hallucination")},
        {"cancelled", terminal(DictationResult::cancelled()), RecordState::cancelled, {}, {}},
        {"failed", terminal(DictationResult::failed(DictationStage::asr, "识别失败", true)), RecordState::failed, {}, QStringLiteral("识别失败")},
    };
    Fixture f;
    for (const auto &c : cases) {
        const QUuid id = f.archivedRecord();
        f.deps.updateRecord(id, c.checkpoint);
        const auto r = f.loaded(id);
        EXPECT_EQ(r.state, c.state) << c.what;
        EXPECT_EQ(r.deliveryMethod, c.method) << c.what;
        EXPECT_EQ(r.errorMessage, c.error) << c.what;
        EXPECT_EQ(f.onDisk(id).value("state").toString(), TranscriptionRecord::rawValue(c.state)) << c.what;
    }
    EXPECT_EQ(f.loaded(f.history->records.back().id).modelName, QStringLiteral("Display qwen3-asr-0.6b-4bit"));
}

TEST(DictationSessionBindings, CompletedAndIgnoredTerminalsTouchNothingAndTextsLandBesideTheAudio)
{
    Fixture f;
    const QUuid id = f.archivedRecord();
    f.deps.updateRecord(id, {DictationCheckpoint::Transcribed{"原稿"}});
    f.deps.updateRecord(id, {DictationCheckpoint::Processed{"成稿"}});
    f.deps.updateRecord(id, {DictationCheckpoint::Delivered{DictationDeliveryOutcome::confirmedDelivery}});
    f.deps.finalizeDelivery(id, QStringLiteral("成稿"), DictationDeliveryOutcome::confirmedDelivery);
    f.history->flush();
    const QString folder = QFileInfo(f.history->archiveRootURL() + QLatin1Char('/') + *f.loaded(id).audioRelativePath).absolutePath();
    QFile raw(folder + QStringLiteral("/raw_transcript.txt")), done(folder + QStringLiteral("/transcript.txt"));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    ASSERT_TRUE(done.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(raw.readAll()), QStringLiteral("原稿"));
    EXPECT_EQ(QString::fromUtf8(done.readAll()), QStringLiteral("成稿"));
    EXPECT_EQ(f.onDisk(id).value("finalDeliveredText").toString(), QStringLiteral("成稿"));

    test::LiveLogCapture log;
    f.deps.updateRecord(id, terminal(DictationResult::completed({})));
    f.deps.updateRecord(id, terminal(DictationResult::ignored(DictationIgnoredReason::busy)));
    f.deps.updateRecord(QUuid::createUuid(), terminal(DictationResult::completed({})));
    EXPECT_EQ(f.loaded(id).state, RecordState::delivered);
    EXPECT_TRUE(log.matching(QStringLiteral("Record updated")).isEmpty());
    EXPECT_TRUE(log.matching(QStringLiteral("not found")).isEmpty());

    const QUuid missing = QUuid::createUuid();
    f.deps.updateRecord(missing, {DictationCheckpoint::Delivery{}});
    EXPECT_EQ(log.matching(QStringLiteral("updateRecord: record ") + upperUUIDString(missing) + QStringLiteral(" not found")).size(), 1);
}

// A terminal's outcome lands on the record as data, and the run's end stores no words
// of it (they are the interface's at display); a reason of another kind is still kept.
TEST(DictationSessionBindings, ATerminalsOutcomeIsKeptAsDataNotAsWords)
{
    struct Case {
        TerminalDeliveryResult result;
        Method method;
    };
    const std::vector<Case> cases{{TerminalDeliveryResult::pastedNotConfirmed, Method::pasteCGEvent},
                                  {TerminalDeliveryResult::refusedSecret, Method::clipboardOnly},
                                  {TerminalDeliveryResult::windowChanged, Method::clipboardOnly}};
    Fixture f;
    for (const auto &c : cases) {
        const QString raw = terminalDeliveryResultRawValue(c.result);
        SCOPED_TRACE(raw.toStdString());
        const QUuid id = f.archivedRecord();
        f.deps.updateRecord(id, {DictationCheckpoint::Delivered{DictationDeliveryOutcome::unconfirmedDelivery, c.result}});
        DictationCompleted done;
        done.delivery = DictationDeliveryOutcome::unconfirmedDelivery;
        done.deliveryNote = QStringLiteral("终端的说法");
        done.terminalResult = c.result;
        done.recovery = DictationRecovery{};
        done.recovery->reason = done.deliveryNote;
        f.deps.updateRecord(id, terminal(DictationResult::completed(done)));
        const QJsonObject disk = f.onDisk(id);
        EXPECT_EQ(disk.value("state").toString(), QStringLiteral("pendingDelivery"));
        EXPECT_EQ(disk.value("deliveryMethod").toString(), TranscriptionRecord::rawValue(c.method));
        EXPECT_EQ(disk.value("terminalDeliveryResult").toString(), raw);
        EXPECT_FALSE(disk.contains("recoveryReason")) << QJsonDocument(disk).toJson().toStdString();
        EXPECT_EQ(f.loaded(id).terminalDeliveryResult, c.result);
    }
    const QUuid fallback = f.archivedRecord();
    DictationCompleted done;
    done.recovery = DictationRecovery{};
    done.recovery->reason = QStringLiteral("翻译失败");
    f.deps.updateRecord(fallback, terminal(DictationResult::completed(done)));
    EXPECT_EQ(f.onDisk(fallback).value("recoveryReason").toString(), QStringLiteral("翻译失败"));
}

// A text confirmed in its target is marked delivered on disk before the update returns:
// a process killed right after must not list it as undelivered at the next start.
TEST(DictationSessionBindings, AConfirmedDeliveryIsOnDiskWhenItsUpdateReturns)
{
    Fixture f;
    const QUuid id = f.archivedRecord();
    f.deps.updateRecord(id, {DictationCheckpoint::Processed{"成稿"}});
    f.deps.updateRecord(id, {DictationCheckpoint::Delivered{DictationDeliveryOutcome::confirmedDelivery}});
    // Read straight from the file, without waiting for the history's queue.
    QFile file(f.history->recordsDirectoryURL() + QLatin1Char('/') + upperUUIDString(id) + QStringLiteral(".json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().value("state").toString(), QStringLiteral("delivered"));
}

TEST(DictationSessionBindings, ConfirmedDeliveryRecordsTheRungThatDelivered)
{
    Fixture f;
    const QUuid id = f.archivedRecord();
    f.bindings->noteDeliveryMethod(Method::pasteAppleScript);
    f.deps.updateRecord(id, {DictationCheckpoint::Delivered{DictationDeliveryOutcome::confirmedDelivery}});
    EXPECT_EQ(f.loaded(id).deliveryMethod, Method::pasteAppleScript);
    // The rung does not turn a clipboard outcome into a paste.
    f.deps.updateRecord(id, {DictationCheckpoint::Delivered{DictationDeliveryOutcome::clipboardAvailable}});
    EXPECT_EQ(f.loaded(id).deliveryMethod, Method::clipboardOnly);
}

TEST(DictationSessionBindings, DispositionAndRetryFailWhenTheRecordIsMissingOrUnwritten)
{
    Fixture f;
    EXPECT_THROW(runTask(f.deps.updateRecordDisposition(QUuid::createUuid(), RecoveryDisposition::background)), FileWriteUnknownError);
    EXPECT_THROW(runTask(f.deps.incrementRetryCount(QUuid::createUuid())), FileWriteUnknownError);
    const QUuid id = f.archivedRecord();
    EXPECT_NO_THROW(runTask(f.deps.updateRecordDisposition(id, RecoveryDisposition::background)));
    EXPECT_EQ(f.onDisk(id).value("recoveryDisposition").toString(), QStringLiteral("background"));
    EXPECT_NO_THROW(runTask(f.deps.incrementRetryCount(id)));
    EXPECT_EQ(f.onDisk(id).value("retryCount").toInt(), 1);

    f.breakWrites();
    EXPECT_THROW(runTask(f.deps.updateRecordDisposition(id, RecoveryDisposition::attention)), FileWriteUnknownError);
    EXPECT_EQ(f.loaded(id).recoveryDisposition, RecoveryDisposition::attention);
    EXPECT_THROW(runTask(f.deps.incrementRetryCount(id)), FileWriteUnknownError);
}

// A disk that takes its time: the disposition's task ends only once its write has
// landed, and the main thread goes on with its events meanwhile.
TEST(DictationSessionBindings, TheDispositionWaitsForItsWriteWithoutHoldingTheMainThread)
{
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    int writing = 0;
    Fixture f([&](const QString &path, const QByteArray &bytes, QString *error) {
        {
            std::unique_lock guard(lock);
            ++writing;
            changed.notify_all();
            // Bounded, so that a caller that waits on this thread fails instead of hanging.
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return !held; });
            --writing;
        }
        QSaveFile file(path);
        const bool ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
        if (!ok && error)
            *error = file.errorString();
        return ok;
    });
    const QUuid id = f.archivedRecord();
    f.history->flush();
    {
        std::lock_guard guard(lock);
        held = true;
    }
    bool settled = false;
    auto settle = [](DictationSessionDependencies *deps, QUuid record, bool *done) -> QCoro::Task<> {
        co_await deps->updateRecordDisposition(record, RecoveryDisposition::background);
        *done = true;
    };
    auto task = settle(&f.deps, id, &settled);
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard guard(lock);
        return writing == 1;
    }));
    bool ranMeanwhile = false;
    QTimer::singleShot(0, [&] { ranMeanwhile = true; });
    ASSERT_TRUE(test::waitUntil([&] { return ranMeanwhile; }));
    EXPECT_FALSE(settled);
    {
        std::lock_guard guard(lock);
        held = false;
    }
    changed.notify_all();
    ASSERT_TRUE(test::waitUntil([&] { return settled; }));
    EXPECT_EQ(f.onDisk(id).value("recoveryDisposition").toString(), QStringLiteral("background"));
}

TEST(DictationSessionBindings, LostHistoryWriteWarnsAndKeepsTheRecordingProminent)
{
    Fixture f;
    const QUuid id = f.archivedRecord();
    runTask(f.deps.updateRecordDisposition(id, RecoveryDisposition::background));
    f.breakWrites();
    test::LiveLogCapture log;
    f.deps.updateRecord(id, {DictationCheckpoint::Processed{"机密内容"}});
    f.history->flush();
    EXPECT_EQ(f.loaded(id).recoveryDisposition, RecoveryDisposition::attention);
    const QStringList warnings = log.matching(QStringLiteral("history write failed"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(log.matching(QStringLiteral("机密内容")).isEmpty());

    // Writes work again, but the run may not settle back to background silently.
    QFile::remove(f.history->recordsDirectoryURL());
    EXPECT_THROW(runTask(f.deps.updateRecordDisposition(id, RecoveryDisposition::background)), FileWriteUnknownError);
    EXPECT_EQ(f.onDisk(id).value("recoveryDisposition").toString(), QStringLiteral("attention"));
    EXPECT_NO_THROW(runTask(f.deps.updateRecordDisposition(id, RecoveryDisposition::background)));
}

TEST(DictationSessionBindings, ArchivingChecksTheSourceAndKeepsDirectRecordingsInPlace)
{
    Fixture f;
    const QString missing = f.tmp + QStringLiteral("/gone.wav");
    try {
        runTask(f.deps.archive(RecordingArtifact{missing, std::nullopt, QUuid::createUuid(), std::nullopt}, DictationMode::dictate));
        ADD_FAILURE() << "archived a missing file";
    } catch (const DictationSessionError &e) {
        EXPECT_EQ(e.kind(), DictationSessionError::Kind::sourceUnavailable);
        EXPECT_EQ(e.path(), QDir::cleanPath(missing));
    }

    // A WAV whose recorder died before finishing the header claims zero length; the
    // recorder's layout puts a filler chunk before the data chunk, which sits at 4088.
    QByteArray wav("RIFF\0\0\0\0WAVEfmt ", 16);
    const char fmt[] = {16, 0, 0, 0, 3, 0, 1, 0, (char)0x80, 0x3e, 0, 0, 0, (char)0xfa, 0, 0, 4, 0, 32, 0};
    wav.append(fmt, sizeof fmt);
    const char filler[] = {'F', 'L', 'L', 'R', (char)0xcc, 0x0f, 0, 0}; // 4044 bytes
    wav.append(filler, sizeof filler);
    wav.append(QByteArray(4044, '\0'));
    wav.append("data\0\0\0\0", 8);
    wav.append(QByteArray(16000 * 4, '\0'));
    const QUuid directID = QUuid::createUuid();
    const QString folder = f.support + QStringLiteral("/AudioHistory/2026-01-01/reserved");
    const QString direct = writeFile(folder + QStringLiteral("/recording.wav"), wav);
    auto audio = runTask(f.deps.archive(
        RecordingArtifact{direct, RecordingArtifact::DirectArchive{directID, folder}, QUuid::createUuid(), std::nullopt},
        DictationMode::translate));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->url, direct);
    EXPECT_EQ(audio->id, directID);
    EXPECT_EQ(audio->folderURL, folder);
    EXPECT_EQ(audio->mode, DictationMode::translate);
    EXPECT_TRUE(audio->shouldWriteRecordIDSidecar);
    EXPECT_NEAR(audio->durationSeconds, 1.0, 1e-6);
}

TEST(DictationSessionBindings, RecoveryCopiesAreFreshDurableFilesAndOnlyTheyAreRemoved)
{
    Fixture f;
    const QUuid event = QUuid::createUuid();
    const QString source = writeFile(f.tmp + QStringLiteral("/take"));
    const auto a = f.deps.preserveRecovery(source, DictationMode::askAnything, event);
    const auto b = f.deps.preserveRecovery(source, DictationMode::askAnything, event);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const QString prefix = QStringLiteral("recovery_askAnything_") + upperUUIDString(event) + QLatin1Char('_');
    EXPECT_TRUE(QFileInfo(*a).fileName().startsWith(prefix));
    EXPECT_EQ(QFileInfo(*a).suffix(), QStringLiteral("wav"));
    EXPECT_EQ(QFileInfo(*a).absolutePath(), f.support + QStringLiteral("/Recovery"));

    const QString inArchive = writeFile(f.support + QStringLiteral("/AudioHistory/d/r/recording.m4a"));
    EXPECT_EQ(f.deps.preserveRecovery(inArchive, DictationMode::dictate, event), inArchive);
    EXPECT_EQ(QDir(f.support + QStringLiteral("/Recovery")).entryList(QDir::Files).size(), 2);
    EXPECT_FALSE(f.deps.preserveRecovery(f.tmp + QStringLiteral("/none.wav"), DictationMode::dictate, event));

    // Anything whose real path lies outside the recovery folder is the user's and stays.
    test::LiveLogCapture log;
    const QString outside = writeFile(f.tmp + QStringLiteral("/mine.wav"));
    QFile::link(outside, f.support + QStringLiteral("/Recovery/link.wav"));
    for (const QString &path : QStringList{outside, f.support + QStringLiteral("/Recovery/../../tmp-escape.wav"),
                                f.support + QStringLiteral("/Recovery/link.wav")})
        f.deps.removeRecovery(path);
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_EQ(log.matching(QStringLiteral("outside the recovery folder")).size(), 3);
    f.deps.removeRecovery(*a);
    EXPECT_FALSE(QFileInfo::exists(*a));
    EXPECT_TRUE(QFileInfo::exists(*b));
}
