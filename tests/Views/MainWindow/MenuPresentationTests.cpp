#include <gtest/gtest.h>

#include "Services/FileJobs/JobSnapshot.h"
#include "Platform/Core/UtcZone.h"
#include "Views/MainWindow/MenuBarPresentation.h"
#include "Views/MainWindow/MenuPresentation.h"

using namespace brintovale;
using MP = MenuPresentation;
using Kind = MP::ConnectionBadge::Kind;
using ES = MP::SettingsSnapshot::EngineStatus;
using EState = MP::SettingsSnapshot::EngineState;

namespace {
const QString zh = QStringLiteral("zh");
const QDateTime t0 = QDateTime(QDate(2026, 3, 1), QTime(10, 0), utcZone());

MP::JobsSnapshot::Entry job(ImportedTranscriptionJobStatus status, ImportedTranscriptionSourceKind kind,
                            ImportedTranscriptionPhase phase = ImportedTranscriptionPhase::transcribing,
                            std::optional<QString> description = std::nullopt)
{
    MP::JobsSnapshot::Entry e;
    e.status = status;
    e.sourceKind = kind;
    e.phase = phase;
    e.progressDescription = description;
    e.sourceName = QStringLiteral("a.wav");
    return e;
}

RecoveryRecording recovery(const char *uuid, QDateTime date, const QString &url,
                           std::optional<QUuid> event = std::nullopt,
                           RecoveryDisposition disposition = RecoveryDisposition::attention)
{
    RecoveryRecording r;
    r.id = QUuid(QString::fromLatin1(uuid));
    r.date = date;
    r.url = url;
    r.mode = QStringLiteral("dictate");
    r.sourceEventID = event;
    r.recoveryDisposition = disposition;
    return r;
}

RecentTranscription transcription(const char *uuid, QDateTime date)
{
    RecentTranscription t;
    t.id = QUuid(QString::fromLatin1(uuid));
    t.date = date;
    t.text = QStringLiteral("text ") + QString::fromLatin1(uuid).left(2);
    return t;
}
} // namespace

TEST(MenuPresentation, BadgeFollowsDeviceThenSelectedModelThenEngine)
{
    const auto sel = TranscriptionModel(0);
    const auto other = TranscriptionModel(1);
    struct Case {
        bool managed, downloaded;
        std::optional<TranscriptionModel> engineModel;
        EState state;
        ES expected;
        bool scanned = true;
    } cases[] = {
        // Before the first scan answers, a model not known to be there is neither missing nor ready.
        {true, false, std::nullopt, EState::idle, ES::modelChecking, false},
        {true, true, std::nullopt, EState::idle, ES::localModelReady, false},
        {true, false, sel, EState::loading, ES::modelMissing},
        {true, false, sel, EState::failed, ES::modelMissing},
        {false, false, sel, EState::failed, ES::modelFailed},
        {true, true, other, EState::failed, ES::localModelReady},
        {true, true, std::nullopt, EState::loading, ES::localModelReady},
        {true, true, sel, EState::loading, ES::modelLoading},
        {true, true, sel, EState::idle, ES::localModelReady},
        {true, true, sel, EState::ready, ES::localModelReady},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MP::SettingsSnapshot::engineStatusFor(sel, c.managed, c.downloaded, c.engineModel, c.state, c.scanned),
                  c.expected);

    MP::SettingsSnapshot settings;
    settings.engineStatus = ES::modelFailed;
    EXPECT_EQ(MP::makeModel({}, {}, settings, zh).badge->kind, Kind::modelFailed);
    settings.connectedDevice = QStringLiteral("DJI Mic 3");
    const MP::MenuModel m = MP::makeModel({}, {}, settings, zh);
    EXPECT_EQ(m.badge, (MP::ConnectionBadge{Kind::deviceConnected, QStringLiteral("DJI Mic 3")}));
    EXPECT_EQ(MenuBarPresentation::badgeText(*m.badge, zh), QStringLiteral("DJI Mic 3 已连接"));
}

TEST(MenuPresentation, EmptyStateShowsOnlyTheBadge)
{
    const MP::MenuModel m = MP::makeModel({}, {}, {}, zh);
    ASSERT_TRUE(m.badge);
    EXPECT_EQ(m.badge->kind, Kind::localModelReady);
    EXPECT_FALSE(m.status);
    EXPECT_FALSE(m.deviceWarning);
    EXPECT_TRUE(m.recentEntries.isEmpty());
}

TEST(MenuPresentation, StatusSectionPrefersForegroundOrJobByPhase)
{
    using J = ImportedTranscriptionJobStatus;
    using S = ImportedTranscriptionSourceKind;
    MP::JobsSnapshot running;
    running.entries = {job(J::running, S::manual, ImportedTranscriptionPhase::slicing, QStringLiteral("切片中"))};

    MP::AppStateSnapshot fg;
    fg.currentStatus = PipelineStatus::transcribing;
    fg.currentTaskDescription = QStringLiteral("前台");
    EXPECT_EQ(MP::makeModel(fg, running, {}, zh).status->taskDescription, QStringLiteral("前台"));
    EXPECT_TRUE(MP::makeModel(fg, running, {}, zh).status->showsCancelButton);

    for (PipelineStatus s : {PipelineStatus::listening, PipelineStatus::complete, PipelineStatus::idle}) {
        fg.currentStatus = s;
        const auto status = MP::makeModel(fg, running, {}, zh).status;
        ASSERT_TRUE(status);
        EXPECT_EQ(status->taskDescription, QStringLiteral("切片中"));
        EXPECT_EQ(status->phase, PipelineStatus::slicing);
        EXPECT_EQ(status->currentSliceFile, QStringLiteral("a.wav"));
    }

    // Only a queued job: its section with the waiting text and no cancel button.
    MP::JobsSnapshot queued;
    queued.entries = {job(J::completed, S::manual), job(J::queued, S::manual, ImportedTranscriptionPhase::queued)};
    fg.currentStatus = PipelineStatus::idle;
    auto q = MP::makeModel(fg, queued, {}, zh).status;
    ASSERT_TRUE(q);
    EXPECT_EQ(q->taskDescription, QStringLiteral("等待转录"));
    EXPECT_EQ(q->phase, PipelineStatus::copying);
    EXPECT_FALSE(q->showsCancelButton);

    // Two running jobs: the first (oldest) wins; an agent's job has no cancel button.
    MP::JobsSnapshot two;
    two.entries = {job(J::running, S::agent, ImportedTranscriptionPhase::saving, QStringLiteral("first")),
                   job(J::running, S::manual, ImportedTranscriptionPhase::saving, QStringLiteral("second"))};
    q = MP::makeModel(fg, two, {}, zh).status;
    EXPECT_EQ(q->taskDescription, QStringLiteral("first"));
    EXPECT_FALSE(q->showsCancelButton);
    for (S kind : {S::manual, S::meeting, S::dji}) {
        two.entries[0].sourceKind = kind;
        EXPECT_TRUE(MP::makeModel(fg, two, {}, zh).status->showsCancelButton);
    }
}

TEST(MenuPresentation, ErrorStatusHidesRecorderDisconnectsOnly)
{
    MP::AppStateSnapshot s;
    s.currentStatus = PipelineStatus::error;
    s.errorMessage = QStringLiteral("磁盘已满");
    auto status = MP::makeModel(s, {}, {}, zh).status;
    ASSERT_TRUE(status);
    EXPECT_EQ(status->errorMessage, QStringLiteral("磁盘已满"));
    EXPECT_FALSE(status->showsCancelButton);
}

TEST(MenuPresentation, JobsSnapshotSortsOldestFirstAndFillsDefaults)
{
    JobSnapshot late, early;
    late.createdAt = t0.addSecs(60);
    late.sourceFilePath = QStringLiteral("/x/late.m4a");
    early.createdAt = t0;
    early.sourceFilePath = QStringLiteral("/x/y/early.wav");
    early.totalSlices = 4;
    const auto snap = MP::JobsSnapshot::fromJobs({late, early});
    ASSERT_EQ(snap.entries.size(), 2);
    EXPECT_EQ(snap.entries[0].sourceName, QStringLiteral("early.wav"));
    EXPECT_EQ(snap.entries[0].totalSlices, 4);
    EXPECT_EQ(snap.entries[1].totalSlices, 0);
    EXPECT_EQ(snap.entries[1].completedSlices, 0);
}

TEST(MenuPresentation, RecoveriesDeduplicateByEventThenPathNewestFirst)
{
    const QUuid event = QUuid::createUuid();
    QList<RecoveryRecording> rows{
        recovery("{00000000-0000-0000-0000-00000000000a}", t0, QStringLiteral("/a/1.wav"), event),
        recovery("{00000000-0000-0000-0000-00000000000b}", t0.addSecs(5), QStringLiteral("/a/2.wav"), event),
        recovery("{00000000-0000-0000-0000-00000000000c}", t0.addSecs(2), QStringLiteral("/a/3.wav"), event),
        // Same file, once through a parent-folder step: only the newer stays.
        recovery("{00000000-0000-0000-0000-00000000000d}", t0.addSecs(1), QStringLiteral("/b/x/../f.wav")),
        recovery("{00000000-0000-0000-0000-00000000000e}", t0.addSecs(3), QStringLiteral("file:///b/f.wav")),
    };
    const auto kept = MP::deduplicatedRecoveries(rows);
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].url, QStringLiteral("/a/2.wav"));
    EXPECT_EQ(kept[1].url, QStringLiteral("file:///b/f.wav"));
}

TEST(MenuPresentation, RecentEntriesMixNewestFirstWithUUIDTieBreakAndCapAtFive)
{
    MP::AppStateSnapshot s;
    for (int i = 0; i < 5; ++i)
        s.recentTranscriptions.append(
            transcription(QStringLiteral("{%1-0000-0000-0000-000000000000}").arg(i + 1, 8, 10, QLatin1Char('0')).toLatin1(),
                          t0.addSecs(-i * 60)));
    s.recoveryRecordings = {
        recovery("{ffffffff-0000-0000-0000-000000000000}", t0.addSecs(120), QStringLiteral("/r/1.wav")),
        recovery("{eeeeeeee-0000-0000-0000-000000000000}", t0.addSecs(60), QStringLiteral("/r/2.wav")),
        recovery("{dddddddd-0000-0000-0000-000000000000}", t0.addSecs(600), QStringLiteral("/r/3.wav"), std::nullopt,
                 RecoveryDisposition::background),
        recovery("{cccccccc-0000-0000-0000-000000000000}", t0.addSecs(700), QStringLiteral("/r/4.wav")),
    };
    s.recoveryRecordings[3].recoveryDisposition.reset(); // no disposition: never listed
    const auto entries = MP::recentEntries(s);
    ASSERT_EQ(entries.size(), 5);
    EXPECT_TRUE(entries[0].isRecovery());
    EXPECT_EQ(entries[0].recovery().url, QStringLiteral("/r/1.wav"));
    EXPECT_EQ(entries[1].recovery().url, QStringLiteral("/r/2.wav"));
    EXPECT_FALSE(entries[2].isRecovery());
    EXPECT_EQ(entries[4].date(), t0.addSecs(-120));
    EXPECT_EQ(entries[0].title(zh), QStringLiteral("转录失败"));
    EXPECT_EQ(entries[0].title(QStringLiteral("en")), QStringLiteral("Transcription failed"));
    // A row whose text went out names the step that failed and why, in the language
    // asked for (kept as keys, so a switch reaches a row listed before it).
    struct Kept {
        const char *reason;
        std::optional<QString> cause;
        QString zhTitle, enTitle;
    };
    for (const Kept &k : {Kept{"翻译失败（{0}）", QStringLiteral("未配置 API Key"), QStringLiteral("翻译失败（未配置 API Key）"),
                               QStringLiteral("Translation failed (no API key)")},
                          Kept{"改写失败（{0}）", QStringLiteral("请求被限流"), QStringLiteral("改写失败（请求被限流）"),
                               QStringLiteral("Rewrite failed (rate-limited)")},
                          Kept{"Ask Anything 失败（{0}）", QStringLiteral("API Key 被拒绝"),
                               QStringLiteral("Ask Anything 失败（API Key 被拒绝）"),
                               QStringLiteral("Ask Anything failed (key rejected)")},
                          Kept{"翻译失败", std::nullopt, QStringLiteral("翻译失败"), QStringLiteral("Translation failed")}}) {
        auto kept = s.recoveryRecordings[0];
        kept.reason = QString::fromUtf8(k.reason);
        kept.reasonCause = k.cause;
        EXPECT_EQ(MP::RecentEntry{kept}.title(zh), k.zhTitle);
        EXPECT_EQ(MP::RecentEntry{kept}.title(QStringLiteral("en")), k.enTitle);
    }
    EXPECT_EQ(entries[0].icon(), QStringLiteral("mic"));
    EXPECT_EQ(entries[0].detail(QStringLiteral("语音"), QStringLiteral("今天 10:02:00"), t0),
              QStringLiteral("语音 · 今天 10:02:00"));

    // Equal dates: the smaller upper-case UUID text first, whatever the kind.
    MP::AppStateSnapshot tie;
    tie.recentTranscriptions = {transcription("{bbbbbbbb-0000-0000-0000-000000000000}", t0)};
    tie.recoveryRecordings = {recovery("{aaaaaaaa-0000-0000-0000-000000000000}", t0, QStringLiteral("/t.wav"))};
    const auto tied = MP::recentEntries(tie);
    ASSERT_EQ(tied.size(), 2);
    EXPECT_TRUE(tied[0].isRecovery());
}

TEST(MenuBarPresentation, MicrophoneLabelTranscriptFilesAndRows)
{
    const QList<MenuBarPresentation::InputDevice> devices{{QStringLiteral("u1"), QStringLiteral("USB")},
                                                          {QStringLiteral("u2"), QStringLiteral("Headset")}};
    EXPECT_EQ(MenuBarPresentation::microphoneLabel({}, devices, QStringLiteral("Built-in"), zh),
              QStringLiteral("自动 · Built-in"));
    EXPECT_EQ(MenuBarPresentation::microphoneLabel(QStringLiteral("u2"), devices, {}, zh), QStringLiteral("Headset"));
    EXPECT_EQ(MenuBarPresentation::microphoneLabel(QStringLiteral("gone"), devices, {}, zh),
              QStringLiteral("所选麦克风未连接"));

    struct { std::optional<QString> path; bool transcript; } files[] = {
        {QStringLiteral("/o/Notes.MD"), true}, {QStringLiteral("/o/a.srt"), true}, {QStringLiteral("/o/a.wav"), false},
        {QStringLiteral("/o.d/README"), false}, {std::nullopt, false},
    };
    for (const auto &f : files)
        EXPECT_EQ(MenuBarPresentation::isTranscriptFile(f.path), f.transcript) << f.path.value_or("-").toStdString();

    RecoveryRecording r = recovery("{aaaaaaaa-0000-0000-0000-000000000000}", t0, QStringLiteral("/t.wav"));
    r.hasAudio = false;
    const MP::RecentEntry entry{r};
    const auto texts = MenuBarPresentation::rowTexts(entry, QStringLiteral("语音"), QStringLiteral("03-01 10:00"), zh);
    EXPECT_FALSE(texts.primaryIsEnabled);
    EXPECT_EQ(texts.primaryHelp, QStringLiteral("无可用音频，仅可查看文字"));
    EXPECT_EQ(texts.primaryAccessibility, QStringLiteral("无可用音频：语音 — 03-01 10:00"));

    // Retained text, even empty, disables the dismissal; no audio disables retry and reveal.
    r.retainedText = QString();
    auto controls = MenuBarPresentation::recoveryControls(r, zh);
    EXPECT_FALSE(controls[0].enabled);
    EXPECT_FALSE(controls[1].enabled);
    EXPECT_FALSE(controls[2].enabled);
    EXPECT_EQ(controls[2].help, QStringLiteral("复制全文成功后可移除提醒"));
    r.retainedText.reset();
    controls = MenuBarPresentation::recoveryControls(r, zh);
    EXPECT_TRUE(controls[2].enabled);
    EXPECT_EQ(controls[2].help, QStringLiteral("移除提醒，保留录音"));

    RecentTranscription tr = transcription("{aaaaaaaa-0000-0000-0000-000000000001}", t0);
    tr.text = QString(80, QLatin1Char('x'));
    const auto trTexts = MenuBarPresentation::rowTexts(MP::RecentEntry{tr}, {}, {}, zh);
    EXPECT_EQ(trTexts.primaryHelp, QStringLiteral("复制：") + tr.preview()); // the preview, never the full text
    EXPECT_EQ(MenuBarPresentation::recentListHeight(3), 132);
}
