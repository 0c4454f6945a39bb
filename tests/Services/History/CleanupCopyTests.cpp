/*
 * Pins the texts shown for storage cleanup and checks how deleteContent strips text out of journal
 * files. The copy test switches the language setting from Chinese to English and back, so each
 * expectation depends on the last switch above it. The journal test keeps one temporary folder
 * throughout: it starts without the folder, scrubs one key among three records, then adds a broken
 * record to show that a failing run leaves the other text in place.
 */
#include "Models/L10n.h"
#include "Services/History/AudioStorageCleanupCopy.h"
#include "Services/History/OfficialCleanupJournalPrivacy.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// True when neither group nor others have a permission bit set; the owner's own bits are not
// examined.
bool ownerOnly(const QString &path)
{
    const auto p = QFileInfo(path).permissions();
    return !(p & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                  QFileDevice::WriteOther | QFileDevice::ExeOther));
}

} // namespace

TEST(CleanupCopy, ByteCountsAndSummaries)
{
    L10n::setLanguage(QStringLiteral("zh-Hans"));
    // Units are decimal and chosen before rounding: 999'999'999 is still below a gigabyte, so it
    // shows as 1000 MB. 999 bytes round up to 1 KB, and TB is the largest unit here, so
    // 5'000'000'000'000'000 shows as 5000 TB.
    const struct {
        quint64 bytes;
        const char *text;
    } sizes[] = {{0, "0 KB"}, {999, "1 KB"}, {12'000, "12 KB"}, {2'500'000, "2.5 MB"}, {999'999'999, "1000 MB"},
                 {3'210'000'000ULL, "3.21 GB"}, {5'000'000'000'000'000ULL, "5000 TB"}};
    for (const auto &s : sizes)
        EXPECT_EQ(AudioStorageCleanupCopy::formatBytes(s.bytes), QString::fromUtf8(s.text)) << s.bytes;

    EXPECT_EQ(AudioStorageCleanupCopy::summary(QStringLiteral("录音历史"), {3, 2'500'000, 0}),
              QStringLiteral("录音历史已清理 3 个文件，释放 2.5 MB。"));
    // An empty result gets its own sentence instead of reporting zero files.
    EXPECT_EQ(AudioStorageCleanupCopy::summary(QStringLiteral("录音历史"), {}), QStringLiteral("录音历史没有可清理的文件。"));
    // Once something failed, the sentence gives the freed size and the 2 failures and leaves out
    // the 4 files.
    EXPECT_EQ(AudioStorageCleanupCopy::summary(QStringLiteral("任务恢复音频"), {4, 12'000, 2}),
              QStringLiteral("任务恢复音频已释放 12 KB；2 项删除失败。"));
    // Unlike summary, this reports a deletion even when no file was removed, and so ends with 0
    // KB.
    EXPECT_EQ(AudioStorageCleanupCopy::recordingSummary(RecordingHistoryCleanupKind::rawTranscript, {}, 4),
              QStringLiteral("原始转写已永久删除，释放 0 KB。"));
    EXPECT_EQ(AudioStorageCleanupCopy::title(std::nullopt), QStringLiteral("确认清理"));
    EXPECT_EQ(AudioStorageCleanupCopy::actionTitle(std::nullopt), QStringLiteral("永久删除"));
    // A retention target carries its period, which supplies the 7 in the title, and its button
    // says enable as well as clean.
    const AudioStorageCleanupTarget retention{AudioStorageCleanupTarget::Retention{AudioRetentionPeriod::sevenDays}};
    EXPECT_EQ(AudioStorageCleanupCopy::title(retention), QStringLiteral("自动保留 7 天？"));
    EXPECT_EQ(AudioStorageCleanupCopy::actionTitle(retention), QStringLiteral("启用并清理"));
    AudioStorageUsage usage;
    // The message takes its size from the usage passed in, so 2'500'000 has to appear as 2.5 MB.
    usage.recordingHistoryBytes = 2'500'000;
    EXPECT_TRUE(AudioStorageCleanupCopy::message(
                    AudioStorageCleanupTarget{AudioStorageCleanupTarget::RecordingHistory{RecordingHistoryCleanupKind::audio}},
                    usage)
                    .startsWith(QStringLiteral("将永久删除 2.5 MB 的录音历史音频。")));

    EXPECT_EQ(AudioStorageCleanupCopy::summary(QStringLiteral("录音历史"), {1, 2'000, 0}),
              QStringLiteral("录音历史已清理 1 个文件，释放 2 KB。"));

    // English counts one file apart from several.
    L10n::setLanguage(QStringLiteral("en"));
    EXPECT_EQ(AudioStorageCleanupCopy::summary(QStringLiteral("Recordings"), {1, 2'000, 0}),
              QStringLiteral("Recordings: removed 1 file, freed 2 KB."));
    EXPECT_EQ(AudioStorageCleanupCopy::summary(QStringLiteral("Recordings"), {3, 2'500'000, 0}),
              QStringLiteral("Recordings: removed 3 files, freed 2.5 MB."));
    // Put back so that tests running later in the same process do not inherit English.
    L10n::setLanguage(QStringLiteral("zh-Hans"));
}

TEST(JournalScrub, BlanksSelectedRecordsAndLeavesPrivateMarkers)
{
    const QString dir = test::makeTempDir(QStringLiteral("journal")) + QStringLiteral("/Brintovale/OfficialCleanup");
    // No folder and one key: the folder appears with exactly one marker.
    OfficialCleanupJournalPrivacy::deleteContent({QStringLiteral("K1")}, dir, false);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{OfficialCleanupJournalPrivacy::markerFileName(QStringLiteral("K1"))});
    EXPECT_TRUE(ownerOnly(dir));

    // The file is flushed and closed when f goes out of scope, so the record is complete on disk
    // once the path is returned.
    auto writeRecord = [&](const QString &name, const QString &key) -> QString {
        QJsonObject o{{"requestID", "r"}, {"accountID", "6F1C2B3A-0000-4000-8000-00000000000A"}, {"operationKey", key},
                      {"sourceHash", "s"}, {"optionsHash", "o"}, {"sourceText", "secret"}, {"instructions", "i"},
                      {"context", "c"}, {"temperature", 0.2}, {"maxOutputTokens", 100}, {"resultText", "answer"}};
        QFile f(dir + u'/' + name);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(o).toJson());
        return dir + u'/' + name;
    };
    const QString one = writeRecord(QStringLiteral("one.json"), QStringLiteral("K1"));
    const QString two = writeRecord(QStringLiteral("two.json"), QStringLiteral("K2"));
    // Same key and same content as one.json, so the file name is all that can spare it from the
    // scrub.
    const QString latch = writeRecord(QStringLiteral("latch-x.json"), QStringLiteral("K1"));
    QFile twoFile(two);
    twoFile.open(QIODevice::ReadOnly);
    // Kept as raw bytes, so even a rewrite with the same fields in another layout would be
    // noticed.
    const QByteArray twoBefore = twoFile.readAll();
    twoFile.close();

    OfficialCleanupJournalPrivacy::deleteContent({QStringLiteral("K1")}, dir, false);
    QFile f(one);
    f.open(QIODevice::ReadOnly);
    const QJsonObject scrubbed = QJsonDocument::fromJson(f.readAll()).object();
    EXPECT_EQ(scrubbed.value("sourceText").toString(), QString());
    // These keys must be gone altogether, whereas the 100 in maxOutputTokens, which holds no text,
    // has to survive.
    EXPECT_FALSE(scrubbed.contains("instructions") || scrubbed.contains("context") || scrubbed.contains("resultText"));
    EXPECT_EQ(scrubbed.value("lastFailure").toString(), QStringLiteral("resultUnavailable"));
    EXPECT_TRUE(scrubbed.value("contentDeletedAt").isDouble());
    EXPECT_EQ(scrubbed.value("maxOutputTokens").toInt(), 100);
    EXPECT_TRUE(ownerOnly(one));
    twoFile.open(QIODevice::ReadOnly);
    EXPECT_EQ(twoFile.readAll(), twoBefore);
    QFile latchFile(latch);
    latchFile.open(QIODevice::ReadOnly);
    EXPECT_TRUE(latchFile.readAll().contains("secret"));

    // One undecodable record stops the scrub before anything is written.
    QFile bad(dir + QStringLiteral("/bad.json"));
    bad.open(QIODevice::WriteOnly);
    bad.write("{");
    // Closed before the call so that the brace is on disk and not still in the buffer of QFile.
    bad.close();
    // two.json still has its full text at this point, so finding it unchanged shows that nothing
    // was written to it before the throw.
    EXPECT_THROW(OfficialCleanupJournalPrivacy::deleteContent({}, dir, true), OfficialCleanupJournalPrivacy::Error);
    // Opening a QFile that is already open fails; closing first also makes the next read start at
    // the beginning.
    twoFile.close();
    twoFile.open(QIODevice::ReadOnly);
    EXPECT_EQ(twoFile.readAll(), twoBefore);
}
