/*
 * Feeds dictation events into the projection that turns them into status line, HUD, recent texts,
 * recovery rows and answer window calls, and reads the results back from fakes. The fixture wires
 * the fakes in and its send method delivers one event for one recording. Much of the behaviour
 * hangs on ownership: the first event of an interactive run claims the status, other runs are
 * ignored until its terminal event, and a live capture parks visual changes. The last test covers
 * the surface that decides whether a failure may appear in the answer window.
 */
#include <gtest/gtest.h>

#include "Platform/Core/UserDefaults.h"
#include "Services/DictationState/AnswerWindowLedger.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRecoveryRows.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/DictationState/ForegroundDictationProjection.h"
#include "Services/DictationState/WindowResultSurface.h"
#include "ProjectionFakes.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QTest>
#include <map>

using namespace brintovale;
using P = ForegroundDictationProjection;

namespace {

// Records what the projection asks of the recovery list without keeping a real list, so tests look
// at the calls and not at resulting rows.
class FakeRows : public DictationRecoveryRows {
public:
    std::vector<DictationRecovery> projected;
    std::vector<std::pair<std::optional<QString>, std::optional<QUuid>>> removed;
    std::optional<RecoveryRecording> existing;
    void projectRecovery(const DictationRecovery &r, const std::optional<QString> &) override { projected.push_back(r); }
    void removeRecoveryRows(const std::optional<QString> &u, const std::optional<QUuid> &id) override
    {
        removed.emplace_back(u, id);
    }
    // Gives the same answer for any path and ID. A test sets existing to pretend that a recovery
    // row is on file for the run.
    std::optional<RecoveryRecording> recoveryRecording(const QString &, const QUuid &) const override { return existing; }
};

// Flattens each call into one string, so a test can compare order and arguments together. The
// flags print as 1 or 0, as in "success:你好世界:1".
class FakeSurface : public ForegroundDictationResultSurface {
public:
    QStringList calls;
    void askShowSuccess(const QString &a, const QUuid &, bool validated) override
    {
        calls << QStringLiteral("success:%1:%2").arg(a).arg(validated);
    }
    void askShowFailure(const QString &t, const QUuid &, bool agent) override
    {
        calls << QStringLiteral("failure:%1:%2").arg(t).arg(agent);
    }
    void askCancel(const QUuid &) override { calls << QStringLiteral("cancel"); }
};

// Short enough to wait for in a test. It is also passed to the wait that proves no reset happened,
// so both follow the same value.
constexpr int kForegroundIdleResetMs = 10;

// The projection holds raw pointers to these fakes and its callbacks capture this. The fixture
// must therefore stay where it was built, and projection must remain the last member so that it is
// destroyed before what it points to.
struct ForegroundProjectionFixture {
    FakeStatus app;
    FakeHUD hud;
    FakeRows rows;
    std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    // Answer of the marker lookup. It is read at the time of the call, so a test can change it
    // after construction.
    bool marker = false;
    // Read through a callback in the same way, which lets one test switch between model states
    // without a new projection.
    P::Dependencies::SpeechModelGap speechModel;
    std::unique_ptr<P> projection;

    // With no render function the expected texts are the Chinese source strings themselves. A test
    // passes one only to see which texts go through it.
    explicit ForegroundProjectionFixture(std::function<QString(const QString &, const QStringList &)> render = {})
    {
        P::Dependencies d;
        d.render = std::move(render);
        d.appState = &app;
        d.audioRecoveryService = &rows;
        d.hud = &hud;
        d.resultSurface = surface;
        d.archiveRoot = QStringLiteral("/archive");
        d.markerLookup = [this](const QUuid &, const QString &) { return marker; };
        // Recognises one fixed phrase, so the other failure texts in these tests give no notice
        // and reach the ordinary wording.
        d.parseDeviceNotice = [](const QString &text) -> std::optional<P::DeviceDisconnectNotice> {
            if (text.contains(QStringLiteral("recorder disconnected")))
                return P::DeviceDisconnectNotice{QStringLiteral("AI Dravik"), P::DeviceDisconnectNotice::Transport::bluetooth};
            return std::nullopt;
        };
        // Puts its inputs into a recognisable string, so a test can tell text that went through
        // this formatter from text passed on directly. A missing saved path prints as "none".
        d.askFailureMessage = [](const QString &e, const std::optional<QString> &saved, const std::optional<QString> &,
                                 bool) {
            return QStringLiteral("formatted(%1,%2)").arg(e, saved.value_or(QStringLiteral("none")));
        };
        d.defaults = defaults;
        d.idleResetDelayMs = kForegroundIdleResetMs;
        d.speechModelGap = [this] { return speechModel; };
        projection = std::make_unique<P>(std::move(d));
    }

    // Each call creates a new event ID and so stands for a different run, even with the same path.
    // Keep the returned artifact to send several events for one run.
    static RecordingArtifact artifact(const QString &url = QStringLiteral("/archive/f/recording.wav"))
    {
        RecordingArtifact a;
        a.url = url;
        a.sourceEventID = QUuid::createUuid();
        return a;
    }
    // The defaults describe an interactive dictation that has just been recorded. Retry, headless
    // and other modes have to be asked for.
    void send(const DictationEvent &e, const RecordingArtifact &a, DictationMode mode = DictationMode::dictate,
              DictationRequest::Origin origin = DictationRequest::Origin::finished(),
              DictationRequest::Execution exec = DictationRequest::Execution::interactive)
    {
        projection->project(e, a, a.url, mode, origin, exec);
    }
    // Sets only text and delivery. Tests add fallback, secure field or recovery details to the
    // returned value when a case needs them.
    static DictationCompleted completed(DictationDeliveryOutcome o, QString text = QStringLiteral("你好世界"))
    {
        DictationCompleted c;
        c.text = std::move(text);
        c.delivery = o;
        return c;
    }
};

} // namespace

TEST(ForegroundDictationProjection, AnOrdinaryRunMovesThroughItsPhasesToComplete)
{
    ForegroundProjectionFixture f;
    const auto a = ForegroundProjectionFixture::artifact();
    struct Step {
        DictationEvent event;
        PipelineStatus status;
        QString description;
        double progress;
    };
    // The order matters because all steps go to the same run and build on each other. The first
    // progress event moves only the number, and the delivered event likewise keeps the delivering
    // text while progress goes to 1.0.
    const Step steps[] = {
        {DictationEvent::archived(std::nullopt), PipelineStatus::transcribing, QStringLiteral("正在准备录音..."), 0},
        {DictationEvent::progress(0.1), PipelineStatus::transcribing, QStringLiteral("正在准备录音..."), 0.1},
        {DictationEvent::transcribed(QStringLiteral("x")), PipelineStatus::saving, QStringLiteral("正在整理转写..."), 0.65},
        {DictationEvent::processed(QStringLiteral("x")), PipelineStatus::saving, QStringLiteral("正在准备交付..."), 0.85},
        {DictationEvent::delivering(), PipelineStatus::saving, QStringLiteral("正在交付转写..."), 0.9},
        {DictationEvent::delivered(DictationDeliveryOutcome::confirmedDelivery), PipelineStatus::saving,
         QStringLiteral("正在交付转写..."), 1.0},
    };
    // Planted so the loop can prove that progress leaves it alone. The completed result further
    // down then has to clear it.
    f.app.error = QStringLiteral("earlier");
    for (const auto &s : steps) {
        f.send(s.event, a);
        EXPECT_EQ(f.app.status, s.status);
        EXPECT_EQ(f.app.description, s.description);
        EXPECT_DOUBLE_EQ(f.app.prog, s.progress);
        EXPECT_EQ(f.app.error, QStringLiteral("earlier")); // progress events never touch the error line
    }
    // Ownership came from the first event sent and is held until the terminal one.
    EXPECT_EQ(f.projection->processingOwnerID(), a.sourceEventID);

    f.send(DictationEvent::terminal(DictationResult::completed(ForegroundProjectionFixture::completed(DictationDeliveryOutcome::confirmedDelivery))), a);
    EXPECT_EQ(f.app.status, PipelineStatus::complete);
    EXPECT_EQ(f.app.description, QStringLiteral("转写完成"));
    EXPECT_EQ(f.app.error, std::nullopt);
    EXPECT_EQ(f.app.lastProcessed, QStringLiteral("已交付"));
    EXPECT_EQ(f.app.recents, QStringList{QStringLiteral("你好世界")});
    ASSERT_FALSE(f.hud.shown.empty());
    // The 4 matches the four characters of the sample text "你好世界".
    EXPECT_EQ(f.hud.shown.back().first, DictationHUDState::success(QStringLiteral("已粘贴"), 4));
    EXPECT_FALSE(f.projection->processingOwnerID());

    // Five seconds later (here: the configured delay) the status returns to idle.
    ASSERT_TRUE(test::waitUntil([&] { return f.app.status == PipelineStatus::idle; }, 2000));
    EXPECT_EQ(f.app.description, QString());
}

TEST(ForegroundDictationProjection, CompletedHUDLabelsByDeliveryAndFallback)
{
    using Tone = DictationHUDState::Tone;
    struct Case {
        DictationDeliveryOutcome delivery;
        DictationMode mode;
        bool rawFallback;
        const char *label;
        const char *description;
        const char *lastProcessed;
        // Null leaves fallbackReason unset, and the expected label then has no part in brackets.
        const char *reason = nullptr;
        // Rows that fell back to the raw text rely on this default, while the rows without a
        // fallback name their tone.
        Tone tone = Tone::fellBack;
    };
    // An unconfirmed delivery keeps the plain clipboard label even after a failed rewrite. In that
    // row only the tone and the description tell of the failure. When a reason is given, it
    // appears in both the label and the description.
    const Case cases[] = {
        {DictationDeliveryOutcome::confirmedDelivery, DictationMode::translate, true, "翻译失败，已粘贴原文", "翻译失败", "已交付"},
        {DictationDeliveryOutcome::confirmedDelivery, DictationMode::dictate, true, "已粘贴原始转写", "改写失败", "已交付"},
        {DictationDeliveryOutcome::clipboardAvailable, DictationMode::translate, true, "翻译失败，已复制原文", "翻译失败", "剪贴板"},
        {DictationDeliveryOutcome::unconfirmedDelivery, DictationMode::dictate, true, "已复制到剪贴板", "改写失败", "剪贴板"},
        {DictationDeliveryOutcome::confirmedDelivery, DictationMode::translate, true, "翻译失败（请求被限流），已粘贴原文",
         "翻译失败（请求被限流）", "已交付", "请求被限流"},
        {DictationDeliveryOutcome::confirmedDelivery, DictationMode::dictate, true, "改写失败（API Key 被拒绝），已粘贴原始转写",
         "改写失败（API Key 被拒绝）", "已交付", "API Key 被拒绝"},
        {DictationDeliveryOutcome::clipboardAvailable, DictationMode::dictate, true, "改写失败（服务商未回应），已复制原始转写",
         "改写失败（服务商未回应）", "剪贴板", "服务商未回应"},
        {DictationDeliveryOutcome::confirmedDelivery, DictationMode::dictate, false, "已粘贴", "转写完成", "已交付", nullptr,
         Tone::pasted},
        {DictationDeliveryOutcome::unconfirmedDelivery, DictationMode::dictate, false, "已复制到剪贴板", "转写完成", "剪贴板",
         nullptr, Tone::copied},
        {DictationDeliveryOutcome::presented, DictationMode::askAnything, false, "已生成回答", "回答完成", "Ask Anything",
         nullptr, Tone::pasted},
        {DictationDeliveryOutcome::dispatchAccepted, DictationMode::askAnything, false, "已发送", "已发送", "Agent", nullptr,
         Tone::pasted},
    };
    // A new fixture for each row keeps an earlier HUD entry from satisfying a later check.
    for (const auto &c : cases) {
        ForegroundProjectionFixture f;
        auto done = ForegroundProjectionFixture::completed(c.delivery);
        done.usedRawFallback = c.rawFallback;
        if (c.reason)
            done.fallbackReason = QString::fromUtf8(c.reason);
        f.send(DictationEvent::terminal(DictationResult::completed(done)), ForegroundProjectionFixture::artifact(), c.mode);
        ASSERT_FALSE(f.hud.shown.empty());
        EXPECT_EQ(f.hud.shown.back().first.text, QString::fromUtf8(c.label));
        EXPECT_EQ(f.hud.shown.back().first.tone, c.tone) << c.label;
        EXPECT_EQ(f.app.description, QString::fromUtf8(c.description));
        EXPECT_EQ(f.app.lastProcessed, QString::fromUtf8(c.lastProcessed));
    }
    // A password field took nothing: the HUD says why and where the text is.
    ForegroundProjectionFixture f;
    // The secure field flag replaces the usual clipboard label of an unconfirmed delivery with one
    // that gives the cause.
    auto secret = ForegroundProjectionFixture::completed(DictationDeliveryOutcome::unconfirmedDelivery);
    secret.secureField = true;
    f.send(DictationEvent::terminal(DictationResult::completed(secret)), ForegroundProjectionFixture::artifact());
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("密码输入框不接受听写，已复制到剪贴板"));
    // A terminal's delivery says what happened in its own words: pasted without a
    // read-back, or why nothing was pasted.
    ForegroundProjectionFixture g;
    // Same outcome as the case above, but the note is shown word for word in place of the label.
    auto terminal = ForegroundProjectionFixture::completed(DictationDeliveryOutcome::unconfirmedDelivery);
    terminal.deliveryNote = QStringLiteral("已粘贴，未确认");
    g.send(DictationEvent::terminal(DictationResult::completed(terminal)), ForegroundProjectionFixture::artifact());
    EXPECT_EQ(g.hud.shown.back().first.text, QStringLiteral("已粘贴，未确认"));
}

// What the HUD and the status line say of a finished dictation is looked up in the
// interface language, whichever way the text went: an English interface showed
// "已复制到剪贴板" when a paste was not confirmed.
TEST(ForegroundDictationProjection, CompletedTextsGoThroughTheInterfaceLanguage)
{
    // Marks whatever passes through it. A text written directly to the HUD or status would lack
    // the "EN:" prefix and fail below, so the test needs no real translations.
    const auto english = [](const QString &key, const QStringList &) { return QStringLiteral("EN:") + key; };
    struct Case {
        DictationDeliveryOutcome delivery;
        DictationMode mode;
        // The two flags pick further wordings for the same unconfirmed dictation, so each of these
        // paths is checked for the lookup too.
        bool secureField = false;
        bool inRecovery = false;
    };
    const Case cases[] = {
        {DictationDeliveryOutcome::confirmedDelivery, DictationMode::dictate},
        {DictationDeliveryOutcome::confirmedDelivery, DictationMode::translate},
        {DictationDeliveryOutcome::unconfirmedDelivery, DictationMode::dictate},
        {DictationDeliveryOutcome::clipboardAvailable, DictationMode::translate},
        {DictationDeliveryOutcome::unconfirmedDelivery, DictationMode::dictate, true},
        {DictationDeliveryOutcome::unconfirmedDelivery, DictationMode::dictate, false, true},
        {DictationDeliveryOutcome::presented, DictationMode::askAnything},
        {DictationDeliveryOutcome::dispatchAccepted, DictationMode::askAnything},
    };
    for (const auto &c : cases) {
        // Prints the delivery value of the failing row. Several rows share a value, so the mode
        // and the flags still have to be read from the table.
        SCOPED_TRACE(int(c.delivery));
        ForegroundProjectionFixture f(english);
        auto done = ForegroundProjectionFixture::completed(c.delivery);
        done.secureField = c.secureField;
        // The disposition and the recovery record are set together, as a kept recording consists
        // of both here.
        if (c.inRecovery) {
            done.recoveryDisposition = RecoveryDisposition::attention;
            done.recovery = DictationRecovery{QStringLiteral("/archive/f/recording.wav"), c.mode, QUuid::createUuid()};
        }
        f.send(DictationEvent::terminal(DictationResult::completed(done)), ForegroundProjectionFixture::artifact(), c.mode);
        ASSERT_FALSE(f.hud.shown.empty());
        EXPECT_TRUE(f.hud.shown.back().first.text.startsWith(QStringLiteral("EN:"))) << qPrintable(f.hud.shown.back().first.text);
        EXPECT_TRUE(f.app.description.startsWith(QStringLiteral("EN:"))) << qPrintable(f.app.description);
    }
}

TEST(ForegroundDictationProjection, AWaitingNoteReachesTheStatusAndTheSpinningCapsule)
{
    ForegroundProjectionFixture f;
    const auto a = ForegroundProjectionFixture::artifact();
    // Makes this run the owner and brings the status to saving, which the waiting note must then
    // leave as it is.
    f.send(DictationEvent::transcribed(QStringLiteral("t")), a);
    f.send(DictationEvent::waiting(QStringLiteral("服务商未回应，仍在等待…")), a);
    EXPECT_EQ(f.app.status, PipelineStatus::saving);
    EXPECT_EQ(f.app.description, QStringLiteral("服务商未回应，仍在等待…"));
    ASSERT_FALSE(f.hud.shown.empty());
    EXPECT_EQ(f.hud.shown.back().first, DictationHUDState::waiting(QStringLiteral("服务商未回应，仍在等待…")));
    EXPECT_TRUE(f.hud.shown.back().second) << "still processing: the cancel stays";
    // Another run's note leaves this one's screen alone.
    const int shown = int(f.hud.shown.size());
    // The new artifact has its own event ID, so the note belongs to a run that does not own the
    // status. The HUD count has to stay the same.
    f.send(DictationEvent::waiting(QStringLiteral("x")), ForegroundProjectionFixture::artifact(QStringLiteral("/other.wav")));
    EXPECT_EQ(int(f.hud.shown.size()), shown);
}

TEST(ForegroundDictationProjection, NoContentCancelledAndFailedResults)
{
    ForegroundProjectionFixture f;
    const auto a = ForegroundProjectionFixture::artifact();
    // Sent in Ask Anything mode so that the result also withdraws the request waiting in the
    // answer window.
    f.send(DictationEvent::terminal(DictationResult::noContent(DictationNoContentReason::tooShort)), a,
           DictationMode::askAnything);
    EXPECT_EQ(f.app.status, PipelineStatus::idle);
    EXPECT_EQ(f.app.description, QStringLiteral("未识别到有效语音"));
    // The error line holds the name of the reason, while the description has the readable text.
    EXPECT_EQ(f.app.error, QStringLiteral("tooShort"));
    EXPECT_EQ(f.hud.shown.back().first, DictationHUDState::emptyResult());
    EXPECT_EQ(f.surface->calls, QStringList{QStringLiteral("cancel")});

    // Each terminal event releases the status, so the next result in this test can come from a new
    // run and still be shown.
    f.send(DictationEvent::terminal(DictationResult::cancelled()), ForegroundProjectionFixture::artifact());
    EXPECT_EQ(f.app.description, QStringLiteral("已取消"));
    EXPECT_EQ(f.app.error, QStringLiteral("tooShort")); // left unchanged
    EXPECT_EQ(f.hud.shown.back().first, DictationHUDState::cancelled());

    // A failure whose text names a disconnected recorder shows the device notice on the HUD.
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::asr, QStringLiteral("recorder disconnected"),
                                                            true)),
           ForegroundProjectionFixture::artifact());
    EXPECT_EQ(f.app.status, PipelineStatus::error);
    EXPECT_EQ(f.app.description, QStringLiteral("转录失败（语音识别）"));
    // The notice changes only the HUD text. The error line keeps the original message.
    EXPECT_EQ(f.app.error, QStringLiteral("recorder disconnected"));
    EXPECT_EQ(f.hud.shown.back().first, DictationHUDState::error(QStringLiteral("AI Dravik蓝牙已断开")));

    // HUD text by what was kept.
    DictationRecovery rec{QStringLiteral("/r.wav"), DictationMode::dictate, QUuid::createUuid(), std::nullopt, std::nullopt};
    // With a recovery record the HUD says the recording was saved. The same failure without one,
    // sent next, has to say that it was not.
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::asr, QStringLiteral("e"), true, rec)),
           ForegroundProjectionFixture::artifact());
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("转录失败 — 录音已保存"));
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::asr, QStringLiteral("e"), true)),
           ForegroundProjectionFixture::artifact());
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("转录失败 — 录音未保存，请检查权限或磁盘后重试"));
    // Without a model nothing was transcribed: the capsule names the model.
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::model, QStringLiteral("e"), true, rec)),
           ForegroundProjectionFixture::artifact());
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("语音识别模型不可用 — 录音已保存"));
    // The speech model gap is still at its default here, so the model counts as unusable but not
    // as missing, and no download is offered.
    EXPECT_EQ(f.hud.shown.back().first.action, DictationHUDState::Action::none);
    // The model is not there at all: the capsule says so, and offers its download when one can start.
    const struct {
        bool downloadable;
        bool kept;
        const char *text;
        DictationHUDState::Action action;
    } missing[] = {
        {true, true, "语音识别模型未下载 — 录音已保存", DictationHUDState::Action::downloadSpeechModel},
        {true, false, "语音识别模型未下载 — 录音未保存", DictationHUDState::Action::downloadSpeechModel},
        {false, true, "语音识别模型未下载 — 录音已保存", DictationHUDState::Action::none}, // e.g. too little disk space
    };
    for (const auto &c : missing) {
        // The first flag says that the model is missing, the second that a download can start.
        // Only the second decides the action, and the kept recording changes only the end of the
        // text.
        f.speechModel = {true, c.downloadable};
        f.send(DictationEvent::terminal(c.kept ? DictationResult::failed(DictationStage::model, QStringLiteral("e"), true, rec)
                                               : DictationResult::failed(DictationStage::model, QStringLiteral("e"), true)),
               ForegroundProjectionFixture::artifact());
        EXPECT_EQ(f.hud.shown.back().first, DictationHUDState::error(QString::fromUtf8(c.text), c.action)) << c.text;
    }
    f.speechModel = {};

    // After the transcript, the failed step and its cause are named, not the transcription.
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::skill, QStringLiteral("未配置 Claude API Key，请在“设置 → AI 模型”中添加"),
                                                            true, rec)),
           ForegroundProjectionFixture::artifact(), DictationMode::askAnything);
    EXPECT_EQ(f.app.description, QStringLiteral("Ask Anything 失败"));
    EXPECT_EQ(f.hud.shown.back().first.text,
              QStringLiteral("Ask Anything 失败：未配置 Claude API Key，请在“设置 → AI 模型”中添加 — 录音已保存"));
    // The same stage as before in another mode: the mode names the failed step. Without a recovery
    // record the text ends after the cause.
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::skill, QStringLiteral("服务商未回应"), true)),
           ForegroundProjectionFixture::artifact(), DictationMode::translate);
    EXPECT_EQ(f.app.description, QStringLiteral("翻译失败"));
    EXPECT_EQ(f.app.error, QStringLiteral("服务商未回应"));
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("翻译失败：服务商未回应"));
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::agent, QStringLiteral("agent gone"), true)),
           ForegroundProjectionFixture::artifact(), DictationMode::dictate);
    EXPECT_EQ(f.app.description, QStringLiteral("处理失败（Agent）"));
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("Agent失败：agent gone"));
    // A delivery failure is named by its stage even in translate mode, unlike the skill failure
    // above, which took the name of the mode.
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::delivery, QStringLiteral("未能投递"), true, rec)),
           ForegroundProjectionFixture::artifact(), DictationMode::translate);
    EXPECT_EQ(f.app.description, QStringLiteral("处理失败（交付）"));
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("交付失败：未能投递 — 录音已保存"));

    // Ask Anything failures reach the answer window.
    f.surface->calls.clear();
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::agent, QStringLiteral("agent gone"), true)),
           ForegroundProjectionFixture::artifact(), DictationMode::askAnything);
    // The text came through the failure formatter, with "none" because no recording was kept. The
    // closing 1 marks an agent failure.
    EXPECT_EQ(f.surface->calls, QStringList{QStringLiteral("failure:formatted(agent gone,none):1")});
    // Now a recovery row is on file and the failure is a transcription one. The window gets the
    // original error and, on a second line, a note that the file reference is kept but the audio
    // cannot be verified. The closing 0 marks it as no agent failure.
    f.rows.existing = RecoveryRecording{};
    f.surface->calls.clear();
    f.send(DictationEvent::terminal(DictationResult::failed(DictationStage::asr, QStringLiteral("bad"), true)),
           ForegroundProjectionFixture::artifact(), DictationMode::askAnything);
    EXPECT_EQ(f.surface->calls,
              QStringList{QStringLiteral("failure:bad\n转录失败 — 原始文件引用已保留，音频无法验证，请检查或导出文件:0")});
}

TEST(ForegroundDictationProjection, OnlyTheProcessingOwnerChangesTheStatus)
{
    ForegroundProjectionFixture f;
    const auto a = ForegroundProjectionFixture::artifact(QStringLiteral("/a.wav"));
    const auto b = ForegroundProjectionFixture::artifact(QStringLiteral("/b.wav"));
    // Being queued does not give b the status. The next line lets a claim it with its first event.
    f.projection->ownerQueued(b.sourceEventID);
    f.send(DictationEvent::archived(std::nullopt), a);
    // Counting writes also catches a write that would set the same value again, which comparing
    // the texts would miss.
    const int writes = f.app.writes;
    f.send(DictationEvent::transcribed(QStringLiteral("x")), b);
    EXPECT_EQ(f.app.writes, writes); // ignored completely
    EXPECT_TRUE(f.projection->queuedOwnerIDs().contains(b.sourceEventID));

    // An ignored result only ends the processing ownership.
    f.send(DictationEvent::terminal(DictationResult::ignored(DictationIgnoredReason::busy)), a);
    EXPECT_EQ(f.app.writes, writes);
    EXPECT_FALSE(f.projection->processingOwnerID());
    // The event that was ignored before now claims the free status and takes b out of the queue.
    f.send(DictationEvent::transcribed(QStringLiteral("x")), b);
    EXPECT_EQ(f.app.description, QStringLiteral("正在整理转写..."));
    EXPECT_FALSE(f.projection->queuedOwnerIDs().contains(b.sourceEventID));
}

// A headless run may show progress but never becomes the owner. Otherwise its hidden end could
// leave the status blocked for the next run.
TEST(ForegroundDictationProjection, AHeadlessRunLeavesStatusOwnershipFree)
{
    ForegroundProjectionFixture f;
    const auto headless = ForegroundProjectionFixture::artifact(QStringLiteral("/self-check.wav"));
    f.send(DictationEvent::archived(std::nullopt), headless, DictationMode::dictate, DictationRequest::Origin::headless(),
           DictationRequest::Execution::headless);
    EXPECT_EQ(f.app.status, PipelineStatus::transcribing); // its progress is shown
    // Taken after the progress event, so the check below covers only what the terminal event adds.
    const auto hudCount = f.hud.shown.size();
    f.send(DictationEvent::terminal(DictationResult::completed(ForegroundProjectionFixture::completed(DictationDeliveryOutcome::confirmedDelivery))),
           headless, DictationMode::dictate, DictationRequest::Origin::headless(), DictationRequest::Execution::headless);
    EXPECT_EQ(f.app.status, PipelineStatus::transcribing); // its end is not
    EXPECT_EQ(f.hud.shown.size(), hudCount);
    EXPECT_TRUE(f.app.recents.isEmpty());
    EXPECT_FALSE(f.projection->processingOwnerID());

    const auto next = ForegroundProjectionFixture::artifact(QStringLiteral("/next.wav"));
    // This run can claim the status at once, although the headless text was still on display.
    f.send(DictationEvent::transcribed(QStringLiteral("x")), next);
    EXPECT_EQ(f.app.description, QStringLiteral("正在整理转写..."));
}

TEST(ForegroundDictationProjection, ACaptureOnScreenParksStatusAndKeepsTheHUD)
{
    ForegroundProjectionFixture f;
    const auto a = ForegroundProjectionFixture::artifact();
    // The number identifies one capture. Ending it takes the same number, so a late call for
    // another capture cannot clear the screen of this one.
    f.projection->captureStarted(7);
    f.projection->setCaptureVisualActive(true);
    f.app.error = QStringLiteral("old");
    f.send(DictationEvent::transcribed(QStringLiteral("x")), a);
    EXPECT_EQ(f.app.status, PipelineStatus::idle); // parked
    f.send(DictationEvent::terminal(DictationResult::completed(ForegroundProjectionFixture::completed(DictationDeliveryOutcome::confirmedDelivery))), a);
    EXPECT_EQ(f.app.status, PipelineStatus::idle);
    // Only the visual part waits for the capture. The last result and the recent texts are data
    // and must not be lost when the parked visual is dropped.
    EXPECT_EQ(f.app.lastProcessed, QStringLiteral("已交付")); // written at once
    EXPECT_EQ(f.app.recents.size(), 1);
    EXPECT_TRUE(f.hud.shown.empty()); // no success HUD over the capture

    EXPECT_FALSE(f.projection->captureEnded(8)); // another generation changes nothing
    // The run has ended: the parked visual is dropped, not shown.
    EXPECT_FALSE(f.projection->captureEnded(7));
    EXPECT_EQ(f.app.status, PipelineStatus::idle);
    EXPECT_FALSE(f.projection->hasSuppressedVisual());
}

TEST(ForegroundDictationProjection, ParkedVisualOfAProcessingRunAppearsWhenTheCaptureEnds)
{
    ForegroundProjectionFixture f;
    const auto a = ForegroundProjectionFixture::artifact();
    // The run owns the status before the capture starts, so its first text stays on display while
    // later events are parked.
    f.send(DictationEvent::archived(std::nullopt), a);
    f.projection->captureStarted(3);
    f.send(DictationEvent::transcribed(QStringLiteral("x")), a);
    // Parked changes are merged and not replaced: the text of the transcribed event and the later
    // progress of 0.7 both have to appear at the end.
    f.send(DictationEvent::progress(0.7), a);
    EXPECT_EQ(f.app.description, QStringLiteral("正在准备录音..."));

    // True reports that a parked visual was put on screen. The same call further down finds
    // nothing left and returns false.
    EXPECT_TRUE(f.projection->captureEnded(3));
    EXPECT_EQ(f.app.status, PipelineStatus::saving);
    EXPECT_EQ(f.app.description, QStringLiteral("正在整理转写..."));
    EXPECT_DOUBLE_EQ(f.app.prog, 0.7);
    // The second value is true because the run is still processing and can be cancelled.
    EXPECT_EQ(f.hud.shown.back(), std::make_pair(DictationHUDState::transcribing(), true));
    EXPECT_FALSE(f.projection->captureEnded(3));

    // setCaptureVisualActive(false) when already false changes nothing.
    const int writes = f.app.writes;
    f.projection->setCaptureVisualActive(false);
    EXPECT_EQ(f.app.writes, writes);
}

TEST(ForegroundDictationProjection, PendingStartsAndAbandonedCaptures)
{
    ForegroundProjectionFixture f;
    const QUuid request = QUuid::createUuid();
    // A pending start and a running capture are tracked separately, the first by request ID and
    // the second by generation number.
    f.projection->capturePending(request);
    f.projection->captureStarted(1);
    f.projection->capturePendingEnded(QUuid::createUuid()); // another request: nothing
    EXPECT_EQ(f.projection->pendingStartRequestID(), request);
    // Ends only the pending start. If this also ended the capture, a run could draw over a
    // recording that is still going on.
    f.projection->capturePendingEnded(request);
    EXPECT_FALSE(f.projection->pendingStartRequestID());
    EXPECT_TRUE(f.projection->captureVisualActive()); // the generation is still on screen

    const QUuid round = QUuid::createUuid();
    f.projection->ownerQueued(round);
    f.app.error = QStringLiteral("x");
    // With no run processing, the abandoned capture may write the cancelled state itself. It also
    // clears the error line, which a cancelled result leaves alone, and removes the round from the
    // queue.
    EXPECT_TRUE(f.projection->captureAbandoned(1, round));
    EXPECT_EQ(f.app.status, PipelineStatus::idle);
    EXPECT_EQ(f.app.description, QStringLiteral("已取消"));
    EXPECT_EQ(f.app.error, std::nullopt);
    EXPECT_EQ(f.hud.shown.back(), std::make_pair(DictationHUDState::cancelled(), false));
    EXPECT_TRUE(f.projection->queuedOwnerIDs().isEmpty());

    const auto a = ForegroundProjectionFixture::artifact();
    // Gives the status to a run before the second capture, which is what makes abandoning that one
    // behave differently.
    f.send(DictationEvent::archived(std::nullopt), a);
    f.projection->captureStarted(2);
    // False because the cancelled state must not cover a run that is still working. The HUD goes
    // back to showing that run.
    EXPECT_FALSE(f.projection->captureAbandoned(2, QUuid::createUuid()));
    EXPECT_EQ(f.hud.shown.back(), std::make_pair(DictationHUDState::transcribing(), true));
}

TEST(ForegroundDictationProjection, AQueuedRoundSuppressesTheSuccessHUDAndTheIdleReset)
{
    ForegroundProjectionFixture f;
    const auto a = ForegroundProjectionFixture::artifact();
    // Stands for a round that waits behind a. Its presence alone holds back the success HUD and
    // the return to idle.
    f.projection->ownerQueued(QUuid::createUuid());
    f.send(DictationEvent::terminal(DictationResult::completed(ForegroundProjectionFixture::completed(DictationDeliveryOutcome::confirmedDelivery))), a);
    // The status line still reports the finished run, as only the HUD and the later reset are held
    // back.
    EXPECT_EQ(f.app.status, PipelineStatus::complete);
    EXPECT_TRUE(f.hud.shown.empty());
    test::waitPastTimersOf(kForegroundIdleResetMs); // a reset scheduled by the terminal has run
    EXPECT_EQ(f.app.status, PipelineStatus::complete);
}

TEST(ForegroundDictationProjection, ARetrySettlesItsRecoveryRowsUnlessTheCheckpointRemains)
{
    // Marks a run as a repeat for a kept recording. Each block below has its own fixture, so
    // removals do not add up between them.
    const auto retry = DictationRequest::Origin::retry(std::nullopt);
    {
        ForegroundProjectionFixture f;
        const auto a = ForegroundProjectionFixture::artifact();
        f.send(DictationEvent::terminal(DictationResult::completed(ForegroundProjectionFixture::completed(DictationDeliveryOutcome::confirmedDelivery))),
               a, DictationMode::dictate, retry);
        ASSERT_EQ(f.rows.removed.size(), 1u);
        // The row is found by the event ID of the recording, so a retry must carry the same ID as
        // the run that left it.
        EXPECT_EQ(f.rows.removed[0].second, a.sourceEventID);
    }
    {
        ForegroundProjectionFixture f; // only unconfirmed: rows untouched
        f.send(DictationEvent::terminal(DictationResult::completed(ForegroundProjectionFixture::completed(DictationDeliveryOutcome::unconfirmedDelivery))),
               ForegroundProjectionFixture::artifact(), DictationMode::dictate, retry);
        EXPECT_TRUE(f.rows.removed.empty());
    }
    {
        ForegroundProjectionFixture f; // the folder still holds the undelivered-text checkpoint: rows kept, urgency updated
        f.marker = true;
        const auto a = ForegroundProjectionFixture::artifact();
        // Path and event ID both match the retried recording, so this is the row whose urgency has
        // to change.
        RecoveryRecording row;
        row.url = a.url;
        row.sourceEventID = a.sourceEventID;
        f.app.rows = {row};
        auto c = ForegroundProjectionFixture::completed(DictationDeliveryOutcome::confirmedDelivery);
        // The fake row starts without this value, so finding it there later proves that the row
        // was updated and not merely left in place.
        c.recoveryDisposition = RecoveryDisposition::background;
        f.send(DictationEvent::terminal(DictationResult::completed(c)), a, DictationMode::dictate, retry);
        EXPECT_TRUE(f.rows.removed.empty());
        ASSERT_EQ(f.app.rows.size(), 1);
        EXPECT_EQ(f.app.rows[0].recoveryDisposition, RecoveryDisposition::background);
    }
    {
        ForegroundProjectionFixture f; // a run on a file from the recovery folder counts as a retry
        const auto a = ForegroundProjectionFixture::artifact(QStringLiteral("/data/Recovery/rec.wav"));
        // The origin is the default one, so only the folder in the path makes this a retry. A
        // presented answer settles the rows just as a confirmed paste does.
        f.send(DictationEvent::terminal(DictationResult::completed(ForegroundProjectionFixture::completed(DictationDeliveryOutcome::presented))), a,
               DictationMode::askAnything);
        EXPECT_EQ(f.rows.removed.size(), 1u);
        EXPECT_EQ(f.surface->calls, QStringList{QStringLiteral("success:你好世界:1")});
    }
}

TEST(ForegroundDictationProjection, RecoveryListOperations)
{
    ForegroundProjectionFixture f;
    const QString dir = test::makeTempDir();
    const QString file = dir + QStringLiteral("/kept.wav");
    // Lists the same file under another spelling, with "/./" in the path. Only a comparison of
    // cleaned paths can find it and lift the dismissal.
    f.defaults->set(QStringLiteral("com.brintovale.dismissedRecoveryPaths"),
                    QStringList{dir + QStringLiteral("/./kept.wav"), QStringLiteral("/z/other.wav")});
    f.projection->projectBusyPreservedRecovery(file, QStringLiteral("ask"), std::nullopt);
    // Leaves the folder and enters it again by name, which leads to the same file. The second call
    // must therefore not add a second row.
    f.projection->projectBusyPreservedRecovery(dir + QStringLiteral("/../") + QFileInfo(dir).fileName() + "/kept.wav",
                                               QStringLiteral("ask"), std::nullopt);
    ASSERT_EQ(f.app.rows.size(), 1);
    EXPECT_EQ(f.app.rows[0].mode, QStringLiteral("ask"));
    // Keeping the recording again makes the earlier dismissal void, while the unrelated path has
    // to survive.
    EXPECT_EQ(f.defaults->optStringArray(QStringLiteral("com.brintovale.dismissedRecoveryPaths")),
              QStringList{QStringLiteral("/z/other.wav")});

    // A preservation failure shows only for the visual owner, or for no named run.
    const auto a = ForegroundProjectionFixture::artifact();
    f.send(DictationEvent::archived(std::nullopt), a);
    // Carries the ID of some other run, so the status of a has to remain.
    f.projection->projectBusyPreservationFailure(QStringLiteral("disk"), QUuid::createUuid());
    EXPECT_EQ(f.app.status, PipelineStatus::transcribing);
    // Without an ID the failure belongs to no particular run and is shown even though a is still
    // processing.
    f.projection->projectBusyPreservationFailure(QStringLiteral("disk"), std::nullopt);
    EXPECT_EQ(f.app.description, QStringLiteral("录音保全失败"));

    DictationRecovery rec{file, DictationMode::askAnything, QUuid::createUuid(), std::nullopt, std::nullopt};
    // One call has to reach the recovery list, the status line, the HUD and, as the recording was
    // meant for Ask Anything, the answer window.
    f.projection->projectRetainedCaptureFailure(rec, QStringLiteral("无法验证"));
    EXPECT_EQ(f.rows.projected.size(), 1u);
    EXPECT_EQ(f.app.description, QStringLiteral("音频无法验证"));
    EXPECT_EQ(f.hud.shown.back(), std::make_pair(DictationHUDState::error(QStringLiteral("无法验证")), false));
    EXPECT_EQ(f.surface->calls.back(), QStringLiteral("failure:无法验证:0"));
}

namespace {
// Keeps pending requests in a map and the order of the displayed one in a single number, which is
// all the surface needs to decide whether a failure may appear.
class FakeAnswerWindow : public AnswerWindowLedger {
public:
    std::map<QUuid, PendingRequest> pending;
    std::optional<int> displayed;
    QStringList shown;
    void showSuccessfulResult(const QString &, const QUuid &, bool) override {}
    void cancelPendingRequest(const std::optional<QUuid> &id) override
    {
        // An empty ID means all pending requests, not none.
        if (id) pending.erase(*id); else pending.clear();
    }
    // Looks up and removes in one step, so a request can be taken only once, whatever the caller
    // then does with it.
    std::optional<PendingRequest> takePendingRequest(const QUuid &id) override
    {
        auto it = pending.find(id);
        if (it == pending.end()) return std::nullopt;
        auto e = it->second;
        pending.erase(it);
        return e;
    }
    std::optional<int> displayedRequestOrder() const override { return displayed; }
    void setDisplayedRequest(const QUuid &, int order) override { displayed = order; }
    void showResult(const QString &text, bool, const std::optional<QString> &, bool) override { shown << text; }
};
} // namespace

TEST(WindowResultSurface, FailuresShowOnlyForPendingRequestsNotOlderThanTheDisplayedOne)
{
    auto window = std::make_shared<FakeAnswerWindow>();
    WindowResultSurface surface(window);
    const QUuid older = QUuid::createUuid(), newer = QUuid::createUuid();
    // The second value is the order of the request: a higher number was asked later.
    window->pending[older] = {true, 1};
    window->pending[newer] = {true, 2};

    // An ID that is not pending, such as that of a cancelled request, must not bring up the
    // window.
    surface.askShowFailure(QStringLiteral("not pending"), QUuid::createUuid(), false);
    EXPECT_TRUE(window->shown.isEmpty());
    surface.askShowFailure(QStringLiteral("newer"), newer, false);
    EXPECT_EQ(window->shown, QStringList{QStringLiteral("newer")});
    // Showing the failure also records its order. The next call is measured against this 2.
    EXPECT_EQ(window->displayed, 2);
    // Order 1 is below the displayed 2, so the late failure must not replace the newer text.
    surface.askShowFailure(QStringLiteral("older"), older, false);
    EXPECT_EQ(window->shown.size(), 1);
    EXPECT_FALSE(window->pending.count(older)); // forgotten all the same
}
