#include <gtest/gtest.h>

#include "Services/History/TranscriptionHistory.h"
#include "Services/History/TranscriptionRecord.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <cmath>
#include <future>
#include <mutex>
#include <limits>

using namespace brintovale;

namespace {

QJsonObject readJson(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

QJsonObject requiredOnly()
{
    return QJsonObject{{"id", "6F1C2B3A-0000-4000-8000-00000000000A"},
                       {"timestamp", "2026-03-01T08:30:05Z"},
                       {"mode", "dictate"},
                       {"modelName", "Qwen3-ASR 0.6B (4-bit)"},
                       {"state", "archived"},
                       {"retryCount", 0}};
}

ArchivedAudio audioIn(const QString &appSupport)
{
    ArchivedAudio a;
    a.id = QUuid::createUuid();
    a.folderURL = appSupport + QStringLiteral("/AudioHistory/2026-03-01/08-30-05_X_dictate");
    QDir().mkpath(a.folderURL);
    a.url = a.folderURL + QStringLiteral("/recording.wav");
    QFile f(a.url);
    f.open(QIODevice::WriteOnly);
    f.write("RIFF");
    a.timestamp = QDateTime::fromString(QStringLiteral("2026-03-01T08:30:05.678Z"), Qt::ISODateWithMs);
    a.durationSeconds = 2.5;
    return a;
}

} // namespace

TEST(TranscriptionRecord, RequiredFieldsOnlyWriteSixSortedKeysAndRoundTrip)
{
    auto record = TranscriptionRecord::fromJson(requiredOnly());
    ASSERT_TRUE(record);
    record->timestamp = record->timestamp.addMSecs(678);
    const QJsonObject json = record->toJson();
    EXPECT_EQ(json.keys(), (QStringList{"id", "mode", "modelName", "retryCount", "state", "timestamp"}));
    EXPECT_EQ(json.value("timestamp").toString(), QStringLiteral("2026-03-01T08:30:05Z"));
    EXPECT_EQ(json.value("id").toString(), QStringLiteral("6F1C2B3A-0000-4000-8000-00000000000A"));
    auto back = TranscriptionRecord::fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, record->timestamp.addMSecs(-678));
}

TEST(TranscriptionRecord, DecodingRejectsWhatIsNotARecordAndToleratesNullsAndExtras)
{
    struct Case {
        const char *what;
        std::function<void(QJsonObject &)> edit;
        bool decodes;
    };
    const std::vector<Case> cases{
        {"state in other case", [](QJsonObject &o) { o["state"] = "Archived"; }, false},
        {"no state", [](QJsonObject &o) { o.remove("state"); }, false},
        {"no retryCount", [](QJsonObject &o) { o.remove("retryCount"); }, false},
        {"retryCount as text", [](QJsonObject &o) { o["retryCount"] = "0"; }, false},
        {"retryCount huge", [](QJsonObject &o) { o["retryCount"] = 1e300; }, false},
        {"retryCount negative", [](QJsonObject &o) { o["retryCount"] = -1; }, false},
        {"retryCount fraction", [](QJsonObject &o) { o["retryCount"] = 1.5; }, false},
        {"bad id", [](QJsonObject &o) { o["id"] = "not-a-uuid"; }, false},
        {"bad date", [](QJsonObject &o) { o["timestamp"] = "yesterday"; }, false},
        {"unknown disposition", [](QJsonObject &o) { o["recoveryDisposition"] = "Background"; }, false},
        {"unknown method", [](QJsonObject &o) { o["deliveryMethod"] = "typed"; }, false},
        {"null method", [](QJsonObject &o) { o["deliveryMethod"] = QJsonValue::Null; }, true},
        {"extra key", [](QJsonObject &o) { o["colour"] = "blue"; }, true},
    };
    for (const auto &c : cases) {
        QJsonObject o = requiredOnly();
        c.edit(o);
        auto r = TranscriptionRecord::fromJson(o);
        EXPECT_EQ(r.has_value(), c.decodes) << c.what;
        if (r) {
            EXPECT_FALSE(r->deliveryMethod) << c.what;
            EXPECT_FALSE(r->toJson().contains("colour")) << c.what;
        }
    }
}

TEST(TranscriptionRecord, CharCountUsesFirstPresentTextAndNonFiniteNumbersAreSanitised)
{
    TranscriptionRecord r = *TranscriptionRecord::fromJson(requiredOnly());
    r.rawTranscript = QStringLiteral("你好");
    EXPECT_EQ(r.charCount(), 2);
    r.processedText = QString();
    EXPECT_EQ(r.charCount(), 0);
    r.finalDeliveredText = QStringLiteral("e\u0301👍🏽");
    EXPECT_EQ(r.charCount(), 2);
    // A NaN duration or utterance number must never make the record unwritable.
    r.audioDurationSeconds = std::nan("");
    r.utterances = QJsonArray{QJsonObject{{"startTime", 0.5}, {"endTime", 1.0}, {"text", "a"}, {"confidence", 0.9},
                                          {"sequenceIndex", 0}}};
    QJsonObject bad = r.utterances->at(0).toObject();
    bad["endTime"] = std::numeric_limits<double>::infinity();
    bad["confidence"] = std::numeric_limits<double>::infinity();
    r.utterances->append(bad);
    const QJsonObject json = r.toJson();
    EXPECT_FALSE(json.contains("audioDurationSeconds"));
    const QJsonObject second = json.value("utterances").toArray().at(1).toObject();
    EXPECT_EQ(second.value("endTime").toDouble(), 0.0);
    EXPECT_EQ(second.value("confidence").toDouble(), 1.0);
    auto back = TranscriptionRecord::fromJson(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->audioDurationSeconds);
}

TEST(TranscriptionHistory, CreatedRecordIsWrittenWithSidecarAndLoadedByTheNextStore)
{
    const QString support = test::makeTempDir(QStringLiteral("support"));
    const ArchivedAudio audio = audioIn(support);
    {
        TranscriptionHistory history({support, test::makeTempDir(QStringLiteral("tmp"))});
        const auto record = history.createRecord(audio, QStringLiteral("Qwen3-ASR 0.6B (4-bit)"));
        EXPECT_EQ(record.audioRelativePath, QStringLiteral("2026-03-01/08-30-05_X_dictate/recording.wav"));
        EXPECT_EQ(record.recoveryDisposition, RecoveryDisposition::attention);
        ASSERT_EQ(history.records.size(), 1u);
        EXPECT_TRUE(history.incrementRetryCount(audio.id));
        EXPECT_FALSE(history.incrementRetryCount(QUuid::createUuid()));
        EXPECT_FALSE(history.updateRecord(QUuid::createUuid(), [](TranscriptionRecord &) {}));
    }
    const QString id = upperUUIDString(audio.id);
    QFile sidecar(audio.folderURL + QStringLiteral("/record_id.txt"));
    ASSERT_TRUE(sidecar.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(sidecar.readAll()), id);
    const QJsonObject json = readJson(support + QStringLiteral("/.TranscriptionRecords/") + id + QStringLiteral(".json"));
    EXPECT_EQ(json.value("retryCount").toInt(), 1);
    EXPECT_EQ(json.value("state").toString(), QStringLiteral("archived"));

    // A broken file beside it is skipped, and logged, without losing the good one; the
    // temporary file of a write a kill cut short goes, other files stay.
    const QString folder = support + QStringLiteral("/.TranscriptionRecords/");
    QFile broken(folder + QStringLiteral("broken.json"));
    broken.open(QIODevice::WriteOnly);
    broken.write("{\"id\":");
    broken.close();
    const QString cut = folder + id + QStringLiteral(".json.vgXYVX");
    const QString notOurs = folder + QStringLiteral("notes.json.backup");
    for (const QString &path : {cut, notOurs}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"id\":\"");
    }
    test::LiveLogCapture log;
    TranscriptionHistory reloaded({support, test::makeTempDir(QStringLiteral("tmp"))});
    EXPECT_FALSE(QFileInfo::exists(cut));
    EXPECT_TRUE(QFileInfo::exists(notOurs));
    ASSERT_EQ(reloaded.records.size(), 1u);
    EXPECT_EQ(reloaded.records.front().retryCount, 1);
    EXPECT_EQ(log.matching(QStringLiteral("Failed to load record broken.json")).size(), 1);
    EXPECT_EQ(log.matching(QStringLiteral("Loaded 1 transcription records")).size(), 1);
}

TEST(TranscriptionHistory, UnwritableRecordsFolderFallsBackAndBothFailingReportsFalse)
{
    const QString support = test::makeTempDir(QStringLiteral("support"));
    // A plain file where the records folder should be makes every primary write fail.
    QFile blocker(support + QStringLiteral("/.TranscriptionRecords"));
    blocker.open(QIODevice::WriteOnly);
    blocker.close();
    const QString tmp = test::makeTempDir(QStringLiteral("tmp"));
    TranscriptionHistory history({support, tmp});
    auto record = history.createRecord(audioIn(support), QStringLiteral("m"));
    const QString fallback = tmp + QStringLiteral("/Brintovale_RecordRecovery/") + upperUUIDString(record.id) +
                             QStringLiteral(".json");
    EXPECT_TRUE(QFileInfo::exists(fallback));

    QFile tmpBlocker(tmp + QStringLiteral("/blocked"));
    tmpBlocker.open(QIODevice::WriteOnly);
    tmpBlocker.close();
    TranscriptionHistory nowhere({support, tmp + QStringLiteral("/blocked")});
    bool persisted = true;
    nowhere.createRecord(audioIn(support), QStringLiteral("m"), &persisted);
    EXPECT_FALSE(persisted);
}

// The queued calls return before the disk is touched; the writer then writes every
// state of the record, and the files beside it, in the order asked, and reports each
// outcome in that order. A plain write asked afterwards waits for the queue.
TEST(TranscriptionHistory, QueuedWritesLandInOrderAfterTheCallsReturned)
{
    const QString support = test::makeTempDir(QStringLiteral("support"));
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::mutex lock;
    std::vector<std::pair<QString, QByteArray>> written;
    TranscriptionHistory::Folders folders{support, test::makeTempDir(QStringLiteral("tmp"))};
    folders.writeFile = [&](const QString &path, const QByteArray &bytes, QString *) {
        gate.wait();
        std::lock_guard guard(lock);
        written.emplace_back(QFileInfo(path).fileName(), bytes);
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    TranscriptionHistory history(folders);
    ArchivedAudio audio = audioIn(support);
    audio.shouldWriteRecordIDSidecar = false;
    std::vector<std::string> reports;
    const auto report = [&](std::string what) { return [&reports, what](bool ok) { reports.push_back(what + (ok ? "" : " failed")); }; };
    history.createRecordQueued(audio, QStringLiteral("m"), report("created"));
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(history.updateRecordQueued(audio.id, [n](TranscriptionRecord &r) { r.retryCount = n; }, report("update " + std::to_string(n))));
    history.queueWrite([&] {
        std::lock_guard guard(lock);
        written.emplace_back(QStringLiteral("transcript"), QByteArray());
        return true;
    }, report("transcript"));
    EXPECT_FALSE(history.updateRecordQueued(QUuid::createUuid(), [](TranscriptionRecord &) {}, report("absent")));

    // Nothing has reached the disk, yet the loaded record is current.
    EXPECT_EQ(history.loadedRecord(audio.id)->retryCount, 3);
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(written.empty());
    }
    EXPECT_TRUE(reports.empty());

    open.set_value();
    EXPECT_TRUE(history.incrementRetryCount(audio.id)); // waits for the four before it
    const QString file = upperUUIDString(audio.id) + QStringLiteral(".json");
    std::vector<QString> order;
    std::vector<int> counts;
    for (const auto &[name, bytes] : written) {
        order.push_back(name);
        counts.push_back(name == file ? QJsonDocument::fromJson(bytes).object().value("retryCount").toInt() : -1);
    }
    EXPECT_EQ(order, (std::vector<QString>{file, file, file, file, QStringLiteral("transcript"), file}));
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 3, -1, 4}));
    EXPECT_EQ(reports, (std::vector<std::string>{"created", "update 1", "update 2", "update 3", "transcript"}));
    EXPECT_EQ(readJson(support + QStringLiteral("/.TranscriptionRecords/") + file).value("retryCount").toInt(), 4);
}

// A queued write that fails in both folders says so; one whose records folder is
// blocked lands in the fallback folder; writes still queued when the history goes
// are finished first.
TEST(TranscriptionHistory, QueuedWritesReportFailureAndFinishBeforeTheHistoryGoes)
{
    const QString support = test::makeTempDir(QStringLiteral("support"));
    const QString tmp = test::makeTempDir(QStringLiteral("tmp"));
    QFile tmpBlocker(tmp + QStringLiteral("/blocked"));
    tmpBlocker.open(QIODevice::WriteOnly);
    tmpBlocker.close();
    TranscriptionHistory::Folders folders{support, tmp + QStringLiteral("/blocked")};
    folders.writeFile = [](const QString &path, const QByteArray &, QString *error) {
        *error = QStringLiteral("disk full");
        return !path.contains(QStringLiteral(".TranscriptionRecords")) && !path.contains(QStringLiteral("blocked"));
    };
    {
        TranscriptionHistory nowhere(folders);
        std::optional<bool> outcome;
        nowhere.createRecordQueued(audioIn(support), QStringLiteral("m"), [&](bool ok) { outcome = ok; });
        nowhere.flush();
        EXPECT_EQ(outcome, false);
    }

    const ArchivedAudio audio = audioIn(support);
    {
        TranscriptionHistory history({support, tmp});
        history.createRecordQueued(audio, QStringLiteral("m"), {});
        for (int n = 1; n <= 20; ++n)
            history.updateRecordQueued(audio.id, [n](TranscriptionRecord &r) { r.retryCount = n; }, {});
    }
    const QString file = support + QStringLiteral("/.TranscriptionRecords/") + upperUUIDString(audio.id) + QStringLiteral(".json");
    EXPECT_EQ(readJson(file).value("retryCount").toInt(), 20);
    QFile sidecar(audio.folderURL + QStringLiteral("/record_id.txt"));
    ASSERT_TRUE(sidecar.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(sidecar.readAll()), upperUUIDString(audio.id));
}
