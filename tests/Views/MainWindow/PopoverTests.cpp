/*
 * Drives the menu bar popover through its real QML view, with a harness that feeds it a hand-made
 * application state and records the actions it triggers. Tests change the harness state, then show
 * the popover or call invalidate so that the view model takes the change up, drain events, and
 * read the item tree or the recorded calls. Dismissals go into the same list as actions, so their
 * order can be checked. The last test hosts the same view model in the main window instead of the
 * popover, and others cover placement, live language switching and reference screenshots.
 */
#include <gtest/gtest.h>

#include "Models/AudioPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/MainWindow/MainWindow.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/MainWindow/MenuBarPopover.h"
#include "Views/MainWindow/MenuBarViewModel.h"
#include "tests/Support/ScreenshotCompare.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

#include <QAccessible>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>

using namespace brintovale;

namespace {
// A popover whose actions only record their calls, with the dismissals in between.
struct PopoverHarness {
    Settings &settings = test::installInMemorySettings();
    // The appState source returns a copy of this each time it is asked. An edit here reaches the
    // rows only once the model is refreshed, by invalidate or by showing the popover.
    MenuPresentation::AppStateSnapshot state;
    // Holds actions and dismissals in the order they happened. Tests clear it between steps so
    // that a comparison with the whole list also proves nothing else was called.
    QStringList calls;
    // QML reports binding and type errors as warnings and carries on, so tests end by checking
    // that this list is empty.
    QStringList warnings;
    QString clipboard;
    std::optional<QDateTime> fixedNow; // the clock of the rows' times
    MenuBarPopover *popover = nullptr;
    MenuBarViewModel *vm = nullptr;

    // The callbacks below capture this, so the harness has to stay at the address where it was
    // built. The language is set to Chinese first because the expected texts are written in it.
    PopoverHarness()
    {
        settings.interface->setAppLanguage(QStringLiteral("zh"));
        MenuBarViewModel::Sources s;
        s.appState = [this] { return state; };
        // Without fixedNow the clock runs in real time, which suits tests that check no drawn
        // times; the screenshot test pins it.
        s.now = [this] { return fixedNow.value_or(QDateTime::currentDateTimeUtc()); };
        s.modeLabel = [](const RecoveryRecording &) { return QStringLiteral("语音"); };
        s.timeLabel = [](const RecoveryRecording &, const QDateTime &) { return QStringLiteral("今天 10:00:00"); };
        // One device besides the default: choosing the identifier u1 has to turn the microphone
        // label into USB.
        s.inputDevices = [] { return QList<MenuBarPresentation::InputDevice>{{QStringLiteral("u1"), QStringLiteral("USB")}}; };
        s.defaultInputDeviceName = [] { return QStringLiteral("内置"); };
        s.copyText = [this](const QString &t) { clipboard = t; };
        s.revealFile = [this](const QString &p) { calls << QStringLiteral("reveal:") + p; };
        s.quit = [this] { calls << QStringLiteral("quit"); };
        MenuActions a;
        // The lambda keeps only the pointer to name, so the argument must outlive the stored
        // action; the string literals passed below do.
        auto rec = [this](const char *name) { return [this, name] { calls << QString::fromLatin1(name); }; };
        // Row actions also record which recording they received, for example
        // retryRecording:/h/a.wav, so acting on the wrong row shows up as a different string.
        auto recRow = [this](const char *name) {
            return [this, name](const RecoveryRecording &r) { calls << QString::fromLatin1(name) + QLatin1Char(':') + r.url; };
        };
        a.importFiles = rec("importFiles");
        a.openOutputFolder = rec("openOutputFolder");
        a.openAudioHistoryFolder = rec("openAudioHistoryFolder");
        a.openSettings = rec("openSettings");
        a.cancelProcessing = rec("cancelProcessing");
        a.clearRecentTranscriptions = rec("clearRecentTranscriptions");
        a.openFileTranscription = rec("openFileTranscription");
        a.retryRecording = recRow("retryRecording");
        a.dismissRecoveryRecording = recRow("dismissRecoveryRecording");
        a.viewRetainedText = recRow("viewRetainedText");
        a.copyRetainedText = recRow("copyRetainedText");
        vm = new MenuBarViewModel(std::move(s), std::move(a));
        // Sharing the list with the actions is what lets a test tell "dismiss, then act" from
        // "act, then dismiss".
        QObject::connect(vm, &MenuBarViewModel::dismissRequested, [this] { calls << QStringLiteral("dismiss"); });
        popover = new MenuBarPopover(vm);
        QObject::connect(popover->view()->engine(), &QQmlEngine::warnings, [this](const QList<QQmlError> &errors) {
            for (const QQmlError &e : errors)
                warnings << e.toString();
        });
    }
    // The destructor body runs before the members are destroyed, so a callback that fires while
    // the popover is torn down still finds calls, state and warnings alive.
    ~PopoverHarness() { delete popover; }

    // Walks the visual tree with an explicit stack. A visible match wins at once; a hidden one is
    // remembered and returned only if no visible item has the name. The result is null only when
    // no item in the tree has the name, so callers that need a shown item must check isVisible
    // themselves.
    QQuickItem *find(const QString &name) const
    {
        QList<QQuickItem *> stack{popover->view()->contentItem()};
        QQuickItem *fallback = nullptr;
        while (!stack.isEmpty()) {
            QQuickItem *i = stack.takeLast();
            if (i->objectName() == name) {
                if (i->isVisible())
                    return i;
                fallback = i;
            }
            stack += i->childItems();
        }
        return fallback;
    }
    // Clicks the centre of the item, converted from its own coordinates to those of the scene.
    // ASSERT_TRUE returns from this function only: when the item is missing the failure is
    // recorded and the calling test goes on.
    void click(const QString &name)
    {
        QQuickItem *item = find(name);
        ASSERT_TRUE(item) << name.toStdString();
        QTest::mouseClick(popover->view(), Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        // Lets queued work run, so callers can check the effects of the click on the next line.
        test::drainEvents();
    }
};

// Each call makes a new id, so two entries with equal text still count as different entries.
RecentTranscription recent(const QString &text)
{
    RecentTranscription t;
    t.id = QUuid::createUuid();
    t.text = text;
    t.date = QDateTime::currentDateTimeUtc();
    return t;
}
} // namespace

TEST(MenuBarPopover, ActionRowsCloseFirstAndInPlaceControlsDoNot)
{
    PopoverHarness h;
    // An empty tray rectangle makes the popover use the pointer position instead; other tests pass
    // a tray rectangle and an empty point.
    h.popover->showAt(QRect(), QPoint(400, 10));
    test::drainEvents();
    EXPECT_TRUE(h.vm->heartbeatRunning());
    EXPECT_EQ(h.find(QStringLiteral("badgeText"))->property("text").toString(), QStringLiteral("本地模型已就绪"));
    // The button exists but is hidden, and find returns hidden items as a fallback, which is why
    // its visibility can be read here.
    EXPECT_FALSE(h.find(QStringLiteral("clearRecent"))->isVisible()); // no recent block when empty

    h.click(QStringLiteral("actionImport"));
    // Comparing the whole list proves both the order and that the click triggered one action only.
    EXPECT_EQ(h.calls, (QStringList{QStringLiteral("dismiss"), QStringLiteral("importFiles")}));
    EXPECT_FALSE(h.popover->isVisible());
    EXPECT_FALSE(h.vm->heartbeatRunning()); // closing leaves no timer
    // Starting twice must reuse the timer: a second one would make the count 2. The test stops it
    // by hand because the popover is closed at this point and will not do so.
    h.vm->startHeartbeat();
    h.vm->startHeartbeat();
    EXPECT_EQ(h.vm->findChildren<QTimer *>().size(), 1);
    h.vm->stopHeartbeat();

    // A running foreground job: the cancel button acts in place.
    h.calls.clear();
    // No invalidate follows these edits; the test expects showing the popover again to pick up the
    // new state.
    h.state.currentStatus = PipelineStatus::transcribing;
    h.state.currentTaskDescription = QStringLiteral("转写中");
    h.state.totalSlices = 10;
    h.state.currentCompletedSlices = 3;
    h.popover->showAt(QRect(), QPoint(400, 10));
    test::drainEvents();
    EXPECT_EQ(h.vm->model().value(QStringLiteral("status")).toMap().value(QStringLiteral("sliceLine")).toString(),
              QStringLiteral("切片: 3/10"));
    h.click(QStringLiteral("cancelProcessing"));
    // The list holds no dismiss, which together with the visible popover shows that cancelling
    // acts in place.
    EXPECT_EQ(h.calls, QStringList{QStringLiteral("cancelProcessing")});
    EXPECT_TRUE(h.popover->isVisible());
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

TEST(MenuBarPopover, RecentRowsAreKeptWhenTheMenuChangesAndFollowTheirEntries)
{
    // The menu's model is made anew on every change (a status, the rows' times):
    // remade rows would leave their accessible objects behind in every accessibility
    // client on the desktop, a few for each dictation.
    PopoverHarness h;
    h.state.recentTranscriptions = {recent(QStringLiteral("first")), recent(QStringLiteral("second"))};
    h.popover->showAt(QRect(100, 0, 24, 24), QPoint());
    test::drainEvents();
    // Reads the accessible name rather than a QML property, so the check covers what an
    // accessibility client is told. A missing item or interface gives an empty string, which fails
    // the contains checks.
    const auto name = [&](const QString &objectName) {
        QQuickItem *item = h.find(objectName);
        QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return iface ? iface->text(QAccessible::Name) : QString();
    };
    // QPointer turns null when its item is destroyed. A remade row therefore cannot pass the later
    // comparison by being allocated at the old address.
    const QPointer<QQuickItem> row0 = h.find(QStringLiteral("recentRow0"));
    const QPointer<QQuickItem> row1 = h.find(QStringLiteral("recentRow1"));
    ASSERT_TRUE(row0 && row1);
    // The two entries are dated moments apart, so the test does not assume which is on top. It
    // finds out here and later looks for the edited text in the same row.
    const bool firstOnTop = name(QStringLiteral("recentPrimary0")).contains(QStringLiteral("first"));
    ASSERT_TRUE(firstOnTop || name(QStringLiteral("recentPrimary1")).contains(QStringLiteral("first")));

    h.state.currentStatus = PipelineStatus::transcribing;
    // Only the text changes and the id stays, so this is the same entry with new content. The
    // status changes too, to rebuild more of the model than the rows.
    h.state.recentTranscriptions[0].text = QStringLiteral("edited");
    h.vm->invalidate();
    test::drainEvents();
    EXPECT_EQ(h.find(QStringLiteral("recentRow0")), row0.data());
    EXPECT_EQ(h.find(QStringLiteral("recentRow1")), row1.data());
    EXPECT_TRUE(name(firstOnTop ? QStringLiteral("recentPrimary0") : QStringLiteral("recentPrimary1"))
                    .contains(QStringLiteral("edited")));

    // A shorter list: the row past its end goes, the one left shows its entry.
    h.state.recentTranscriptions = {recent(QStringLiteral("third"))};
    h.vm->invalidate();
    test::drainEvents();
    // Since find also returns hidden items, null here means the row has left the item tree and is
    // not merely hidden.
    EXPECT_EQ(h.find(QStringLiteral("recentRow1")), nullptr);
    EXPECT_TRUE(name(QStringLiteral("recentPrimary0")).contains(QStringLiteral("third")));
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// A kept dictation that asks for attention is marked until a popover shows it; a quiet
// one never is, and one that comes while the popover is open is seen at once.
TEST(MenuBarPopover, AKeptDictationIsMarkedUntilThePopoverShowsIt)
{
    PopoverHarness h;
    // The file name is built from the new id, so no two rows share an id or a path.
    const auto row = [](RecoveryDisposition disposition) {
        RecoveryRecording r;
        r.id = QUuid::createUuid();
        r.url = QStringLiteral("/kept/") + r.id.toString(QUuid::WithoutBraces) + QStringLiteral(".wav");
        r.date = QDateTime::currentDateTimeUtc();
        r.mode = QStringLiteral("dictate");
        r.recoveryDisposition = disposition;
        return r;
    };
    // Counts the change signals. After the background row and the attention row the count is 1, so
    // the quiet row must not have raised a signal of its own.
    int changes = 0;
    QObject::connect(h.vm, &MenuBarViewModel::unseenRecoveryChanged, [&] { ++changes; });
    h.state.recoveryRecordings = {row(RecoveryDisposition::background)};
    h.vm->invalidate();
    EXPECT_FALSE(h.vm->hasUnseenRecovery());
    h.state.recoveryRecordings << row(RecoveryDisposition::attention);
    h.vm->invalidate();
    EXPECT_TRUE(h.vm->hasUnseenRecovery());
    EXPECT_EQ(h.vm->unseenRecoveryText(), QStringLiteral("有待查看的保留听写"));
    EXPECT_EQ(changes, 1);

    h.popover->showAt(QRect(100, 0, 24, 24), QPoint());
    // The running heartbeat serves as the sign that the popover has opened and the model knows it.
    // Checking the mark earlier could read the state from before the opening.
    ASSERT_TRUE(test::waitUntil([&] { return h.vm->heartbeatRunning(); }, 5000));
    EXPECT_FALSE(h.vm->hasUnseenRecovery());
    EXPECT_TRUE(h.vm->unseenRecoveryText().isEmpty());
    // This row arrives while the popover is open. It must count as seen straight away and, as the
    // checks after closing show, must stay seen.
    h.state.recoveryRecordings << row(RecoveryDisposition::attention);
    h.vm->invalidate();
    EXPECT_FALSE(h.vm->hasUnseenRecovery()) << "a row that came while the popover showed it";
    h.popover->close();
    ASSERT_TRUE(test::waitUntil([&] { return !h.vm->heartbeatRunning(); }, 5000));
    // Rebuilds the model from unchanged rows after closing: rows already seen must not be marked
    // again just because the popover is hidden.
    h.vm->invalidate();
    EXPECT_FALSE(h.vm->hasUnseenRecovery()) << "closing unmarks nothing seen";
    // A new row after closing sets the mark again, so having seen earlier rows does not silence
    // later ones.
    h.state.recoveryRecordings << row(RecoveryDisposition::attention);
    h.vm->invalidate();
    EXPECT_TRUE(h.vm->hasUnseenRecovery());
}

TEST(MenuBarPopover, RecentRowsCopyRetryAndClearThroughTheConfirmation)
{
    PopoverHarness h;
    // 70 letters, a space and two characters make 73. The distinct ending means that a copy cut
    // short anywhere would differ from the original.
    const QString full = QString(70, QLatin1Char('x')) + QStringLiteral(" 结尾");
    h.state.recentTranscriptions = {recent(full)};
    RecoveryRecording r;
    r.id = QUuid::createUuid();
    r.url = QStringLiteral("/h/a.wav");
    // Dated an hour before the transcription; the test expects the transcription in row 0 and this
    // recording in row 1.
    r.date = QDateTime::currentDateTimeUtc().addSecs(-3600);
    r.mode = QStringLiteral("dictate");
    r.recoveryDisposition = RecoveryDisposition::attention;
    h.state.recoveryRecordings = {r};
    h.popover->showAt(QRect(100, 0, 24, 24), QPoint());
    test::drainEvents();

    // The transcription row copies the whole text and shows the feedback for 1.2 s.
    h.click(QStringLiteral("recentPrimary0"));
    EXPECT_EQ(h.clipboard, full);
    // Has to be read soon after the click, because the feedback clears itself; the wait below
    // checks that it does.
    EXPECT_FALSE(h.vm->copiedID().isEmpty());
    EXPECT_TRUE(h.popover->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return h.vm->copiedID().isEmpty(); }, 5000));

    // The recovery row with audio closes the popover, then retries.
    h.calls.clear();
    h.click(QStringLiteral("recentPrimary1"));
    EXPECT_EQ(h.calls, (QStringList{QStringLiteral("dismiss"), QStringLiteral("retryRecording:/h/a.wav")}));

    // Clearing asks first; cancelling changes nothing, confirming calls once.
    h.calls.clear();
    // The retry dismissed the popover, so it has to be shown again before its buttons can be
    // clicked.
    h.popover->showAt(QRect(100, 0, 24, 24), QPoint());
    test::drainEvents();
    h.click(QStringLiteral("clearRecent"));
    EXPECT_TRUE(h.vm->confirmClearRecent());
    // The confirmation flag is set at once, but its buttons may appear later, and a click needs an
    // item that is in place. Action 0 cancels and action 1 confirms.
    ASSERT_TRUE(test::waitUntil([&] { QQuickItem *c = h.find(QStringLiteral("confirmationAction0")); return c && c->isVisible(); }));
    h.click(QStringLiteral("confirmationAction0"));
    EXPECT_FALSE(h.vm->confirmClearRecent());
    // The list was cleared before the popover was shown, so empty means that neither asking nor
    // cancelling reached the clear action.
    EXPECT_TRUE(h.calls.isEmpty());
    h.click(QStringLiteral("clearRecent"));
    ASSERT_TRUE(test::waitUntil([&] { QQuickItem *c = h.find(QStringLiteral("confirmationAction1")); return c && c->isVisible(); }));
    h.click(QStringLiteral("confirmationAction1"));
    EXPECT_EQ(h.calls, QStringList{QStringLiteral("clearRecentTranscriptions")});
    EXPECT_TRUE(h.popover->isVisible());

    // Rows never open the file-transcription page; a recovery without retained text can be dismissed.
    h.vm->dismissRow(r.id.toString());
    EXPECT_EQ(h.calls.last(), QStringLiteral("dismissRecoveryRecording:/h/a.wav"));
    EXPECT_FALSE(h.calls.contains(QStringLiteral("openFileTranscription")));

    // The microphone picker writes the one preference the popover owns.
    EXPECT_EQ(h.find(QStringLiteral("microphoneLabel"))->property("text").toString(), QStringLiteral("自动 · 内置"));
    h.vm->chooseMicrophone(QStringLiteral("u1"));
    EXPECT_EQ(h.settings.audio->preferredMicrophoneUID(), QStringLiteral("u1"));
    // The preference is written at once, but the label is read only after events are drained, so
    // the model and its bindings can follow.
    test::drainEvents();
    EXPECT_EQ(h.find(QStringLiteral("microphoneLabel"))->property("text").toString(), QStringLiteral("USB"));
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// A failed translation as the popover shows it: the status names the translation and
// its cause, the kept row says the translation failed, and both follow a live switch
// of the interface language.
TEST(MenuBarPopover, AFailedTranslationIsNamedAsSuchInBothLanguages)
{
    PopoverHarness h;
    h.state.currentStatus = PipelineStatus::error;
    h.state.currentTaskDescription = QStringLiteral("翻译失败");
    h.state.errorMessage = QStringLiteral("服务商没有及时回应，请稍后再试");
    RecoveryRecording r;
    r.id = QUuid::createUuid();
    r.url = QStringLiteral("/h/t.wav");
    r.date = QDateTime::currentDateTimeUtc();
    r.mode = QStringLiteral("translate");
    r.recoveryDisposition = RecoveryDisposition::attention;
    // The reason is a template and {0} stands for the cause: with 未配置 API Key it becomes 翻译失败（未配置
    // API Key）. Both parts have to be translated for the English row to read "Translation failed
    // (no API key)".
    r.reason = QStringLiteral("翻译失败（{0}）");
    r.reasonCause = QStringLiteral("未配置 API Key");
    h.state.recoveryRecordings = {r};
    h.popover->showAt(QRect(100, 0, 24, 24), QPoint());
    test::drainEvents();
    // Collects the text of the visible items. A hidden item is skipped with its whole subtree, so
    // text that is loaded but not on screen cannot satisfy a check.
    const auto shownTexts = [&] {
        QStringList out;
        QList<QQuickItem *> stack{h.popover->view()->contentItem()};
        while (!stack.isEmpty()) {
            QQuickItem *i = stack.takeLast();
            if (!i->isVisible())
                continue;
            if (const QVariant t = i->property("text"); t.isValid() && !t.toString().isEmpty())
                out << t.toString();
            stack += i->childItems();
        }
        return out;
    };
    struct Case {
        const char *language;
        QString status, cause, row, transcription;
    };
    // The popover stays open across both cases, so the English texts can only come from a live
    // update. The last field is the wording for a failed transcription, which must not appear.
    for (const Case &c : {Case{"zh", QStringLiteral("翻译失败"), QStringLiteral("服务商没有及时回应，请稍后再试"),
                               QStringLiteral("翻译失败（未配置 API Key）"), QStringLiteral("转写失败")},
                          Case{"en", QStringLiteral("Translation failed"),
                               QStringLiteral("The provider did not answer in time; try again later"),
                               QStringLiteral("Translation failed (no API key)"), QStringLiteral("Transcription failed")}}) {
        h.settings.interface->setAppLanguage(QString::fromLatin1(c.language));
        test::drainEvents();
        const QStringList texts = shownTexts();
        // On a string list, contains needs one item's text to equal the expected one in full. The
        // negative check below searches the joined text instead, so it also catches the wrong
        // wording inside a longer line.
        EXPECT_TRUE(texts.contains(c.status)) << c.language << ": " << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains(c.cause)) << c.language << ": " << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains(c.row)) << c.language << ": " << texts.join(" | ").toStdString();
        EXPECT_FALSE(texts.join(QLatin1Char('\n')).contains(c.transcription)) << c.language;
    }
    h.settings.interface->setAppLanguage(QStringLiteral("zh"));
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

TEST(MenuBarPopover, PlacedUnderTheTrayOrNearThePointerInsideTheScreen)
{
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(320, 400);
    // Centring the 320 wide popover on the icon gives x = 1812 - 160 = 1652, held to 1920 - 320 =
    // 1600 to stay on the screen; y is 24 + 4 = 28, a gap of 4 below the icon.
    EXPECT_EQ(MenuBarPopover::placement(QRect(1800, 0, 24, 24), {}, size, screen), QPoint(1600, 28));
    // An icon at the bottom puts the popover above it: y = 1056 - 4 - 400 = 652. Centring gives x
    // = 112 - 160 = -48, held to 0.
    EXPECT_EQ(MenuBarPopover::placement(QRect(100, 1056, 24, 24), {}, size, screen), QPoint(0, 652));
    // Without a tray rectangle the pointer is the anchor: x = 960 - 160 = 800. Opening downwards
    // from 1000 would pass 1080, so y = 1000 - 8 - 400 = 592.
    EXPECT_EQ(MenuBarPopover::placement(QRect(), QPoint(960, 1000), size, screen), QPoint(800, 592));
}

// The popover with a recent transcription and a recovery row, in Chinese and
// English at 1× and 2×, compared with the committed references.
TEST(MenuBarPopover, ScreenshotsInBothLanguagesMatchTheirReferences)
{
    PopoverHarness h;
    // The appearance, clock, dates and id are all fixed, so the picture does not depend on the
    // desktop's theme or on when the test runs.
    WindowEnvironment::shared().setSystemDarkForTesting(false);
    // Five minutes after the recording and 35 after the transcription, all on the same day.
    h.fixedNow = QDateTime(QDate(2026, 3, 2), QTime(10, 5));
    RecentTranscription t = recent(QStringLiteral("明天下午三点和设计组开会，讨论新版首页。"));
    t.date = QDateTime(QDate(2026, 3, 2), QTime(9, 30));
    h.state.recentTranscriptions = {t};
    RecoveryRecording r;
    r.id = QUuid(QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
    r.url = QStringLiteral("/h/a.wav");
    r.date = QDateTime(QDate(2026, 3, 2), QTime(10, 0));
    r.mode = QStringLiteral("dictate");
    r.recoveryDisposition = RecoveryDisposition::attention;
    h.state.recoveryRecordings = {r};
    for (const char *language : {"zh", "en"}) {
        h.settings.interface->setAppLanguage(QString::fromLatin1(language));
        h.popover->showAt(QRect(100, 0, 24, 24), QPoint());
        test::drainEvents();
        // The grab is passed as a function, so the helper decides when to take it. The reference
        // name carries language and scale, for example popover-zh@1x.
        EXPECT_TRUE(test::drawnMatchesReference([&] { return h.popover->view()->grabWindow(); },
                                                test::referenceDir("tests/Views/MainWindow"),
                                                QStringLiteral("popover-%1@%2x").arg(QString::fromLatin1(language)).arg(test::screenshotScale())));
        h.popover->close();
    }
    h.settings.interface->setAppLanguage(QStringLiteral("zh"));
    // The environment object is shared, so the forced light appearance has to be lifted here or
    // later tests would inherit it.
    WindowEnvironment::shared().setSystemDarkForTesting(std::nullopt);
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
    // Only a run at scale 1 starts the second one; a run that is already at double scale must not
    // start another.
    if (test::screenshotScale() == 1) {
        EXPECT_TRUE(test::rerunAtDoubleScale());
    }
}

// Without a tray host the popover never shows: the main window carries its content,
// behind a control at the right of its top band, with the same model and actions.
TEST(MenuBarPopover, TheMainWindowCarriesThePopoverContent)
{
    PopoverHarness h;
    h.state.recentTranscriptions = {recent(QStringLiteral("窗口里的最近内容"))};
    RecoveryRecording r;
    r.id = QUuid::createUuid();
    r.url = QStringLiteral("/h/b.wav");
    r.date = QDateTime::currentDateTimeUtc().addSecs(-60);
    r.mode = QStringLiteral("dictate");
    r.recoveryDisposition = RecoveryDisposition::attention;
    h.state.recoveryRecordings = {r};

    MainWindowViewModel::Ports ports;
    ports.version = QStringLiteral("1.4.0");
    auto *windowModel = new MainWindowViewModel(std::move(ports));
    // The window gets the harness's own view model, so clicks in the window land in the same calls
    // and clipboard as clicks in the popover.
    windowModel->setPopoverModel(h.vm);
    // Declared after h and so destroyed before it, while the lists its callbacks write to still
    // exist.
    MainWindow window(windowModel);
    QObject::connect(window.engine(), &QQmlEngine::warnings, [&h](const QList<QQmlError> &errors) {
        for (const QQmlError &e : errors)
            h.warnings << e.toString();
    });
    window.present();
    // Clicks are sent to the window's view, so the test waits until it is really on screen.
    ASSERT_TRUE(test::waitUntil([&] { return window.view()->isExposed(); }));
    test::drainEvents();
    // The same search as in the harness, visible match first, but over the main window's item tree
    // instead of the popover's.
    const auto find = [&](const QString &name) -> QQuickItem * {
        QList<QQuickItem *> stack{window.view()->contentItem()};
        QQuickItem *fallback = nullptr;
        while (!stack.isEmpty()) {
            QQuickItem *i = stack.takeLast();
            if (i->objectName() == name) {
                if (i->isVisible())
                    return i;
                fallback = i;
            }
            stack += i->childItems();
        }
        return fallback;
    };
    const auto click = [&](const QString &name) {
        QQuickItem *item = find(name);
        ASSERT_TRUE(item) << name.toStdString();
        QTest::mouseClick(window.view(), Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        test::drainEvents();
    };
    QQuickItem *button = find(QStringLiteral("popoverButton"));
    ASSERT_TRUE(button && button->isVisible()) << "the window offers no way to the popover's content";
    EXPECT_EQ(button->property("help").toString(), QStringLiteral("最近内容与状态"));
    click(QStringLiteral("popoverButton"));
    ASSERT_TRUE(test::waitUntil([&] {
        QQuickItem *content = find(QStringLiteral("windowPopoverContent"));
        return content && content->isVisible();
    }));
    // Opening the panel inside the window must start the heartbeat just as showing the popover
    // does.
    EXPECT_TRUE(h.vm->heartbeatRunning());
    QQuickItem *open = find(QStringLiteral("actionOpen"));
    // Either form is accepted: the row may be missing from the tree or present but hidden.
    EXPECT_TRUE(!open || !open->isVisible()) << "inside the window, no row opens the window";

    // The recent entry copies; the recovery row retries after closing the panel.
    click(QStringLiteral("recentPrimary0"));
    EXPECT_EQ(h.clipboard, QStringLiteral("窗口里的最近内容"));
    h.calls.clear();
    // The recording is dated a minute before the transcription, which puts it in row 1.
    click(QStringLiteral("recentPrimary1"));
    EXPECT_EQ(h.calls, (QStringList{QStringLiteral("dismiss"), QStringLiteral("retryRecording:/h/b.wav")}));
    // The panel may take a moment to close, and may be removed or only hidden, so the test polls
    // for either before checking that the heartbeat has stopped.
    EXPECT_TRUE(test::waitUntil([&] {
        QQuickItem *content = find(QStringLiteral("windowPopoverContent"));
        return !content || !content->isVisible();
    }));
    EXPECT_FALSE(h.vm->heartbeatRunning());
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}
