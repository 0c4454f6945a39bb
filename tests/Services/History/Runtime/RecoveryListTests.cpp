/*
 * Covers how the recovery list gets, replaces and loses its rows while the application runs. A
 * test writes a small recording, with or without a text checkpoint beside it, hands the service a
 * recovery, and looks the row up again by path. Dismissed paths live in an in-memory defaults
 * store shared by the service and the row functions. Paths are compared by the file they reach, so
 * several cases use a folder link as a second name. The last test covers recordings that arrive
 * while the pipeline is busy and are kept as copies.
 */
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Services/History/Runtime/AudioRecoveryService.h"
#include "Services/History/Runtime/RecoveryRows.h"
#include "Services/History/TranscriptionRecord.h"
#include "Platform/Core/UserDefaults.h"
#include "tests/Services/DictationState/ProjectionFakes.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

void writeFile(const QString &path, const QByteArray &bytes = "RIFF")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Writes the checkpoint through the real encoder at the path the service looks in. Leaving
// `disposition` empty gives a checkpoint that says nothing about it, which is a different case
// from having no checkpoint.
void writeCheckpoint(const QString &folder, const QUuid &event, const QString &text,
                     std::optional<RecoveryDisposition> disposition)
{
    UndeliveredTextCheckpoint::Record r;
    r.sourceEventID = event;
    r.mode = QStringLiteral("dictate");
    r.recordedAt = QDateTime::currentDateTimeUtc();
    r.fullText = text;
    r.recoveryDisposition = disposition;
    writeFile(UndeliveredTextCheckpoint::path(folder), UndeliveredTextCheckpoint::encode(r));
}

struct RecoveryFixture : ::testing::Test {
    QString dir = test::makeTempDir(QStringLiteral("recovery"));
    FakeStatus app;
    // Must stay above `service`, whose initializer copies this pointer; members are initialized in
    // the order they are declared.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    // Receives the retry action that the service hands to the HUD, so a test can press retry by
    // calling it.
    std::function<void()> hudRetry;
    std::unique_ptr<AudioRecoveryService> service = std::make_unique<AudioRecoveryService>(AudioRecoveryService::Dependencies{
        &app, defaults, [this](std::function<void()> action) { hudRetry = std::move(action); }, dir + QStringLiteral("/busy")});

    // Returns the canonical path, so a comparison with a row's url holds even when the temporary
    // directory is itself reached through a link.
    QString recording(const QString &name)
    {
        const QString path = dir + u'/' + name + QStringLiteral("/recording.wav");
        writeFile(path);
        return QFileInfo(path).canonicalFilePath();
    }
    // The default event is evaluated at each call, so two recoveries made without one never share
    // an event and do not replace each other by it.
    static DictationRecovery recovery(const QString &url, QUuid event = QUuid::createUuid(),
                                      std::optional<RecoveryDisposition> d = std::nullopt)
    {
        DictationRecovery r;
        r.url = url;
        r.sourceEventID = event;
        r.mode = DictationMode::askAnything;
        r.recoveryDisposition = d;
        return r;
    }
};

} // namespace

TEST_F(RecoveryFixture, DispositionAndRetainedTextComeFromRecoveryThenCheckpoint)
{
    const struct {
        const char *what;
        // The outer value empty means no file is written; the outer value set with an empty inner
        // one writes a checkpoint without a disposition.
        std::optional<std::optional<RecoveryDisposition>> checkpoint; // outer: a checkpoint exists
        std::optional<RecoveryDisposition> carried;
        RecoveryDisposition expected;
        std::optional<QString> text;
    } cases[] = {
        {"no checkpoint", std::nullopt, std::nullopt, RecoveryDisposition::attention, std::nullopt},
        {"checkpoint without disposition", std::optional<RecoveryDisposition>(), std::nullopt,
         RecoveryDisposition::background, QString()},
        {"recovery keeps its own", std::optional<RecoveryDisposition>(RecoveryDisposition::attention),
         RecoveryDisposition::background, RecoveryDisposition::background, QString()},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString url = recording(QStringLiteral("case%1").arg(n++));
        if (c.checkpoint)
            writeCheckpoint(QFileInfo(url).path(), QUuid::createUuid(), QString(), *c.checkpoint);
        // A disposition carried by the recovery wins over the checkpoint's. Without one, a
        // checkpoint that names none gives background, and no checkpoint at all gives attention.
        service->projectRecovery(recovery(url, QUuid::createUuid(), c.carried), std::nullopt);
        const auto row = RecoveryRows::find(app, url, std::nullopt);
        ASSERT_TRUE(row) << c.what;
        EXPECT_EQ(row->recoveryDisposition, c.expected) << c.what;
        EXPECT_EQ(row->retainedText, c.text) << c.what; // an empty checkpoint text stays empty
        // The checkpoints written here say "dictate", so "ask" shows that the mode is taken from
        // the recovery.
        EXPECT_EQ(row->mode, QStringLiteral("ask")) << c.what;
        EXPECT_TRUE(row->hasAudio) << c.what;
    }
    EXPECT_EQ(app.rows.size(), 3);

    // Why a run whose text went out is kept (a failed translation and its cause) reaches
    // a new row and one that the recording already had.
    const QString kept = recording(QStringLiteral("kept"));
    // The first round creates the row. The second brings another event for the same file and must
    // overwrite the cause on the existing row. The placeholder {0} stays in the reason, with the
    // cause held apart from it.
    for (const char *cause : {"请求被限流", "服务商未回应"}) {
        auto r = recovery(kept);
        r.reason = QStringLiteral("翻译失败（{0}）");
        r.reasonCause = QString::fromUtf8(cause);
        service->projectRecovery(r, std::nullopt);
        const auto row = RecoveryRows::find(app, kept, std::nullopt);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->reason, QStringLiteral("翻译失败（{0}）"));
        EXPECT_EQ(row->reasonCause, QString::fromUtf8(cause));
    }
}

TEST_F(RecoveryFixture, ANewRecoveryReplacesRowsOfTheSameEventOrFileAndBindsTheHUD)
{
    const QUuid event = QUuid::createUuid();
    const QString first = recording(QStringLiteral("first"));
    writeCheckpoint(QFileInfo(first).path(), event, QStringLiteral("kept text"), RecoveryDisposition::attention);
    service->projectRecovery(recovery(first, event), std::nullopt);
    // Same source event, another file without a checkpoint: the old row goes, its text stays.
    const QString second = recording(QStringLiteral("second"));
    service->projectRecovery(recovery(second, event), std::nullopt);
    ASSERT_EQ(app.rows.size(), 1);
    EXPECT_EQ(app.rows[0].url, second);
    // The second folder has no checkpoint, so the text can only have come from the row that was
    // replaced.
    EXPECT_EQ(app.rows[0].retainedText, QStringLiteral("kept text"));

    // The replaced recording's row goes even with another event.
    const QString third = recording(QStringLiteral("third"));
    // The new recovery shares neither event nor file with the old row; the second argument alone
    // names the recording it replaces.
    service->projectRecovery(recovery(third), second);
    ASSERT_EQ(app.rows.size(), 1);
    EXPECT_EQ(app.rows[0].url, third);

    std::optional<RecoveryRecording> retried;
    service->onRetry = [&](const RecoveryRecording &row) { retried = row; };
    ASSERT_TRUE(hudRetry);
    hudRetry();
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->url, third);
    // The HUD can outlive the service and still hold the action, so the action must not reach into
    // a destroyed service. Clearing `retried` first makes a late call visible.
    service.reset();
    retried.reset();
    hudRetry(); // the service is gone: nothing happens
    EXPECT_FALSE(retried);
}

TEST_F(RecoveryFixture, DismissedPathsReturnOnALiveRecoveryAndRowsGoBySymlinkToo)
{
    const QString url = recording(QStringLiteral("dismissed"));
    defaults->set(RecoveryRows::dismissedPathsKey, QStringList{url, QStringLiteral("/other")});
    service->projectRecovery(recovery(url), std::nullopt);
    EXPECT_EQ(app.rows.size(), 1);
    // A live recovery takes back the dismissal of its own path and leaves the other entries in
    // place.
    EXPECT_EQ(defaults->optStringArray(RecoveryRows::dismissedPathsKey), QStringList{QStringLiteral("/other")});

    // A restoring addition respects a dismissal; a bypassing one does not.
    defaults->set(RecoveryRows::dismissedPathsKey, QStringList{url});
    app.rows.clear();
    RecoveryRows::Addition a{url, QStringLiteral("dictate"), {}, {}, {}, true, {}, true, false};
    RecoveryRows::addRecoveryRecording(app, a, *defaults);
    EXPECT_TRUE(app.rows.isEmpty());
    a.bypassDismissal = true;
    RecoveryRows::addRecoveryRecording(app, a, *defaults);
    EXPECT_EQ(app.rows.size(), 1);

    QFile::link(QFileInfo(url).path(), dir + QStringLiteral("/alias"));
    // The row is stored under the real path and removed through the alias, so the two must be
    // matched as one file and not as strings.
    service->removeRecoveryRows(dir + QStringLiteral("/alias/recording.wav"), std::nullopt);
    EXPECT_TRUE(app.rows.isEmpty());
}

// Rows and dismissals stored under another name of the same file (a link to its
// folder) match the recording by its canonical path on every dictation, not only the
// first: the forms worked out once are those of the paths stored.
TEST_F(RecoveryFixture, RowsAndDismissalsStoredUnderALinkMatchOnEveryDictation)
{
    const QString real = recording(QStringLiteral("real"));
    const QString other = recording(QStringLiteral("other"));
    ASSERT_TRUE(QFile::link(QFileInfo(real).path(), dir + QStringLiteral("/alias")));
    const QString alias = dir + QStringLiteral("/alias/recording.wav");
    RecoveryRows::Addition restored{alias, QStringLiteral("dictate"), {}, {}, {}, true, {}, true, false};
    // The second round runs against whatever path forms the first one left remembered. The
    // dismissals are empty again at the end of a round, so both start from the same state.
    for (int dictation = 0; dictation < 2; ++dictation) {
        SCOPED_TRACE(dictation);
        app.rows.clear();
        RecoveryRows::addRecoveryRecording(app, restored, *defaults);
        service->projectRecovery(recovery(other), std::nullopt);
        ASSERT_EQ(app.rows.size(), 2);
        // The recording's own row, stored under the link, is the one replaced.
        service->projectRecovery(recovery(real), std::nullopt);
        ASSERT_EQ(app.rows.size(), 2);
        // Looked up by the link, the row now carries the real path: the restored row was replaced,
        // not joined by a second one.
        EXPECT_EQ(RecoveryRows::find(app, alias, std::nullopt)->url, real);
        EXPECT_TRUE(RecoveryRows::find(app, other, std::nullopt));
        service->removeRecoveryRows(alias, std::nullopt);
        ASSERT_EQ(app.rows.size(), 1);
        EXPECT_EQ(app.rows[0].url, other);

        // Dismissed under the link: a restoring row of the real path stays out, a live
        // recovery of it takes the dismissal back.
        defaults->set(RecoveryRows::dismissedPathsKey, QStringList{alias});
        RecoveryRows::Addition again{real, QStringLiteral("dictate"), {}, {}, {}, true, {}, true, false};
        RecoveryRows::addRecoveryRecording(app, again, *defaults);
        // Only the row of `other` is there, because the dismissal stored under the link also
        // covers the real path.
        EXPECT_EQ(app.rows.size(), 1);
        service->projectRecovery(recovery(real), std::nullopt);
        EXPECT_EQ(app.rows.size(), 2);
        EXPECT_EQ(defaults->optStringArray(RecoveryRows::dismissedPathsKey), QStringList());
    }
}

// The copy's name carries the mode and the event, so they can be told from the file alone. The
// source has no extension, yet the copy ends in .wav, and the source stays where it was.
TEST_F(RecoveryFixture, BusyRecordingsAreCopiedUnderTheirModeAndEvent)
{
    const QString source = dir + QStringLiteral("/incoming/take");
    writeFile(source, "audio");
    RecordingArtifact artifact;
    artifact.url = source;
    artifact.sourceEventID = QUuid::createUuid();
    const auto copy = service->preserveBusyArtifact(artifact, DictationMode::askAnything);
    ASSERT_TRUE(copy);
    const QString name = QFileInfo(*copy).fileName();
    EXPECT_TRUE(name.startsWith(QStringLiteral("recovery_askAnything_") + upperUUIDString(artifact.sourceEventID) + u'_'));
    EXPECT_TRUE(name.endsWith(QStringLiteral(".wav")));
    EXPECT_TRUE(QFileInfo::exists(source));

    artifact.directArchive = RecordingArtifact::DirectArchive{QUuid::createUuid(), QFileInfo(source).path()};
    // A recording that already lies in the archive needs no copy, so its own path is returned.
    EXPECT_EQ(service->preserveBusyArtifact(artifact, DictationMode::dictate), source);
    artifact.url = dir + QStringLiteral("/missing.wav");
    // Being marked as archived does not help a file that is gone: there is nothing to preserve, so
    // no path comes back.
    EXPECT_FALSE(service->preserveBusyArtifact(artifact, DictationMode::dictate));

    writeFile(dir + QStringLiteral("/empty.wav"), QByteArray());
    // Only the kind of file and its readability count here, not its size: an empty file passes and
    // a directory does not.
    EXPECT_TRUE(AudioRecoveryService::readableRegularFileURL(dir + QStringLiteral("/empty.wav")));
    EXPECT_FALSE(AudioRecoveryService::readableRegularFileURL(dir));
}
