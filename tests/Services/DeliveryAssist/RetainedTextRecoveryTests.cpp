/*
 * Runs the recovery service against real checkpoint files in a temporary archive, with the row
 * store, notices, viewer and clipboard writer replaced by recorders. A row carries a snapshot of
 * its text and perhaps a source event; the service looks for the newest checkpoint, first in the
 * row's own folder and then, by event, in the rest of the archive. Copying removes checkpoint and
 * row only if the write succeeded and the text equals the snapshot. The other cases check which
 * text is used, what the user is told, and that nothing recoverable is dropped. The last tests
 * cover the exact read-back of a clipboard write and the translated labels.
 */
#include "Models/L10n.h"
#include "Platform/Core/UtcZone.h"
#include "Platform/Pasteboard/FakePasteboard.h"
#include "Services/Delivery/RetainedTextRecoveryService.h"
#include "Services/DictationState/DictationRecoveryRows.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace brintovale;
using Kind = RetainedTextRecoveryService::CopyOutcome::Kind;

namespace {

// Keeps only the removals, in call order; projecting a row does nothing and a lookup finds
// nothing, so a test can tell from an empty list that the row was kept.
class RecordingRows : public DictationRecoveryRows {
public:
    void projectRecovery(const DictationRecovery &, const std::optional<QString> &) override {}
    void removeRecoveryRows(const std::optional<QString> &url, const std::optional<QUuid> &sourceEventID) override
    {
        removed.push_back({url, sourceEventID});
    }
    std::optional<RecoveryRecording> recoveryRecording(const QString &, const QUuid &) const override { return {}; }
    std::vector<std::pair<std::optional<QString>, std::optional<QUuid>>> removed;
};

// Members are built in the order written, so the service stands last: it receives the rows and the
// root, and its callbacks write to the lists above it. The callbacks hold the rig's address, so a
// rig must stay where it was built.
struct Rig {
    QString root = test::makeTempDir(QStringLiteral("archive"));
    RecordingRows rows;
    std::vector<std::optional<QString>> notices;
    std::vector<RetainedTextRecoveryService::ViewedText> shown;
    QStringList written;
    QStringList readFolders;
    // What the clipboard writer reports back; false stands for a write that could not be
    // confirmed.
    bool writerAnswer = true;
    // Makes the removal of a checkpoint throw after the text has already been written.
    bool ackFails = false;
    RetainedTextRecoveryService service{[this](const std::optional<QString> &n) { notices.push_back(n); }, rows, root,
                                        [this](const auto &v) { shown.push_back(v); },
                                        [this](const QString &folder) {
                                            // Noted before the read, so a folder whose checkpoint
                                            // is absent or unreadable is listed too. The tests use
                                            // this list to prove whether the archive was scanned.
                                            readFolders << folder;
                                            return UndeliveredTextCheckpoint::read(folder);
                                        },
                                        [this](const QString &folder) {
                                            // Thrown before the real removal, so the checkpoint
                                            // file stays on disk.
                                            if (ackFails)
                                                throw UndeliveredTextCheckpoint::Error(
                                                    UndeliveredTextCheckpoint::Error::Code::fileWriteUnknown, "denied");
                                            UndeliveredTextCheckpoint::remove(folder);
                                        }};

    // Creates missing parents as well, so a name may be nested, such as "2026-01-01/a".
    QString folder(const QString &name)
    {
        const QString path = root + QLatin1Char('/') + name;
        QDir().mkpath(path);
        return path;
    }
    static void checkpoint(const QString &folder, const QUuid &event, const QString &text)
    {
        UndeliveredTextCheckpoint::save(folder, event, DictationMode::translate, text);
    }
    static bool hasCheckpoint(const QString &folder) { return QFile::exists(UndeliveredTextCheckpoint::path(folder)); }

    // Builds a row as the user would see it: the event ties it to a checkpoint and the snapshot is
    // the text it showed. The audio file named in the URL is not created; only its folder matters
    // here.
    RecoveryRecording recording(const QString &folder, std::optional<QUuid> event, std::optional<QString> snapshot)
    {
        RecoveryRecording r;
        r.id = QUuid::createUuid();
        r.url = folder + QStringLiteral("/recording.wav");
        r.date = QDateTime::fromSecsSinceEpoch(1700000000, utcZone());
        r.mode = QStringLiteral("translate");
        r.sourceEventID = event;
        r.retainedText = snapshot;
        r.hasAudio = false;
        return r;
    }
    // The text is recorded whatever the answer, so the list holds attempted writes, not just
    // successful ones.
    RetainedTextRecoveryService::CopyOutcome copy(const RecoveryRecording &r)
    {
        return service.copy(r, [this](const QString &text) {
            written << text;
            return writerAnswer;
        });
    }
};

// Expected twice for one copy: as the message of the outcome and as the notice.
const QString kUpdated = QStringLiteral("内容已更新；已复制最新全文，恢复项已保留");

} // namespace

// Snapshot and checkpoint are compared at the time of the copy. Equal text means the user has
// received all there is, so both records may go; any difference means the row showed something
// else and must stay.
TEST(RetainedTextRecovery, CopyRemovesCheckpointAndRowOnlyWhenTheCopiedTextIsTheOneShown)
{
    const QString text = QStringLiteral("完整的文字 😀\nline two");
    // The row names the audio file, or the folder itself once no audio is left.
    for (const bool folderURL : {false, true}) {
        Rig rig;
        const QUuid event = QUuid::createUuid();
        const QString dir = rig.folder(QStringLiteral("2026-01-01/a"));
        rig.checkpoint(dir, event, text);
        auto r = rig.recording(dir, event, text);
        if (folderURL)
            r.url = dir + QLatin1Char('/');

        EXPECT_EQ(rig.copy(r), (RetainedTextRecoveryService::CopyOutcome{Kind::copied, {}}));
        EXPECT_EQ(rig.written, QStringList{text});
        EXPECT_FALSE(rig.hasCheckpoint(dir));
        ASSERT_EQ(rig.rows.removed.size(), 1u);
        // The removal must name the URL exactly as the row holds it, with the trailing slash in
        // the folder case, or the row would not be matched.
        EXPECT_EQ(rig.rows.removed[0].first, r.url);
        EXPECT_EQ(rig.rows.removed[0].second, event);
        // Full success sends one empty notice instead of a message.
        EXPECT_EQ(rig.notices, std::vector<std::optional<QString>>{std::nullopt});
        EXPECT_EQ(rig.readFolders, QStringList{dir}) << "found in the row's own folder, no scan";
    }
    // The checkpoint was updated after the row was made, or the row has no snapshot:
    // the newest text is copied, everything is kept.
    const std::optional<QString> snapshots[] = {QStringLiteral("older text"), std::nullopt};
    for (const auto &snapshot : snapshots) {
        Rig rig;
        const QUuid event = QUuid::createUuid();
        const QString dir = rig.folder(QStringLiteral("b"));
        rig.checkpoint(dir, event, text);
        EXPECT_EQ(rig.copy(rig.recording(dir, event, snapshot)),
                  (RetainedTextRecoveryService::CopyOutcome{Kind::copiedKept, kUpdated}));
        // The checkpoint's text is written, not the "older text" of the snapshot.
        EXPECT_EQ(rig.written, QStringList{text});
        EXPECT_TRUE(rig.hasCheckpoint(dir));
        EXPECT_TRUE(rig.rows.removed.empty());
        EXPECT_EQ(rig.notices, std::vector<std::optional<QString>>{kUpdated});
    }
}

// The row's own folder is empty, so the checkpoint has to be found by its event elsewhere under
// the root. Of the three candidates only one both carries the event and lies in a real folder of
// the archive.
TEST(RetainedTextRecovery, FindsTheSameEventsCheckpointInAnotherArchiveFolder)
{
    Rig rig;
    const QUuid event = QUuid::createUuid();
    const QString own = rig.folder(QStringLiteral("2026-01-02/own"));
    const QString other = rig.folder(QStringLiteral("2026-01-01/other"));
    const QString unrelated = rig.folder(QStringLiteral("2025-12-31/unrelated"));
    rig.checkpoint(other, event, QStringLiteral("kept text"));
    rig.checkpoint(unrelated, QUuid::createUuid(), QStringLiteral("someone else's"));
    // A checkpoint behind a link is never followed.
    const QString linked = test::makeTempDir(QStringLiteral("outside"));
    // It has the row's own event, so a scan that followed the link could pick it up, and the later
    // removal would then delete a file outside the archive.
    rig.checkpoint(linked, event, QStringLiteral("through a link"));
    QFile::link(linked, rig.root + QStringLiteral("/2026-01-02/link"));

    const auto r = rig.recording(own, event, QStringLiteral("kept text"));
    rig.service.view(r);
    ASSERT_EQ(rig.shown.size(), 1u);
    EXPECT_EQ(rig.shown[0].text, QStringLiteral("kept text"));
    EXPECT_EQ(rig.shown[0].status, QStringLiteral("未确认投递；可选中复制，不会自动写入剪贴板"));
    EXPECT_EQ(rig.shown[0].modeLabel, QStringLiteral("翻译"));
    EXPECT_EQ(rig.shown[0].date, r.date);
    EXPECT_FALSE(rig.shown[0].hasAudio);
    EXPECT_TRUE(rig.notices.empty()) << "view never sets a notice";

    // The snapshot equals the text that was found, so this counts as a full copy, and the
    // checkpoint is removed from the folder it was found in, not from the row's.
    EXPECT_EQ(rig.copy(r).kind, Kind::copied);
    EXPECT_FALSE(rig.hasCheckpoint(other));
    EXPECT_TRUE(rig.hasCheckpoint(unrelated));
    EXPECT_TRUE(rig.hasCheckpoint(linked));
}

// Three states of the checkpoint are kept apart: absent with a snapshot at hand, present but
// unreadable, and absent with no snapshot either.
TEST(RetainedTextRecovery, FallsBackToTheSnapshotWithoutLosingAnything)
{
    // No source event and no checkpoint in the folder: no archive scan, the snapshot is copied and kept.
    {
        Rig rig;
        const QString own = rig.folder(QStringLiteral("own"));
        // This one exists only to be missed: a scan would add its folder to the read list checked
        // below.
        rig.checkpoint(rig.folder(QStringLiteral("elsewhere")), QUuid::createUuid(), QStringLiteral("x"));
        const auto r = rig.recording(own, std::nullopt, QStringLiteral("snapshot"));
        const auto outcome = rig.copy(r);
        // Without a checkpoint there is nothing to compare the snapshot with, so the copy succeeds
        // but the row is kept.
        EXPECT_EQ(outcome.kind, Kind::copiedKept);
        EXPECT_EQ(outcome.message, QStringLiteral("已复制；最新文本记录不可读，恢复项已保留"));
        EXPECT_EQ(rig.readFolders, QStringList{own});
        EXPECT_EQ(rig.written, QStringList{"snapshot"});
    }
    // A corrupt checkpoint: view shows the snapshot and says so; copy refuses
    // without touching the clipboard.
    {
        Rig rig;
        const QString own = rig.folder(QStringLiteral("corrupt"));
        QFile f(UndeliveredTextCheckpoint::path(own));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file exists but does not parse, which must not be treated like a missing one: newer
        // text may have been meant to be there.
        f.write("{ not json");
        f.close();
        const auto r = rig.recording(own, QUuid::createUuid(), QStringLiteral("snapshot"));
        rig.service.view(r);
        ASSERT_EQ(rig.shown.size(), 1u);
        EXPECT_EQ(rig.shown[0].text, QStringLiteral("snapshot"));
        EXPECT_EQ(rig.shown[0].status, QStringLiteral("最新内容不可读；以下为最近快照"));

        EXPECT_EQ(rig.copy(r).kind, Kind::unavailable);
        EXPECT_TRUE(rig.written.isEmpty());
        // The single notice comes from the copy; the view before it added none.
        EXPECT_EQ(rig.notices, std::vector<std::optional<QString>>{QStringLiteral("未交付文本记录不可读，已保留恢复项")});
        EXPECT_TRUE(rig.hasCheckpoint(own));
    }
    // Neither a checkpoint nor a snapshot: nothing at all.
    {
        Rig rig;
        // The row has an event, but no folder holds a checkpoint for it and there is no text to
        // fall back on.
        const auto r = rig.recording(rig.folder(QStringLiteral("empty")), QUuid::createUuid(), std::nullopt);
        rig.service.view(r);
        EXPECT_TRUE(rig.shown.empty());
        EXPECT_EQ(rig.copy(r).kind, Kind::unavailable);
        EXPECT_TRUE(rig.notices.empty());
    }
}

// Fails the copy at three points: the writer answers false, the writer throws, and the cleanup
// throws after a good write. The row must survive all three.
TEST(RetainedTextRecovery, UnprovenCopiesAndFailedCleanupsKeepTheRecovery)
{
    const QString failedNotice = QStringLiteral("复制失败，未交付全文与恢复项已保留");
    {
        Rig rig;
        rig.writerAnswer = false;
        const QUuid event = QUuid::createUuid();
        const QString dir = rig.folder(QStringLiteral("a"));
        rig.checkpoint(dir, event, QStringLiteral("t"));
        EXPECT_EQ(rig.copy(rig.recording(dir, event, QStringLiteral("t"))),
                  (RetainedTextRecoveryService::CopyOutcome{Kind::failed, failedNotice}));
        EXPECT_TRUE(rig.hasCheckpoint(dir));
        EXPECT_TRUE(rig.rows.removed.empty());
    }
    {
        Rig rig;
        const QUuid event = QUuid::createUuid();
        const QString dir = rig.folder(QStringLiteral("b"));
        rig.checkpoint(dir, event, QStringLiteral("t"));
        // Calls the service directly because the rig's own writer cannot throw.
        const auto outcome = rig.service.copy(rig.recording(dir, event, QStringLiteral("t")), [](const QString &) -> bool {
            throw std::runtime_error("clipboard owner vanished");
        });
        // The exception's text goes into the outcome, while the notice keeps the general wording
        // for a failed copy.
        EXPECT_EQ(outcome, (RetainedTextRecoveryService::CopyOutcome{Kind::failed, "clipboard owner vanished"}));
        EXPECT_EQ(rig.notices, std::vector<std::optional<QString>>{failedNotice});
        EXPECT_TRUE(rig.hasCheckpoint(dir));
    }
    {
        Rig rig;
        rig.ackFails = true;
        const QUuid event = QUuid::createUuid();
        const QString dir = rig.folder(QStringLiteral("c"));
        rig.checkpoint(dir, event, QStringLiteral("t"));
        // The text did reach the writer, so this is reported apart from a failed copy; the row
        // still stays because its checkpoint could not be removed.
        EXPECT_EQ(rig.copy(rig.recording(dir, event, QStringLiteral("t"))).kind, Kind::copiedCleanupFailed);
        EXPECT_EQ(rig.notices, std::vector<std::optional<QString>>{QStringLiteral("已复制，但恢复记录清理失败")});
        EXPECT_TRUE(rig.rows.removed.empty());
    }
}

// Three ways a write can go unproven: the text read back differs, nothing can be read back, or the
// write itself is refused.
TEST(RetainedTextRecovery, ProvenClipboardWriteNeedsAnExactReadBack)
{
    FakePasteboard pb;
    EXPECT_TRUE(RetainedTextRecoveryService::writeProvenText(pb, QStringLiteral("e\u0301 😀")));
    EXPECT_EQ(pb.string(), QStringLiteral("e\u0301 😀"));
    // The same characters in another normalisation form are not a proof.
    pb.readOverride = std::optional<QString>(QStringLiteral("\u00e9 😀"));
    // "e" followed by a combining accent is two code units and U+00E9 is one. They look alike on
    // screen, but the comparison is by code unit, so the result must be false.
    EXPECT_FALSE(RetainedTextRecoveryService::writeProvenText(pb, QStringLiteral("e\u0301 😀")));
    // The outer optional is set and the inner one is empty: the override is active and reads back
    // nothing.
    pb.readOverride = std::optional<QString>(std::nullopt);
    EXPECT_FALSE(RetainedTextRecoveryService::writeProvenText(pb, QStringLiteral("x")));
    // Takes the override away so that the next failure can come only from the refused write.
    pb.readOverride.reset();
    pb.refuseWrites = true;
    EXPECT_FALSE(RetainedTextRecoveryService::writeProvenText(pb, QStringLiteral("x")));
}

TEST(RetainedTextRecovery, NoticesAndLabelsFollowTheInterfaceLanguage)
{
    // The language is shared by the whole process, so it is put back before the last two checks,
    // which expect Chinese labels and so rely on Chinese having been set at the start.
    const QString saved = L10n::language();
    L10n::setLanguage(QStringLiteral("en"));
    Rig rig;
    rig.writerAnswer = false;
    // With neither an event nor a checkpoint, the copy and the view both work from the snapshot.
    const auto r = rig.recording(rig.folder(QStringLiteral("a")), std::nullopt, QStringLiteral("snapshot"));
    EXPECT_EQ(rig.copy(r).message, QStringLiteral("Copy failed; the undelivered text and the recovery item are kept"));
    rig.service.view(r);
    ASSERT_EQ(rig.shown.size(), 1u);
    EXPECT_EQ(rig.shown[0].modeLabel, QStringLiteral("Translate"));
    EXPECT_EQ(rig.shown[0].status, QStringLiteral("The latest text cannot be read; showing the most recent snapshot"));
    L10n::setLanguage(saved);
    EXPECT_EQ(RetainedTextRecoveryService::modeLabel(QStringLiteral("ask")), QStringLiteral("提问"));
    EXPECT_EQ(RetainedTextRecoveryService::modeLabel(QStringLiteral("dictate")), QStringLiteral("语音"));
}
