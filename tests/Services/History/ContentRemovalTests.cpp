/*
 * Checks what removing raw transcripts does to a history, in memory and on disk. Three records
 * with different content are stored, the cleanup runs to its end, and a second history on the same
 * support folder shows what a restart would load.
 */
#include "Services/History/TranscriptionHistory.h"
#include "tests/Support/TestSupport.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace brintovale;

TEST(ContentRemoval, ClearsTheKindAndDropsRecordsLeftWithNothing)
{
    const QString support = test::makeTempDir(QStringLiteral("support"));
    TranscriptionHistory history({support, test::makeTempDir(QStringLiteral("tmp"))});
    // Puts the record in memory and also persists it, because the second history at the end can
    // see only what is on disk. With audio set, an empty recording file is created at the stored
    // relative path.
    auto add = [&](std::optional<QString> raw, std::optional<QString> processed, bool audio) {
        TranscriptionRecord r;
        r.id = QUuid::createUuid();
        r.timestamp = QDateTime::currentDateTimeUtc();
        r.rawTranscript = raw;
        r.processedText = processed;
        r.errorMessage = QStringLiteral("x");
        if (audio) {
            const QString rel = QStringLiteral("d/") + upperUUIDString(r.id) + QStringLiteral("/recording.wav");
            QDir().mkpath(QFileInfo(history.archiveRootURL() + u'/' + rel).path());
            QFile f(history.archiveRootURL() + u'/' + rel);
            f.open(QIODevice::WriteOnly);
            r.audioRelativePath = rel;
        }
        history.records.push_back(r);
        history.persist(r);
        return r.id;
    };
    const QUuid onlyRawNoAudio = add(QStringLiteral("raw"), std::nullopt, false);
    const QUuid bothTexts = add(QStringLiteral("raw"), QStringLiteral("done"), false);
    const QUuid rawWithAudio = add(QStringLiteral("raw"), std::nullopt, true);

    auto task = history.removeRecordingHistoryContent(RecordingHistoryCleanupKind::rawTranscript);
    // waitFor runs an event loop until the coroutine has finished, so the checks below see the
    // final state.
    const auto [affected, failures] = QCoro::waitFor(task);
    EXPECT_EQ(failures, 0);
    // All three records held raw text, and the one that is dropped entirely still counts.
    EXPECT_EQ(affected, 3);
    EXPECT_FALSE(history.record(onlyRawNoAudio));
    ASSERT_TRUE(history.record(bothTexts));
    EXPECT_FALSE(history.record(bothTexts)->rawTranscript);
    // The error text goes together with the raw transcript, although only the latter was asked
    // for.
    EXPECT_FALSE(history.record(bothTexts)->errorMessage);
    EXPECT_EQ(history.record(bothTexts)->processedText, QStringLiteral("done"));
    ASSERT_TRUE(history.record(rawWithAudio));
    EXPECT_FALSE(history.record(rawWithAudio)->rawTranscript);
    // The store reads the compact rewrite back.
    TranscriptionHistory reread({support, test::makeTempDir(QStringLiteral("tmp2"))});
    // Three records minus the one with neither processed text nor audio leaves two.
    EXPECT_EQ(reread.records.size(), 2u);
}
