#include "Models/InterfacePreferences.h"
#include "Platform/Core/NotificationCenter.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/Bindings/RecordingHUDServiceBindings.h"
#include "Views/HUD/RecordingHUDIslandHost.h"
#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDViewState.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "Views/HUD/RecordingLevelBars.h"
#include "Views/HUD/RecordingNotchHUDHost.h"
#include "Views/HUD/RecordingPixelScan.h"
#include "tests/Support/TestSupport.h"

#include <algorithm>
#include <QAccessible>
#include <QFontMetricsF>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QWindow>
#include <QQuickView>
#include <functional>
#include <QMouseEvent>
#include <gtest/gtest.h>

using namespace brintovale;
namespace Rules = brintovale::RecordingHUDWindowRules;

namespace {

struct FakeIsland : RecordingHUDIslandHost {
    RecordingHUDModel *model = nullptr;
    bool visible = false;
    bool allowsMouse = false;
    void showRecordingHUD(RecordingHUDModel *m, RecordingHUDViewState *, bool allows) override
    {
        model = m;
        visible = true;
        allowsMouse = allows;
    }
    void hideRecordingHUD() override { visible = false; }
    QRect frame;
    QRect recordingHUDFrame() const override { return visible ? frame : QRect(); }
};

// A HUD window over two fake screens, a movable pointer and a settable position.
struct Fixture {
    HUDPosition position = HUDPosition::bottom;
    DictationMode mode = DictationMode::dictate;
    QPointF pointer{640, 400};
    std::vector<HUDScreen> screens{{QStringLiteral("A"), QRectF(0, 0, 1280, 800), 0},
                                   {QStringLiteral("B"), QRectF(1280, 0, 1280, 800), 0}};
    FakeIsland island;
    int stops = 0;
    std::unique_ptr<RecordingHUDWindow> window;

    explicit Fixture(bool panelLater = false)
    {
        RecordingHUDEnvironment env;
        env.preparePanelLater = panelLater;
        env.hudPosition = [this] { return position; };
        env.appLanguage = [] { return QStringLiteral("zh"); };
        env.currentMode = [this] { return mode; };
        env.stopRecording = [this] { ++stops; };
        env.screens = [this] { return screens; };
        env.pointer = [this] { return pointer; };
        env.mainScreen = [] { return std::optional<QString>(QStringLiteral("A")); };
        env.island = &island;
        env.pointerPollMs = 0;
        window = std::make_unique<RecordingHUDWindow>(env);
    }
    QQuickView *panel() const { return window->surface()->panel(); }
    bool panelShown() const { return window->surface()->isVisible(); }
    void movePointer(QPointF p)
    {
        pointer = p;
        window->pointerMoved();
    }
};

} // namespace

// A panel left for later is built by the first show, on the screen pinned at the key
// press, as one built at once would be; preparing it ahead builds it once, hidden.
TEST(RecordingHUDWindow, aPanelLeftForLaterIsBuiltByTheFirstShowWhereTheBuiltOneWouldShow)
{
    Fixture built;
    Fixture later(true);
    EXPECT_EQ(later.panel(), nullptr);
    for (Fixture *f : {&built, &later}) {
        f->pointer = QPointF(1900, 300);
        f->window->pinTargetScreenToCurrentMouse();
        f->pointer = QPointF(100, 100);
        f->window->show(HUDState::recording());
    }
    ASSERT_NE(later.panel(), nullptr);
    EXPECT_TRUE(later.panelShown());
    EXPECT_EQ(later.window->panelFrame(), built.window->panelFrame());
    EXPECT_EQ(later.panel()->geometry(), built.panel()->geometry());
    EXPECT_GE(later.window->panelFrame().x(), 1280);
    EXPECT_NE(later.window->surface()->rootItem(), nullptr);

    Fixture ahead(true);
    ahead.window->preparePanel();
    ASSERT_NE(ahead.panel(), nullptr);
    EXPECT_FALSE(ahead.panelShown());
    QQuickView *first = ahead.panel();
    ahead.window->preparePanel();
    EXPECT_EQ(ahead.panel(), first);
}

TEST(RecordingHUDWindow, outcomesHideThemselvesAndANewShowWins)
{
    Fixture f;
    f.window->show(HUDState::success(QStringLiteral("已粘贴"), 3));
    EXPECT_TRUE(f.panelShown());
    EXPECT_TRUE(f.window->model()->isWindowVisible());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::waitUntil([&] { return !f.panelShown(); }, 4000));
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_FALSE(f.window->model()->isWindowVisible());

    // A show inside the delay cancels the pending hide; an error stays.
    f.window->show(HUDState::cancelled());
    f.window->show(HUDState::error(QStringLiteral("出错了")));
    test::waitUntil([] { return false; }, 1700);
    EXPECT_TRUE(f.panelShown());
    EXPECT_EQ(f.window->model()->state(), HUDState::error(QStringLiteral("出错了")));
}

TEST(RecordingHUDWindow, processingRefusesUnforcedHidesAndSideHidesWaitForTheSlide)
{
    Fixture f;
    f.window->processingSessionActive = true;
    f.window->show(HUDState::recording());
    f.window->hide(false);
    EXPECT_TRUE(f.panelShown());
    f.window->hide(true);
    EXPECT_FALSE(f.panelShown());

    f.position = HUDPosition::left;
    f.window->processingSessionActive = false;
    f.window->show(HUDState::recording());
    EXPECT_EQ(f.window->panelFrame().topLeft(), QPoint(-2, 265));
    f.window->hide(false);
    EXPECT_TRUE(f.panelShown()); // still sliding out
    test::waitUntil([] { return false; }, 100);
    f.window->show(HUDState::recording()); // a show within the 0.22 s keeps it
    test::waitUntil([] { return false; }, 300);
    EXPECT_TRUE(f.panelShown());
    f.window->hide(false);
    EXPECT_TRUE(test::waitUntil([&] { return !f.panelShown(); }, 1000));
}

TEST(RecordingHUDWindow, presentationWritesTheModel)
{
    Fixture f;
    int retries = 0, cancels = 0;
    f.window->onRetry = [&] { ++retries; };
    f.window->onCancel = [&] { ++cancels; };
    f.window->appNamePreview = QStringLiteral("Editor");
    f.window->updateCountdown(7);
    f.window->show(HUDState::transcribing());
    RecordingHUDModel *m = f.window->model();
    EXPECT_FALSE(m->countdownSeconds()); // every presentation clears the countdown
    EXPECT_FALSE(m->onRetry());          // retry only with an error
    EXPECT_TRUE(m->onCancel());
    EXPECT_EQ(m->appNamePreview(), QStringLiteral("Editor"));
    f.window->show(HUDState::error(QStringLiteral("AI Dravik 蓝牙已断开，已接收音频会保留")));
    EXPECT_EQ(m->state(), HUDState::error(QStringLiteral("AI Dravik蓝牙已断开")));
    ASSERT_TRUE(m->onRetry());
    m->runRetry();
    EXPECT_EQ(retries, 1);

    struct Case { double elapsed, limit, storedElapsed, storedLimit; };
    for (const Case &c : {Case{700, 600, 600, 600}, Case{-3, 600, 0, 600}, Case{5, 0, 0, 1}}) {
        f.window->updateRecordingProgress(c.elapsed, c.limit);
        EXPECT_EQ(m->recordingElapsedSeconds(), c.storedElapsed);
        EXPECT_EQ(m->recordingDurationLimitSeconds(), c.storedLimit);
    }
    f.window->updateCountdown(4);
    f.window->resetRecordingProgress();
    EXPECT_EQ(m->recordingElapsedSeconds(), 0);
    EXPECT_EQ(m->recordingDurationLimitSeconds(), 600);
    EXPECT_FALSE(m->countdownSeconds());

    int ownerCancels = 0;
    f.window->setOwnerCancelAction([&] { ++ownerCancels; });
    m->runOwnerCancel();
    m->runCancel();
    EXPECT_EQ(ownerCancels, 2);
}

TEST(RecordingHUDWindow, passiveNoticesNeverReplaceADictationError)
{
    Fixture f;
    f.window->processingSessionActive = true;
    EXPECT_FALSE(f.window->showErrorIfIdle(QStringLiteral("设备已连接失败")));
    f.window->processingSessionActive = false;
    f.window->onRetry = [] {};
    f.window->show(HUDState::error(QStringLiteral("转录失败")));
    EXPECT_FALSE(f.window->showErrorIfIdle(QStringLiteral("notice")));
    EXPECT_FALSE(f.window->showConnectionSuccessIfIdle(QStringLiteral("已连接")));
    f.window->hide(true);
    EXPECT_TRUE(f.window->showErrorIfIdle(QStringLiteral("notice")));
    EXPECT_FALSE(f.window->model()->onRetry());
    EXPECT_TRUE(f.window->showConnectionSuccessIfIdle(QStringLiteral("已连接")));
    EXPECT_EQ(f.window->model()->state(), HUDState::success(QStringLiteral("已连接"), 0));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::waitUntil([&] { return !f.panelShown(); }, 4000));
    EXPECT_GE(clock.elapsed(), 1900);
}

// A dictation that failed for want of the speech model offers its download on the
// error's control, labelled for it; the next error of another cause gets no such control.
TEST(RecordingHUDWindow, aMissingModelsErrorOffersItsDownloadAndOnlyThatError)
{
    Fixture f;
    RecordingHUDServiceBindings bindings(*f.window);
    int downloads = 0;
    bindings.downloadSpeechModel = [&] { ++downloads; };
    RecordingHUDModel *m = f.window->model();
    RecordingHUDViewState *view = f.window->viewState();
    ASSERT_TRUE(view);
    bindings.present(DictationHUDState::error(QStringLiteral("语音识别模型未下载 — 录音已保存"),
                                              DictationHUDState::Action::downloadSpeechModel),
                     false);
    ASSERT_TRUE(m->onRetry());
    EXPECT_EQ(view->retryText(), QStringLiteral("下载模型"));
    EXPECT_EQ(view->retrySymbol(), QStringLiteral("arrow.down.to.line"));
    view->retryTapped();
    EXPECT_EQ(downloads, 1);

    bindings.present(DictationHUDState::error(QStringLiteral("转录失败 — 录音已保存")), false);
    EXPECT_FALSE(m->onRetry());
    EXPECT_EQ(view->retryText(), QStringLiteral("重试"));
    EXPECT_EQ(view->retrySymbol(), QStringLiteral("arrow.clockwise"));

    // Nor does an error of the keys or the recorder that follows it.
    const auto offer = [&] {
        bindings.present(DictationHUDState::error(QStringLiteral("语音识别模型未下载 — 录音已保存"),
                                                  DictationHUDState::Action::downloadSpeechModel),
                         false);
        ASSERT_TRUE(m->onRetry());
    };
    offer();
    bindings.shortcutPresenter()(ShortcutManager::HUDState::error, QStringLiteral("快捷键不可用"));
    EXPECT_FALSE(m->onRetry());
    offer();
    bindings.recorderPort().present(RecordingHUDPort::State::error, QStringLiteral("麦克风不可用"));
    EXPECT_FALSE(m->onRetry());
    EXPECT_EQ(downloads, 1);
}

// A kept recording's retry, bound before its run's error shows: that error's control
// reads "重试" and runs it, even right after a download was offered; a missing model's
// error offers the download in its place.
TEST(RecordingHUDWindow, aKeptRecordingsRetryIsTheErrorsControlUnlessTheModelIsMissing)
{
    Fixture f;
    RecordingHUDServiceBindings bindings(*f.window);
    int downloads = 0, retries = 0;
    bindings.downloadSpeechModel = [&] { ++downloads; };
    RecordingHUDViewState *view = f.window->viewState();
    ASSERT_TRUE(view);
    const auto missingModel = DictationHUDState::error(QStringLiteral("语音识别模型未下载 — 录音已保存"),
                                                       DictationHUDState::Action::downloadSpeechModel);
    bindings.present(missingModel, false);

    bindings.bindRecoveryRetry([&] { ++retries; });
    bindings.present(DictationHUDState::error(QStringLiteral("转录失败 — 录音已保存")), false);
    ASSERT_TRUE(f.window->model()->onRetry());
    EXPECT_EQ(view->retryText(), QStringLiteral("重试"));
    view->retryTapped();
    EXPECT_EQ(retries, 1);

    bindings.bindRecoveryRetry([&] { ++retries; });
    bindings.present(missingModel, false);
    EXPECT_EQ(view->retryText(), QStringLiteral("下载模型"));
    view->retryTapped();
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(retries, 1);
}

TEST(RecordingHUDWindow, clickThroughFollowsStatePointerAndHover)
{
    Fixture f;
    f.window->show(HUDState::recording());
    EXPECT_TRUE(f.window->isPointerMonitoring());
    const QPoint origin = f.window->panelFrame().topLeft(); // (380, 508)
    FloatingSurface *s = f.window->surface();
    f.movePointer(origin + QPointF(260, 230));
    EXPECT_FALSE(s->isClickThrough());
    f.movePointer(origin + QPointF(20, 20));
    EXPECT_TRUE(s->isClickThrough());
    f.window->setHovered(QStringLiteral("capsule"), true);
    EXPECT_FALSE(s->isClickThrough());
    f.window->setHovered(QStringLiteral("tooltip"), true);
    f.window->setHovered(QStringLiteral("capsule"), false); // moving between controls
    EXPECT_FALSE(s->isClickThrough());
    f.window->setHovered(QStringLiteral("tooltip"), false);
    EXPECT_FALSE(s->isClickThrough()); // for 0.15 s after the last one
    EXPECT_TRUE(test::waitUntil([&] { return s->isClickThrough(); }, 1000));

    f.window->show(HUDState::success(QStringLiteral("已粘贴"), 1));
    EXPECT_FALSE(f.window->isPointerMonitoring());
    f.movePointer(origin + QPointF(260, 230));
    EXPECT_TRUE(s->isClickThrough());

    f.window->show(HUDState::transcribing());
    EXPECT_FALSE(f.window->isInteractive());
    f.window->onCancel = [] {};
    f.window->show(HUDState::transcribing());
    EXPECT_TRUE(f.window->isInteractive());
}

TEST(RecordingHUDWindow, screenChoicePinAndFollow)
{
    Fixture f;
    f.pointer = {1500, 300}; // on B
    f.window->pinTargetScreenToCurrentMouse();
    f.pointer = {100, 300}; // moved to A before the HUD shows
    f.window->show(HUDState::recording());
    EXPECT_EQ(f.window->currentTargetScreen(), QStringLiteral("B"));
    EXPECT_EQ(f.window->panelFrame().topLeft(), QPoint(1280 + 380, 508));
    f.movePointer({200, 300}); // interactive: the HUD follows the pointer
    EXPECT_EQ(f.window->currentTargetScreen(), QStringLiteral("A"));
    EXPECT_EQ(f.window->panelFrame().topLeft(), QPoint(380, 508));
}

// The window covers only what the panel draws, and the content stays where the panel's
// layout puts it on the screen: at every step of a growing animation the window already
// holds the shell, and once the shell rests the window is fitted to it.
TEST(RecordingHUDWindow, theWindowCoversWhatThePanelDrawsWhereThePanelPutsIt)
{
    Fixture f;
    f.window->show(HUDState::recording());
    QQuickItem *capsule = f.panel()->contentItem()->findChild<QQuickItem *>(QStringLiteral("capsule"));
    ASSERT_NE(capsule, nullptr);
    // The capsule in panel coordinates, from where it is in the window.
    const auto capsuleOnPanel = [&] {
        return QRectF(capsule->mapToScene(QPointF()) + QPointF(f.window->windowFrame().topLeft()), capsule->size());
    };
    // The animations end, the window shrinks to the shell at rest and takes that geometry.
    const auto settled = [&] {
        test::waitUntil([] { return false; }, 450 + 2 * Rules::windowFrameSettleMs);
        const QRect onScreen = f.window->windowFrame().translated(f.window->panelFrame().topLeft());
        return test::waitUntil([&] { return f.panel()->geometry() == onScreen; }, 2000);
    };
    ASSERT_TRUE(settled());
    const QRectF rest = capsuleOnPanel();
    EXPECT_EQ(rest, QRectF(260 - rest.width() / 2, 270 - 58 - rest.height(), rest.width(), rest.height()));
    const QRect frame = f.window->windowFrame();
    EXPECT_LT(frame.width() * frame.height(), 520 * 270 / 10);
    EXPECT_TRUE(QRectF(frame).contains(rest.adjusted(-4.5, -2.5, 4.5, 6.5))) << "the shadow is cut";

    f.window->show(HUDState::error(QStringLiteral("转录失败：模型未加载，请在设置中下载语音模型后重试")));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 700) {
        EXPECT_TRUE(QRectF(f.window->windowFrame()).contains(capsuleOnPanel())) << clock.elapsed() << " ms in";
        test::waitUntil([] { return false; }, 5);
    }
    ASSERT_TRUE(settled());
    const QRectF error = capsuleOnPanel();
    EXPECT_GT(error.width(), rest.width());
    EXPECT_TRUE(QRectF(f.window->windowFrame()).contains(error));
    EXPECT_LT(f.window->windowFrame().width(), error.width() + 20);

    // The side island, at the screen's edge.
    f.position = HUDPosition::left;
    f.window->show(HUDState::recording());
    ASSERT_TRUE(settled());
    EXPECT_EQ(f.window->windowFrame().left(), 0);
    // The island and the room its controls' hover labels take beside it.
    EXPECT_LT(f.window->windowFrame().width(), Rules::panelWidth / 2);
}

TEST(RecordingHUDWindow, topFormGoesToTheIslandAndAPositionChangeMovesIt)
{
    Fixture f;
    f.position = HUDPosition::top;
    f.window->show(HUDState::recording());
    EXPECT_FALSE(f.panelShown());
    EXPECT_TRUE(f.island.visible);
    EXPECT_TRUE(f.island.allowsMouse);
    EXPECT_EQ(f.island.model, f.window->model());

    f.position = HUDPosition::bottom;
    NotificationCenter::shared().post(QStringLiteral("HUDPositionChanged"));
    test::drainEvents();
    EXPECT_FALSE(f.island.visible);
    EXPECT_TRUE(f.panelShown());
    EXPECT_EQ(f.window->model()->position(), HUDPosition::bottom);
    f.window->show(HUDState::success(QStringLiteral("x"), 0));
    f.position = HUDPosition::top;
    f.window->show(HUDState::success(QStringLiteral("x"), 0));
    EXPECT_FALSE(f.island.allowsMouse);
}

TEST(RecordingHUDViewState, capsuleSizingHoverRevealAndLanguageChoice)
{
    Fixture f;
    RecordingHUDViewState *v = f.window->viewState();
    f.window->show(HUDState::recording());
    EXPECT_EQ(v->capsuleContentSize(), QSizeF(100, 28));
    f.window->updateCountdown(9);
    EXPECT_EQ(v->capsuleContentSize().height(), 28);
    EXPECT_LE(v->capsuleContentSize().width(), 160);
    EXPECT_TRUE(v->animatesResize());
    f.window->show(HUDState::success(QStringLiteral("已粘贴"), 0)); // into a finished state: no animation
    EXPECT_FALSE(v->animatesResize());
    EXPECT_EQ(v->successText(), QStringLiteral("已粘贴"));

    // Side island: resting on the loader expands it at once and reveals the cancel after 0.26 s.
    f.position = HUDPosition::right;
    f.window->onCancel = [] {};
    f.window->show(HUDState::transcribing());
    EXPECT_EQ(v->capsuleContentSize(), QSizeF(28, 56));
    v->sideLoadingHover(true);
    EXPECT_EQ(v->presentedSize(), QSizeF(36, 82));
    EXPECT_EQ(v->sideLoadingExpansionOffsetY(), -13);
    EXPECT_FALSE(v->isLoadingCancelRevealed());
    EXPECT_TRUE(test::waitUntil([&] { return v->isLoadingCancelRevealed(); }, 1000));
    f.window->show(HUDState::thinking()); // a state change collapses at once
    EXPECT_FALSE(v->isLoadingCancelRevealed());
    EXPECT_EQ(v->presentedSize(), QSizeF(28, 56));
    v->sideLoadingHover(true);
    v->sideLoadingHover(false);
    EXPECT_TRUE(test::waitUntil([&] { return !v->isLoadingIslandExpanded(); }, 1000));
    EXPECT_FALSE(v->isLoadingCancelRevealed());

    // Language choice: the run's override, the checkmark follows, a new target drops it.
    QString override;
    RecordingHUDViewState::Actions actions;
    actions.setOverrideTargetLanguage = [&](const QString &code) { override = code; };
    RecordingHUDModel model(HUDPosition::bottom);
    RecordingHUDViewState local(&model, {}, actions, false);
    model.setMode(DictationMode::translate);
    EXPECT_EQ(local.selectedLanguage(), QStringLiteral("en"));
    local.setShowLanguagePicker(true);
    local.chooseLanguage(QStringLiteral("ja"));
    EXPECT_EQ(override, QStringLiteral("ja"));
    EXPECT_FALSE(local.showLanguagePicker());
    EXPECT_EQ(local.selectedLanguage(), QStringLiteral("ja"));
    EXPECT_EQ(local.modeTooltipLabel(), QStringLiteral("日本語"));
    model.setTargetLanguage(QStringLiteral("zh"));
    EXPECT_EQ(local.selectedLanguage(), QStringLiteral("zh"));
}

// The translation picker's rows exist only while it is open: their language names
// would load fonts into a session that shows none of them otherwise.
TEST(RecordingHUDWindow, theLanguagePickerMakesItsRowsOnlyWhileItIsOpen)
{
    Fixture f;
    f.mode = DictationMode::translate;
    f.window->show(HUDState::recording());
    test::drainEvents();
    QQuickItem *root = f.window->surface()->rootItem();
    ASSERT_TRUE(root);
    const auto rows = [root] {
        QStringList names;
        QList<QQuickItem *> stack{root};
        while (!stack.isEmpty()) {
            QQuickItem *item = stack.takeLast();
            if (item->objectName().startsWith(QLatin1String("language_")))
                names << item->objectName();
            stack.append(item->childItems());
        }
        names.sort();
        return names;
    };
    const auto drawnHeight = [root] { return root->property("drawnRect").toRectF().height(); };
    EXPECT_TRUE(rows().isEmpty());
    const qreal closed = drawnHeight();
    RecordingHUDViewState *v = f.window->viewState();
    v->setShowLanguagePicker(true);
    test::drainEvents();
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("language_en"), QStringLiteral("language_ja"),
                                   QStringLiteral("language_zh")}));
    EXPECT_GT(drawnHeight(), closed + 3 * 20) << "the panel's drawn area left the open picker's rows out";
    v->chooseLanguage(QStringLiteral("ja"));
    test::drainEvents();
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_EQ(drawnHeight(), closed);
}

// The panel's texts are laid out only while it is on screen: the panel prepared hidden
// at start, or hidden after a dictation, holding them would keep their fonts (a CJK
// face, several MB) loaded for the whole session.
TEST(RecordingHUDWindow, theHiddenPanelHoldsNoText)
{
    Fixture f;
    f.mode = DictationMode::translate;
    QQuickItem *root = f.window->surface()->rootItem();
    ASSERT_TRUE(root);
    const auto texts = [root] {
        QStringList out;
        QList<QQuickItem *> stack{root};
        while (!stack.isEmpty()) {
            QQuickItem *item = stack.takeLast();
            if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty())
                out << item->property("text").toString();
            stack.append(item->childItems());
        }
        return out;
    };
    EXPECT_TRUE(texts().isEmpty()) << texts().join(u'|').toStdString();
    const struct {
        HUDState state;
        QString shown;
    } cases[] = {
        {HUDState::error(QStringLiteral("出错了")), QStringLiteral("出错了")},
        {HUDState::recording(), QStringLiteral("翻译为：")},
        {HUDState::cancelled(), f.window->viewState()->property("cancelledText").toString()},
    };
    for (const auto &c : cases) {
        f.window->show(c.state);
        test::drainEvents();
        EXPECT_TRUE(texts().contains(c.shown)) << c.state.description().toStdString() << ": " << texts().join(u'|').toStdString();
        f.window->hide(true);
        EXPECT_TRUE(texts().isEmpty()) << c.state.description().toStdString() << ": " << texts().join(u'|').toStdString();
    }
}

// Until the run has delivered, a click on the processing capsule stays on it even
// before its cancel is bound; the outcome afterwards lets clicks through again.
TEST(RecordingHUDWindow, aLiveRunsProcessingCapsuleHoldsItsClicksBeforeItsCancelIsBound)
{
    Fixture f;
    f.window->processingSessionActive = true;
    f.window->show(HUDState::transcribing());
    EXPECT_FALSE(f.window->isInteractive());
    f.movePointer(f.window->panelFrame().topLeft() + QPointF(260, 230));
    EXPECT_FALSE(f.window->surface()->isClickThrough());
    f.window->processingSessionActive = false;
    f.window->show(HUDState::success(QStringLiteral("已粘贴"), 1));
    f.movePointer(f.window->panelFrame().topLeft() + QPointF(260, 230));
    EXPECT_TRUE(f.window->surface()->isClickThrough());

    // The top form, in the island, by the same rules: held through processing, and
    // for the outcome only while one of our own windows lies beneath the island.
    f.position = HUDPosition::top;
    f.island.frame = QRect(420, 0, 440, 280);
    f.window->processingSessionActive = true;
    f.window->show(HUDState::transcribing());
    EXPECT_TRUE(f.island.allowsMouse);
    f.window->processingSessionActive = false;
    f.window->show(HUDState::success(QStringLiteral("已粘贴"), 1));
    EXPECT_FALSE(f.island.allowsMouse);
    QWindow own;
    own.setGeometry(0, 0, 900, 600);
    own.show();
    f.window->show(HUDState::success(QStringLiteral("已粘贴"), 1));
    EXPECT_TRUE(f.island.allowsMouse);
}

TEST(RecordingHUDWindow, aCancelOwnerArrivingAfterTheStateMakesItsControlsTakeClicks)
{
    Fixture f;
    f.window->show(HUDState::transcribing());
    EXPECT_FALSE(f.window->isPointerMonitoring());
    // The run that owns the HUD binds its cancel once the state is already on screen.
    int cancels = 0;
    f.window->setOwnerCancelAction([&] { ++cancels; });
    EXPECT_TRUE(f.window->isInteractive());
    EXPECT_TRUE(f.window->isPointerMonitoring());
    f.movePointer(f.window->panelFrame().topLeft() + QPointF(260, 230));
    EXPECT_FALSE(f.window->surface()->isClickThrough());
    // The state shown again with a note (a provider that is not answering): the
    // pointer resting on the capsule keeps its clicks.
    f.window->show(HUDState::transcribing(QStringLiteral("服务商未回应，仍在等待…")));
    EXPECT_TRUE(f.window->isPointerMonitoring());
    EXPECT_FALSE(f.window->surface()->isClickThrough());
    // The owner goes: the panel lets every click through again.
    f.window->setOwnerCancelAction({});
    EXPECT_FALSE(f.window->isPointerMonitoring());
    EXPECT_TRUE(f.window->surface()->isClickThrough());

    f.position = HUDPosition::top;
    f.window->show(HUDState::thinking());
    EXPECT_FALSE(f.island.allowsMouse);
    f.window->setOwnerCancelAction([&] { ++cancels; });
    EXPECT_TRUE(f.island.allowsMouse);
    EXPECT_EQ(cancels, 0);
}

TEST(RecordingLevelBars, scrollsTheLevelsInAndLaysTheBarsOutAroundTheCentre)
{
    RecordingHUDModel model(HUDPosition::bottom);
    double level = 0;
    RecordingHUDViewState::Actions actions;
    actions.audioLevel = [&] { return float(level); };
    RecordingHUDViewState view(&model, {}, actions, false);
    RecordingLevelBars bars;
    bars.setView(&view);
    bars.setBarCount(4);
    for (double l : {0.5, 0.05, 0.25}) { // 0.05 is below the 0.08 threshold
        level = l;
        bars.tick();
    }
    EXPECT_EQ(bars.samples(), (std::vector<double>{0, 0.5, 0, 0.25}));
    {
        // Silence scrolls the last levels out, then draws nothing more.
        RecordingLevelBars quiet;
        quiet.setView(&view);
        quiet.setBarCount(2);
        level = 0.5;
        EXPECT_TRUE(quiet.tick());
        level = 0;
        EXPECT_TRUE(quiet.tick());
        EXPECT_TRUE(quiet.tick());
        EXPECT_EQ(quiet.samples(), (std::vector<double>{0, 0}));
        EXPECT_FALSE(quiet.tick());
        level = 0.05; // below the threshold
        EXPECT_FALSE(quiet.tick());
        level = 0.3;
        EXPECT_TRUE(quiet.tick());
    }
    // Horizontal: 2 wide, 2 apart, centred in 80 x 16; the length grows with the root.
    EXPECT_EQ(bars.barRect(0, QSizeF(80, 16)), QRectF(33, 7.25, 2, 1.5));
    EXPECT_EQ(bars.barRect(3, QSizeF(80, 16)), QRectF(45, 8 - (1.5 + 10.5 * 0.5) / 2, 2, 1.5 + 10.5 * 0.5));
    bars.setVertical(true);
    bars.setGain(16.5);
    EXPECT_EQ(bars.barRect(1, QSizeF(20, 24)).height(), 1.5);
    EXPECT_NEAR(bars.barRect(1, QSizeF(20, 24)).width(), 1.5 + 16.5 * std::sqrt(0.5), 1e-9);
    // The timer runs only while asked to.
    bars.setRunning(true);
    level = 0.75;
    EXPECT_TRUE(test::waitUntil([&] { return bars.samples().back() == 0.75; }, 2000));
    bars.setRunning(false);
}

// The processing loader's dots: where they lie, how bright the band makes them (also
// where it wraps from the last column to the first), and what a window shows of them.
TEST(RecordingPixelScan, sweepsABandOfBrightnessAcrossTheDots)
{
    struct Case {
        int column;
        double offset;
        double opacity;
    };
    for (const Case &c : {Case{0, 0.0, 0.77}, Case{19, 0.0, 0.77}, Case{0, 0.5, 0.12}, Case{19, 0.9, 0.12 + 0.65 * 0.5},
                          Case{0, 0.9, 0.12 + 0.65 * 0.5}, Case{10, 0.5 + 0.5 / 19, 0.77}})
        EXPECT_NEAR(RecordingPixelScan::columnOpacity(c.column, c.offset), c.opacity, 1e-9) << c.column << " " << c.offset;
    EXPECT_EQ(RecordingPixelScan::dotRect(0, 0, QSizeF(100, 28)), QRectF(11, 7, 2, 2));
    EXPECT_EQ(RecordingPixelScan::dotRect(19, 3, QSizeF(100, 28)), QRectF(87, 19, 2, 2));

    RecordingPixelScan scan;
    scan.setScanOffset(0.99);
    scan.advance();
    EXPECT_NEAR(scan.scanOffset(), 0.005, 1e-9);
    scan.setRunning(true);
    EXPECT_TRUE(test::waitUntil([&] { return scan.scanOffset() > 0.04; }, 2000));
    scan.setRunning(false);
    const double paused = scan.scanOffset();
    test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(scan.scanOffset(), paused);

    QQuickView view;
    view.setColor(Qt::black);
    view.resize(100, 28);
    auto *drawn = new RecordingPixelScan(view.contentItem());
    drawn->setSize(QSizeF(100, 28));
    drawn->setScanOffset(0.3);
    view.show();
    const QImage image = view.grabWindow();
    ASSERT_EQ(image.size(), QSize(100, 28) * image.devicePixelRatio());
    for (int column : {0, 5, 6, 19}) {
        const int expected = int(std::lround(255 * RecordingPixelScan::columnOpacity(column, 0.3)));
        const QRectF dot = RecordingPixelScan::dotRect(column, 2, QSizeF(100, 28));
        EXPECT_NEAR(qRed(image.pixel(int(dot.x()) + 1, int(dot.y()) + 1)), expected, 2) << column;
        EXPECT_EQ(qRed(image.pixel(int(dot.x()) + 2, int(dot.y()) + 1)), 0) << column; // the gap after it
    }
}

// The HUD's own buttons answer a screen reader's press as they answer a click, also
// before the pointer has revealed them, and are heard by what they do.
TEST(RecordingHUDWindow, controlsTakeTheAccessiblePressAction)
{
    const auto press = [](QQuickItem *item) {
        QAccessibleInterface *a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        ASSERT_TRUE(a && a->actionInterface()) << (item ? qPrintable(item->objectName()) : "no item");
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        test::drainEvents();
    };
    const auto name = [](QQuickItem *item) {
        QAccessibleInterface *a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return a ? a->text(QAccessible::Name) : QString();
    };
    for (const HUDPosition position : {HUDPosition::bottom, HUDPosition::right}) {
        Fixture f;
        f.position = position;
        f.window->show(HUDState::recording());
        test::drainEvents();
        QQuickItem *finish = f.panel()->contentItem()->findChild<QQuickItem *>(
            position == HUDPosition::bottom ? QStringLiteral("finishRecordingButton") : QStringLiteral("sideFinishRecordingButton"));
        EXPECT_EQ(name(finish), QStringLiteral("结束录音"));
        press(finish);
        EXPECT_EQ(f.stops, 1) << int(position);
    }
    Fixture f;
    f.window->show(HUDState::error(QStringLiteral("转录失败")));
    test::drainEvents();
    QQuickItem *close = f.panel()->contentItem()->findChild<QQuickItem *>(QStringLiteral("dismissButton"));
    EXPECT_EQ(name(close), QStringLiteral("关闭"));
    press(close);
    EXPECT_TRUE(test::waitUntil([&] { return !f.panelShown(); }, 3000));
}

// A control resting nearly transparent leaves the frame rather than be drawn, to no
// visible effect, every frame; revealed, it is drawn again. (At opacity 0 the scene
// graph skips an item itself; below 1 % it still draws it.)
TEST(RecordingHUDWindow, nothingInvisibleIsDrawnAndRevealedControlsAre)
{
    const auto invisiblyDrawn = [](QQuickItem *root) {
        QStringList out;
        std::function<void(QQuickItem *, double)> walk = [&](QQuickItem *item, double opacity) {
            if (!item->isVisible())
                return;
            opacity *= item->opacity();
            if (item->flags().testFlag(QQuickItem::ItemHasContents) && opacity > 0 && opacity < 0.01)
                out << QString::fromLatin1(item->metaObject()->className());
            for (QQuickItem *child : item->childItems())
                walk(child, opacity);
        };
        walk(root, 1);
        return out;
    };
    const auto drawnInside = [](QQuickItem *item) {
        int count = 0;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *i) {
            if (!i->isVisible())
                return;
            if (i->flags().testFlag(QQuickItem::ItemHasContents))
                ++count;
            for (QQuickItem *child : i->childItems())
                walk(child);
        };
        walk(item);
        return count;
    };
    for (const HUDPosition position : {HUDPosition::bottom, HUDPosition::right}) {
        Fixture f;
        f.position = position;
        f.window->onCancel = [] {};
        for (const HUDState &state : {HUDState::recording(), HUDState::transcribing()}) {
            f.window->show(state);
            test::drainEvents();
            const QStringList drawn = invisiblyDrawn(f.panel()->contentItem());
            EXPECT_TRUE(drawn.isEmpty()) << int(position) << " " << qPrintable(state.description()) << ": "
                                         << qPrintable(drawn.join(QStringLiteral(", ")));
        }
    }
    Fixture f;
    f.window->show(HUDState::recording());
    test::drainEvents();
    QQuickItem *finish = f.panel()->contentItem()->findChild<QQuickItem *>(QStringLiteral("finishRecordingButton"));
    ASSERT_TRUE(finish);
    EXPECT_EQ(drawnInside(finish), 0);
    f.window->viewState()->zoneHover(true);
    // Its fade starts from all but transparent: at rest again once it has run.
    EXPECT_TRUE(test::waitUntil(
        [&] { return drawnInside(finish) > 0 && invisiblyDrawn(f.panel()->contentItem()).isEmpty(); }, 1000));
}

// In English the outcome captions stay inside their capsule whole (the password
// field's notice with its count among them), the icon beside them too; and an
// error's words reach a screen reader at the bottom and at a side.
TEST(RecordingHUDWindow, englishCaptionsFitTheirCapsuleAndErrorWordsAreReadAloud)
{
    Fixture f;
    RecordingHUDPresentation::InputSources english;
    english.appLanguage = QStringLiteral("en");
    f.window = nullptr;
    RecordingHUDEnvironment env;
    env.hudPosition = [&f] { return f.position; };
    env.appLanguage = [] { return QStringLiteral("en"); };
    env.presentationSources = [english] { return english; };
    env.screens = [&f] { return f.screens; };
    env.pointer = [&f] { return f.pointer; };
    env.island = &f.island;
    env.pointerPollMs = 0;
    env.reduceMotion = true;
    f.window = std::make_unique<RecordingHUDWindow>(env);
    // The refusals name their reason first, and the whole of it shows.
    for (const auto &[label, count] : std::vector<std::pair<QString, int>>{
             {QStringLiteral("密码输入框不接受听写，已复制到剪贴板"), 38},
             {QStringLiteral("已粘贴"), 12},
             {QStringLiteral("终端正在等待密码，未粘贴，已复制到剪贴板"), 1234},
             {QStringLiteral("看不到终端正在等待的输入，未粘贴，已复制到剪贴板"), 1234},
             {QStringLiteral("键盘被其他程序独占（如 xterm 安全键盘），未粘贴，已复制到剪贴板"), 1234},
             {QStringLiteral("窗口已切换，未粘贴，已复制到剪贴板"), 1234},
             {QStringLiteral("已粘贴，未确认"), 1234}}) {
        f.window->show(HUDState::success(label, count));
        test::drainEvents();
        QQuickItem *caption = f.panel()->contentItem()->findChild<QQuickItem *>(QStringLiteral("successCaption"));
        QQuickItem *capsule = f.panel()->contentItem()->findChild<QQuickItem *>(QStringLiteral("capsule"));
        ASSERT_TRUE(caption && capsule);
        EXPECT_FALSE(caption->property("truncated").toBool()) << qPrintable(caption->property("text").toString());
        EXPECT_TRUE(caption->property("text").toString().endsWith(QStringLiteral(" chars")))
            << qPrintable(caption->property("text").toString());
        const QString shown = caption->property("text").toString();
        EXPECT_FALSE(std::any_of(shown.begin(), shown.end(), [](QChar c) { return c.unicode() >= 0x3000; }))
            << qPrintable(shown);
        // The row (icon and caption) inside the capsule.
        const QRectF row = caption->parentItem()->mapRectToItem(capsule, caption->parentItem()->boundingRect());
        EXPECT_GE(row.left(), 0) << qPrintable(label);
        EXPECT_LE(row.right(), capsule->width()) << qPrintable(label);
    }

    const QString message = QStringLiteral("Transcription failed: the speech model is not loaded");
    for (const HUDPosition position : {HUDPosition::bottom, HUDPosition::right}) {
        f.position = position;
        f.window->show(HUDState::error(message));
        test::drainEvents();
        bool read = false;
        for (QQuickItem *item : f.panel()->contentItem()->findChildren<QQuickItem *>()) {
            QAccessibleInterface *a = item->isVisible() ? QAccessible::queryAccessibleInterface(item) : nullptr;
            read = read || (a && a->role() == QAccessible::StaticText && a->text(QAccessible::Name) == message);
        }
        EXPECT_TRUE(read) << int(position);
        f.window->hide(true);
    }
}

// An endless animation makes the window draw every frame, seen or not: while
// recording or transcribing, none runs on an item that is not on screen.
TEST(RecordingHUDWindow, noEndlessAnimationRunsForAnItemOffScreen)
{
    const auto hiddenSpinners = [](QQuickItem *root) {
        QStringList out;
        for (QObject *o : root->findChildren<QObject *>()) {
            if (!o->inherits("QQuickAbstractAnimation") || !o->property("running").toBool()
                || o->property("loops").toInt() != -1)
                continue;
            auto *target = qobject_cast<QQuickItem *>(o->property("target").value<QObject *>());
            if (!target)
                target = qobject_cast<QQuickItem *>(o->parent());
            if (target && !target->isVisible())
                out << QString::fromLatin1(target->metaObject()->className());
        }
        return out;
    };
    for (const HUDPosition position : {HUDPosition::bottom, HUDPosition::left}) {
        Fixture f;
        f.position = position;
        f.window->onCancel = [] {};
        for (const HUDState &state : {HUDState::recording(), HUDState::transcribing(), HUDState::thinking()}) {
            f.window->show(state);
            test::drainEvents();
            const QStringList spinning = hiddenSpinners(f.panel()->contentItem());
            EXPECT_TRUE(spinning.isEmpty()) << int(position) << " " << qPrintable(state.description()) << ": "
                                            << qPrintable(spinning.join(QStringLiteral(", ")));
        }
    }
}

// A caption that names why a step failed keeps its cause wherever the HUD stands and in
// either language: the capsule gives up the caption's end, never its middle; the side
// island and the top form, which hold no words, show them beside or under themselves.
TEST(RecordingHUDWindow, aFailedStepsCauseSurvivesAtEveryPositionAndInEitherLanguage)
{
    const struct {
        const char *language;
        QString caption, cause;
    } languages[] = {
        {"zh", QStringLiteral("翻译失败（回答无法读取），已粘贴原文"), QStringLiteral("回答无法读取")},
        {"en", QStringLiteral("Translation failed (unreadable answer); the original was pasted"),
         QStringLiteral("unreadable answer")},
    };
    for (const auto &l : languages) {
        Fixture f;
        f.window = nullptr;
        RecordingNotchHUDHost notch([&f] { return f.screens; }, [&f] { return f.pointer; });
        RecordingHUDPresentation::InputSources sources;
        sources.appLanguage = QString::fromLatin1(l.language);
        RecordingHUDEnvironment env;
        env.hudPosition = [&f] { return f.position; };
        env.appLanguage = [&l] { return QString::fromLatin1(l.language); };
        env.presentationSources = [sources] { return sources; };
        env.screens = [&f] { return f.screens; };
        env.pointer = [&f] { return f.pointer; };
        env.island = &notch;
        env.pointerPollMs = 0;
        env.reduceMotion = true;
        f.window = std::make_unique<RecordingHUDWindow>(env);
        const std::pair<HUDPosition, const char *> positions[] = {
            {HUDPosition::bottom, "bottom"}, {HUDPosition::top, "top"}, {HUDPosition::left, "left"}, {HUDPosition::right, "right"}};
        for (const auto &[position, where] : positions) {
            SCOPED_TRACE(std::string(l.language) + " at the " + where);
            f.position = position;
            NotificationCenter::shared().post(QStringLiteral("HUDPositionChanged"));
            f.window->show(HUDState::success(l.caption, 0, HUDState::Tone::fellBack));
            test::drainEvents();
            QQuickView *panel = position == HUDPosition::top ? notch.surface()->panel() : f.panel();
            ASSERT_TRUE(panel);
            // What each shown text draws: its text, or the part that an elision leaves.
            QStringList drawn;
            for (QQuickItem *item : panel->contentItem()->findChildren<QQuickItem *>()) {
                const QString text = item->property("text").toString();
                if (!item->isVisible() || !item->inherits("QQuickText") || !text.contains(l.cause))
                    continue;
                const auto elide = Qt::TextElideMode(item->property("elide").toInt());
                drawn << (item->property("truncated").toBool()
                              ? QFontMetricsF(item->property("font").value<QFont>()).elidedText(text, elide, item->width())
                              : text);
            }
            EXPECT_FALSE(drawn.isEmpty()) << "no shown text names the cause";
            for (const QString &text : drawn)
                EXPECT_TRUE(text.contains(l.cause)) << qPrintable(text);
            f.window->hide(true);
            test::drainEvents();
        }
    }
}

// The top form's left wing holds the recording's mode name and its level bars whole in
// either language: an English name is longer than the Chinese one, and the wing
// widens for it rather than cutting the name's start and the bars' end.
TEST(RecordingHUDWindow, theTopFormShowsTheModesNameAndLevelsWhole)
{
    for (const char *language : {"zh", "en"}) {
        for (const DictationMode mode : {DictationMode::translate, DictationMode::askAnything}) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(int(mode)));
            Fixture f;
            f.window = nullptr;
            f.position = HUDPosition::top;
            f.mode = mode;
            RecordingNotchHUDHost notch([&f] { return f.screens; }, [&f] { return f.pointer; });
            RecordingHUDPresentation::InputSources sources;
            sources.appLanguage = QString::fromLatin1(language);
            RecordingHUDEnvironment env;
            env.hudPosition = [&f] { return f.position; };
            env.currentMode = [&f] { return f.mode; };
            env.appLanguage = [language] { return QString::fromLatin1(language); };
            env.presentationSources = [sources] { return sources; };
            env.screens = [&f] { return f.screens; };
            env.pointer = [&f] { return f.pointer; };
            env.island = &notch;
            env.pointerPollMs = 0;
            env.reduceMotion = true;
            f.window = std::make_unique<RecordingHUDWindow>(env);
            f.window->show(HUDState::recording());
            test::drainEvents();
            QQuickView *panel = notch.surface()->panel();
            ASSERT_TRUE(panel);
            const QString name = f.window->viewState()->notchModeLabel();
            ASSERT_FALSE(name.isEmpty());
            // What a clipping wing cuts of the shown name and the bars beside it.
            const auto cut = [&] {
                QStringList out;
                for (QQuickItem *item : panel->contentItem()->findChildren<QQuickItem *>()) {
                    const bool label = item->inherits("QQuickText") && item->property("text").toString() == name;
                    const bool bars = QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String("WaveformView"));
                    if (!item->isVisible() || !(label || bars))
                        continue;
                    const QRectF drawn = item->mapRectToScene(item->boundingRect());
                    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem())
                        if (up->clip() && !up->mapRectToScene(up->boundingRect()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(drawn))
                            out << (label ? name : QStringLiteral("level bars"));
                }
                return out;
            };
            EXPECT_TRUE(test::waitUntil([&] { return cut().isEmpty(); }, 3000)) << qPrintable(cut().join(", "));
            f.window->hide(true);
            test::drainEvents();
        }
    }
}

// A side button's hover label is part of the panel's shape and window, so it is drawn
// whole (not cut to the island) with or without a compositing manager.
TEST(RecordingHUDWindow, aSideButtonsHoverLabelIsDrawnWhole)
{
    for (const HUDPosition position : {HUDPosition::left, HUDPosition::right}) {
        SCOPED_TRACE(int(position));
        Fixture f;
        f.position = position;
        f.window->show(HUDState::recording());
        QQuickItem *button = f.panel()->contentItem()->findChild<QQuickItem *>(QStringLiteral("sideFinishRecordingButton"));
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return button->isVisible() && f.panel()->isExposed(); }, 5000));
        test::waitUntil([] { return false; }, 450 + 2 * Rules::windowFrameSettleMs); // the slide in ends
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QMouseEvent move(QEvent::MouseMove, centre, f.panel()->mapToGlobal(centre), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(f.panel(), &move);
        QQuickItem *label = nullptr;
        ASSERT_TRUE(test::waitUntil([&] {
            for (QQuickItem *child : button->childItems())
                if (child->isVisible() && child->width() > 30 && child->property("radius").toDouble() == 5)
                    label = child;
            return label != nullptr;
        }, 5000)) << "the hover label did not show";
        const QRectF onWindow(label->mapToScene(QPointF()), label->size());
        EXPECT_TRUE(test::waitUntil([&] { return QRectF(QPointF(), f.panel()->size()).contains(onWindow); }, 3000))
            << "label " << onWindow.x() << "," << onWindow.y() << " " << onWindow.width() << "x"
                  << onWindow.height() << " in a window of " << f.panel()->width() << "x" << f.panel()->height();
        // The shape is in panel coordinates: where the label is drawn in the window,
        // moved by the window's place on the panel.
        const QPointF panelAt(f.window->windowFrame().topLeft());
        const auto shaped = [&] {
            for (const QVariant &s : f.panel()->rootObject()->property("shapeRects").toList()) {
                const QVariantList r = s.toList();
                const QRectF rect(r.value(0).toDouble(), r.value(1).toDouble(), r.value(2).toDouble(),
                                  r.value(3).toDouble());
                if (rect.size() == label->size() && (rect.topLeft() - panelAt - onWindow.topLeft()).manhattanLength() < 1)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(test::waitUntil(shaped, 3000)) << "the panel's shape leaves the label out";
    }
}

// Whatever shape the capsule takes after the recording (it narrows or widens for
// processing and for each outcome), the area that holds the panel's clicks still
// covers every place the recording capsule drew its controls on: a second click there
// never reaches the window beneath. A new showing starts afresh.
TEST(RecordingHUDWindow, theHeldAreaOutlastsTheCapsulesShape)
{
    Fixture f;
    f.window->show(HUDState::recording());
    test::drainEvents();
    const auto onPanel = [&](const char *name) {
        QQuickItem *item = f.panel()->contentItem()->findChild<QQuickItem *>(QLatin1String(name));
        return item ? item->mapRectToScene(item->boundingRect()).toAlignedRect().translated(f.window->windowFrame().topLeft())
                    : QRect();
    };
    const QRect finish = onPanel("finishRecordingButton"), cancel = onPanel("cancelRecordingButton");
    ASSERT_FALSE(finish.isEmpty());
    ASSERT_FALSE(cancel.isEmpty());
    const auto held = [&] {
        return f.window->surface()->clickCatchRegionProvider().translated(f.window->windowFrame().topLeft());
    };
    // The control's own square, less its corners beside the rounded ends.
    const auto drawnPart = [](const QRect &control) { return QRegion(control.adjusted(4, 1, -4, -1)); };
    for (const HUDState &state : {HUDState::recording(), HUDState::transcribing(), HUDState::cancelled(),
                                  HUDState::emptyResult(), HUDState::success(QStringLiteral("已粘贴"), 1)}) {
        SCOPED_TRACE(state.description().toStdString());
        f.window->show(state);
        test::drainEvents();
        EXPECT_EQ(held().intersected(drawnPart(finish)), drawnPart(finish));
        EXPECT_EQ(held().intersected(drawnPart(cancel)), drawnPart(cancel));
    }
    f.window->hide(true);
    f.window->show(HUDState::cancelled());
    test::drainEvents();
    EXPECT_NE(held().intersected(drawnPart(finish)), drawnPart(finish)) << "what an earlier showing drew is still held";
}

// A top form let go in the event turn that made it (a round cancelled at once, the
// application quitting) leaves no script step behind that reads it.
TEST(RecordingHUDWindow, aTopFormLetGoInTheTurnThatMadeItLeavesNoStepBehind)
{
    Fixture f;
    f.window = nullptr;
    f.position = HUDPosition::top;
    auto notch = std::make_unique<RecordingNotchHUDHost>([&f] { return f.screens; }, [&f] { return f.pointer; });
    RecordingHUDEnvironment env;
    env.hudPosition = [&f] { return f.position; };
    env.screens = [&f] { return f.screens; };
    env.pointer = [&f] { return f.pointer; };
    env.island = notch.get();
    env.pointerPollMs = 0;
    env.reduceMotion = true;
    f.window = std::make_unique<RecordingHUDWindow>(env);
    f.window->show(HUDState::recording());
    ASSERT_TRUE(notch->surface());
    f.window.reset();
    notch.reset();
    test::drainEvents();
}
