#include <gtest/gtest.h>

#include "Services/History/TranscriptionHistory.h"
#include "Services/History/TranscriptionRecord.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <cmath>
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

    // A broken file beside it is skipped, and logged, without losing the good one.
    QFile broken(support + QStringLiteral("/.TranscriptionRecords/broken.json"));
    broken.open(QIODevice::WriteOnly);
    broken.write("{\"id\":");
    broken.close();
    test::LiveLogCapture log;
    TranscriptionHistory reloaded({support, test::makeTempDir(QStringLiteral("tmp"))});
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
