/*
 * Feeds key events and mode keys to a ShortcutManager and checks what comes out of it: recorder
 * calls, log lines, HUD states, preset changes. Events enter through a fake key source or through
 * the manager's own methods, and the answers leave through ports whose lambdas write into the
 * rig's lists and fields. Nothing waits for real time. A timer the manager schedules sits in a
 * queue until a test moves the clock past its due time, so the times in a test must run forwards.
 * Two tests go further than the rig: one works on the shared skill manager, the other builds a
 * manager by hand to make key interception fail from the start.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>

#include "Models/Settings.h"
#include "Models/ShortcutPreferences.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/UtcZone.h"
#include "Platform/Keys/FakeKeySource.h"
#include "Models/PostProcessingPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/LanguageModels/AISkillManager.h"
#include "Services/Shortcuts/ShortcutManager.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

using namespace brintovale;
using HUD = ShortcutManager::HUDState;

namespace {

// Nothing in the rig sets the trigger key, so the tests count on the in-memory settings starting
// out with Right Control.
constexpr quint16 kRCtrl = KeyCodes::rightCtrl;

struct FakeRecorder {
    bool recording = false;
    // The fake never changes this itself. A test sets it to play a start that was asked for but is
    // not yet running.
    bool startRequested = false;
    // When false, a start is still written to `calls` but `recording` stays off, so a refused
    // start can be told from one that was not asked for.
    bool accept = true;
    DictationMode mode = DictationMode::dictate;
    QStringList calls;
};

// A manager on a fake key source, a fake recorder and a manual clock: time only
// moves when the test advances it, and due timers run in order.
struct Rig {
    FakeKeySource keys;
    FakeRecorder recorder;
    QStringList logs;
    QStringList microphone; // the early microphone's opens and drops
    QList<std::pair<HUD, QString>> hud;
    // Starts with a marker text, so a test can tell a preview that was cleared (no value) from a
    // port that was not called.
    std::optional<QString> appPreview = QStringLiteral("unset");
    std::optional<QString> frontApp;
    QList<DictateSkillEntry> skills;
    QString activeSkill;
    // Pairs of absolute due time on the fake clock and callback, in the order they were scheduled,
    // not sorted by time.
    std::vector<std::pair<double, std::function<void()>>> timers;
    bool busy = false;
    QDateTime base = QDateTime::fromSecsSinceEpoch(1'700'000'000, utcZone());
    // Declared after the fakes and lists its ports point into. Members are destroyed in reverse
    // order, so the manager goes first and cannot reach a list that is already gone.
    std::unique_ptr<ShortcutManager> manager;

    // The manager reads its keys from the shared shortcut group.
    ShortcutPreferences &shortcuts = *test::installInMemorySettings().shortcuts;

    // With sharedSkills the preset ports stay unset, so the manager's own wiring is used.
    explicit Rig(bool sharedSkills = false)
    {
        ShortcutManager::Ports p;
        p.isRecording = [this] { return recorder.recording; };
        p.isStartRequested = [this] { return recorder.startRequested; };
        p.startRecording = [this](ShortcutManager::InputSource) {
            // The mode is read at the moment of the call, so "start:translate" also proves that
            // the manager had applied the mode before it asked for the start.
            recorder.calls << QStringLiteral("start:") + rawValue(recorder.mode);
            if (recorder.accept) recorder.recording = true;
            return recorder.accept;
        };
        p.stopRecording = [this] {
            recorder.calls << QStringLiteral("stop");
            recorder.recording = false;
        };
        p.cancelRecording = [this] {
            recorder.calls << QStringLiteral("cancel");
            recorder.recording = false;
        };
        p.applyModeUpgradeFromShortcut = [this](DictationMode m) { recorder.mode = m; };
        p.openEarlyMicrophone = [this] { microphone << QStringLiteral("open"); };
        p.dropEarlyMicrophone = [this](const QString &why) { microphone << QStringLiteral("drop:") + why; };
        p.currentMode = [this] { return recorder.mode; };
        p.presentHUD = [this](HUD s, const QString &t) { hud.append({s, t}); };
        p.setAppNamePreview = [this](const std::optional<QString> &n) { appPreview = n; };
        p.frontmostApplicationName = [this] { return frontApp; };
        if (!sharedSkills) {
            p.dictateSkills = [this] { return skills; };
            p.activeDictateSkillID = [this] { return activeSkill; };
            p.selectDictateSkill = [this](const QString &id) { activeSkill = id; };
        }
        // Wall clock and uptime come from the same fake clock, so they cannot drift apart: clock
        // 10.2 is the base time plus 10200 ms.
        p.now = [this] { return base.addMSecs(qRound64(keys.clock * 1000)); };
        p.uptime = [this] { return keys.clock; };
        // The delay becomes an absolute due time here, so a timer scheduled from within another
        // timer counts from that timer's due time.
        p.schedule = [this](double s, std::function<void()> fn) { timers.emplace_back(keys.clock + s, std::move(fn)); };
        p.log = [this](const QString &level, const QString &text) { logs << level + QStringLiteral(": ") + text; };
        manager = std::make_unique<ShortcutManager>(std::move(p), &keys);
        manager->voiceBusyQuery = [this] { return busy; };
        manager->registerGlobalShortcut();
    }

    // Moves the clock to t, running every timer due by then in time order.
    void advance(double t)
    {
        // The earliest timer is searched for again on each round because a callback may schedule
        // another one, which must also run if it is due by t.
        for (;;) {
            auto next = std::min_element(timers.begin(), timers.end(),
                                         [](const auto &a, const auto &b) { return a.first < b.first; });
            if (next == timers.end() || next->first > t) break;
            // The callback is moved out and its entry erased before it runs: it may append to the
            // vector, which can invalidate `next`.
            auto [due, fn] = std::move(*next);
            timers.erase(next);
            // The clock shows the timer's own due time while it runs, not t, so code that reads
            // the time inside the callback sees what it would see live.
            keys.clock = due;
            fn();
        }
        keys.clock = t;
    }
    // Due timers run before the key event is delivered, so a timer due exactly at t comes ahead of
    // a key at t.
    void press(quint16 code, double t) { advance(t), keys.modifier(code, true, t); }
    void release(quint16 code, double t) { advance(t), keys.modifier(code, false, t); }
    void tap(quint16 code, double t)
    {
        advance(t);
        keys.key(code, true, t);
        // The key-up is stamped 0.01 s later, but the clock stays at t, so no timer runs between
        // the two halves of a tap.
        keys.key(code, false, t + 0.01);
    }
    // Searches for a part of the text in the log since the rig was built, so a match may come from
    // an earlier step of the test.
    bool logged(const QString &text) const
    {
        return std::any_of(logs.begin(), logs.end(), [&](const QString &l) { return l.contains(text); });
    }
};

} // namespace

TEST(ShortcutManager, HoldLongerThanPushToTalkStopsOnRelease)
{
    Rig r;
    r.press(kRCtrl, 10.0);
    EXPECT_TRUE(r.recorder.calls.isEmpty()); // waiting to learn whether a chord follows
    r.advance(10.2);
    EXPECT_EQ(r.recorder.calls, QStringList{"start:dictate"});
    EXPECT_TRUE(r.logged("Right Control disambiguation elapsed → dictate"));
    // The hold is counted from the press at 10.0, not from the start of the recording after the
    // wait: 11.2 - 10.0 gives the 1.20 s in the log. That is over the 0.4 s limit, so the release
    // stops.
    r.release(kRCtrl, 11.2);
    EXPECT_EQ(r.recorder.calls, (QStringList{"start:dictate", "stop"}));
    EXPECT_TRUE(r.logged("长按释放 (1.20s)，停止录音 (Push-to-Talk)"));
}

TEST(ShortcutManager, ShortPressTogglesAndTheNextPressStops)
{
    // 0.25 s lies well inside the tap range and 0.4 s is its edge, which still counts as a tap.
    for (double hold : {0.25, 0.4}) {
        Rig r;
        r.press(kRCtrl, 10.0);
        r.release(kRCtrl, 10.0 + hold);
        EXPECT_EQ(r.recorder.calls, QStringList{"start:dictate"}) << hold;
        EXPECT_TRUE(r.recorder.recording);
        EXPECT_TRUE(r.logged(QStringLiteral("短按释放 (%1s)，保持录音状态 (Toggle)").arg(hold, 0, 'f', 2)));
        r.press(kRCtrl, 12.0);
        EXPECT_EQ(r.recorder.calls, (QStringList{"start:dictate", "stop"}));
        r.release(kRCtrl, 13.0);
        EXPECT_EQ(r.recorder.calls.size(), 2); // the stop press's release does nothing
    }
}

TEST(ShortcutManager, ShiftChordStartsTranslateWhichKeepsRecordingOnRelease)
{
    Rig r;
    r.press(kRCtrl, 10.0);
    // Shift comes 0.1 s into the press, while the manager is still waiting, so the recording
    // starts as translate straight away and does not pass through dictate.
    r.press(KeyCodes::leftShift, 10.1);
    EXPECT_EQ(r.recorder.calls, QStringList{"start:translate"});
    r.advance(10.5); // the cancelled disambiguation must not start a second recording
    r.release(KeyCodes::leftShift, 12.9);
    // The trigger was down for 3.1 s, far longer than a tap, yet a press that became a chord is
    // not measured as push-to-talk.
    r.release(kRCtrl, 13.1);
    EXPECT_EQ(r.recorder.calls, QStringList{"start:translate"});
    EXPECT_TRUE(r.recorder.recording);
}

// A mode's own key (a desktop binding per mode): the 0.4 s rule holds for every
// mode, where the chord above keeps translating.
TEST(ShortcutManager, AModesOwnKeyHeldStopsOnReleaseAndTappedTogglesForEveryMode)
{
    for (DictationMode mode : {DictationMode::dictate, DictationMode::translate, DictationMode::askAnything}) {
        SCOPED_TRACE(rawValue(mode).toStdString());
        Rig r;
        const QString start = QStringLiteral("start:") + rawValue(mode);
        r.advance(10.0);
        EXPECT_TRUE(r.manager->handleModeKeyDown(mode));
        r.advance(12.5);
        // No hold is passed here, so it is taken from the clock: 12.5 - 10.0 gives the 2.50 s in
        // the log.
        r.manager->handleModeKeyUp(mode);
        EXPECT_EQ(r.recorder.calls, (QStringList{start, "stop"}));
        EXPECT_TRUE(r.logged("长按释放 (2.50s)，停止录音 (Push-to-Talk)"));

        // A tap (exactly the limit included) keeps recording; the next press stops, its release does nothing.
        for (double hold : {0.04, 0.4}) {
            r.recorder.calls.clear();
            r.advance(r.keys.clock + 1);
            r.manager->handleModeKeyDown(mode);
            r.advance(r.keys.clock + 5); // released late on a busy thread, but a tap
            // The hold passed in takes the place of the measured one. By the clock 5 s have gone
            // by, which would be a long press and would stop the recording.
            r.manager->handleModeKeyUp(mode, hold);
            EXPECT_TRUE(r.recorder.recording) << hold;
            r.advance(r.keys.clock + 1);
            r.manager->handleModeKeyDown(mode);
            r.advance(r.keys.clock + 2);
            r.manager->handleModeKeyUp(mode);
            EXPECT_EQ(r.recorder.calls, (QStringList{start, "stop"})) << hold;
        }
    }
}

// The release belongs to the press of that key: another mode's key let go, or a
// release after Escape ended the press and another key started a new one, stops nothing.
TEST(ShortcutManager, AModeKeysReleaseEndsOnlyThePressOfThatKey)
{
    Rig r;
    r.advance(10.0);
    r.manager->handleModeKeyDown(DictationMode::translate);
    r.advance(12.0);
    // Ask Anything's key was not the one pressed, so its release leaves the translate recording
    // running.
    r.manager->handleModeKeyUp(DictationMode::askAnything);
    EXPECT_TRUE(r.recorder.recording);
    r.manager->handleEscapePressed();
    r.advance(13.0);
    r.manager->handleKeyDown(DictationMode::dictate, ShortcutManager::InputSource::computerMicrophone);
    r.advance(14.0);
    // This release belongs to the press that Escape ended. Taken for the dictation's own, it would
    // count as a long hold and stop a recording another key had started.
    r.manager->handleModeKeyUp(DictationMode::translate);
    EXPECT_TRUE(r.recorder.recording);
    EXPECT_EQ(r.recorder.calls, (QStringList{"start:translate", "cancel", "start:dictate"}));
}

TEST(ShortcutManager, SpaceWhileTriggerHeldIsTakenAndStartsAskAnything)
{
    Rig r;
    r.frontApp = QStringLiteral("Text Editor");
    r.tap(KeyCodes::space, 9.0); // trigger not held: Space belongs to the application
    EXPECT_FALSE(r.keys.engaged);
    r.press(kRCtrl, 10.0);
    EXPECT_TRUE(r.keys.engaged);
    // Space arrives 0.05 s into the press, before dictation has started, so the press turns into
    // Ask Anything.
    r.tap(KeyCodes::space, 10.05);
    EXPECT_EQ(r.recorder.calls, QStringList{"start:askAnything"});
    EXPECT_EQ(r.appPreview, QStringLiteral("Text Editor"));
    // Moves past the time at which the plain press would have started dictation; the call list
    // below shows that the dropped wait starts nothing.
    r.advance(10.4);
    r.release(kRCtrl, 11.5);
    EXPECT_FALSE(r.keys.engaged);
    EXPECT_EQ(r.recorder.calls, QStringList{"start:askAnything"}); // release of a chord trigger is silent
    r.keys.key(KeyCodes::space, true, 11.6, true);
    EXPECT_EQ(r.recorder.calls.size(), 1);
}

TEST(ShortcutManager, EscapeCancelsOnlyWhileRecording)
{
    Rig r;
    r.press(kRCtrl, 10.0);
    r.tap(KeyCodes::escape, 10.05); // drops the pending press; nothing records
    r.release(kRCtrl, 10.1);
    r.advance(11.0);
    EXPECT_FALSE(r.recorder.calls.contains("cancel"));
    // Calling the manager directly skips the wait for a chord, so the recording runs at once and
    // the next Escape has something to cancel.
    EXPECT_TRUE(r.manager->handleKeyDown(DictationMode::dictate, ShortcutManager::InputSource::computerMicrophone));
    r.tap(KeyCodes::escape, 12.0);
    EXPECT_EQ(r.recorder.calls.last(), "cancel");
    EXPECT_TRUE(r.logged("Escape pressed → cancelling recording"));
}

TEST(ShortcutManager, TabWhileRecordingCyclesTheDictatePreset)
{
    Rig r;
    r.skills = {{"a", "Clean"}, {"b", "Formal"}};
    r.activeSkill = "a";
    r.press(kRCtrl, 10.0);
    // Lets the wait run out first: the preset is switched during a running dictation, which is
    // what the assertion below makes sure of.
    r.advance(10.3);
    ASSERT_TRUE(r.recorder.recording);
    r.tap(KeyCodes::tab, 10.5);
    EXPECT_EQ(r.activeSkill, "b");
    EXPECT_TRUE(r.logged("Tab → switched dictate track to: Formal (mode: dictate)"));
    // With two presets the second Tab goes past the end of the list and comes back to the first.
    r.tap(KeyCodes::tab, 10.7);
    EXPECT_EQ(r.activeSkill, "a");
    r.release(kRCtrl, 12.0);
    EXPECT_TRUE(r.recorder.recording); // Tab-consumed: the long hold does not stop

    // There is no next preset when the list holds just one, or when the current ID is not in the
    // list.
    EXPECT_FALSE(nextDictateSkill({{"a", "Clean"}}, "a"));
    EXPECT_FALSE(nextDictateSkill({{"a", "Clean"}, {"b", "Formal"}}, "zzz"));
}

TEST(ShortcutManager, TabGoesThroughTheSharedSkillManager)
{
    test::freshTestRoot();
    // The shared managers keep their state in storage, so a fresh root and reset defaults have to
    // come before the rig, or a selection left by another test could decide where Tab starts.
    UserDefaults::resetShared();
    // Passing true leaves the three preset ports unset, so Tab has to reach the shared skill
    // manager through the manager's own wiring.
    Rig r(true);
    Settings &settings = Settings::shared();
    AISkillManager &skills = AISkillManager::shared();
    // Puts the selection and the settings derived from it into the same known state, with refine
    // as the starting point for the first Tab.
    skills.applyDictateSkillSelection(AISkill::dictateRefineBuiltInID);
    skills.writeThroughDerivedViews(AISkill::dictateRefineBuiltInID);
    r.press(kRCtrl, 10.0);
    r.advance(10.3);
    ASSERT_TRUE(r.recorder.recording);
    r.tap(KeyCodes::tab, 10.5);
    EXPECT_EQ(skills.persistedDictateSkillID(), AISkill::dictateRawASRBuiltInID);
    // The persisted selection and the processing mode must change together; a Tab that moved just
    // one of them would leave the two in disagreement.
    EXPECT_EQ(settings.postProcessing->asrProcessingMode(), ASRProcessingMode::raw);
    EXPECT_TRUE(r.logged("Tab → switched dictate track to: "));
    r.tap(KeyCodes::tab, 10.7);
    EXPECT_EQ(skills.persistedDictateSkillID(), AISkill::dictateRefineBuiltInID);
    EXPECT_TRUE(settings.postProcessing->enableDictatePostProcessing());
}

TEST(ShortcutManager, DuplicateBusyAndRefusedStarts)
{
    using IS = ShortcutManager::InputSource;
    Rig r;
    r.recorder.accept = false;
    EXPECT_FALSE(r.manager->handleKeyDown(DictationMode::dictate, IS::computerMicrophone));
    EXPECT_TRUE(r.logged("Recording start refused (capacity/reservation/exclusive resource)"));
    // A start the recorder refuses also clears the press time, so a later release finds no press
    // to measure.
    EXPECT_FALSE(r.manager->keyDownTime());
    // Only 0.1 s after the refused attempt, the same mode counts as a duplicate. A refused start
    // therefore still takes part in duplicate detection.
    r.advance(0.1);
    EXPECT_FALSE(r.manager->handleKeyDown(DictationMode::dictate, IS::computerMicrophone));
    EXPECT_TRUE(r.logged("warning: Duplicate shortcut activation ignored for dictate"));

    r.recorder.accept = true;
    r.busy = true;
    r.advance(1.0);
    EXPECT_FALSE(r.manager->handleKeyDown(DictationMode::askAnything, IS::computerMicrophone));
    EXPECT_TRUE(r.manager->keyDownTime()); // a busy refusal leaves the press time
    r.busy = false;
    r.frontApp = QStringLiteral("Brintovale");
    r.advance(2.0);
    EXPECT_TRUE(r.manager->handleKeyDown(DictationMode::askAnything, IS::computerMicrophone));
    EXPECT_FALSE(r.appPreview); // the application itself is not previewed
    r.advance(2.1);
    // The result is true although nothing starts: it says that the press was acted on, not that a
    // recording began.
    EXPECT_TRUE(r.manager->handleKeyDown(DictationMode::dictate, IS::computerMicrophone)); // other mode: stops
    EXPECT_EQ(r.recorder.calls.last(), "stop");
}

TEST(ShortcutManager, UpgradeShowsThePreparingOrRecordingPhase)
{
    for (bool pending : {true, false}) {
        Rig r;
        r.press(kRCtrl, 10.0);
        r.advance(10.2);
        r.recorder.startRequested = pending;
        // Dictation is already under way when Shift arrives, so the mode is changed on the running
        // recording. The HUD phase then depends on whether the start is still pending.
        r.press(KeyCodes::leftShift, 10.4);
        EXPECT_EQ(r.recorder.mode, DictationMode::translate);
        ASSERT_FALSE(r.hud.isEmpty());
        EXPECT_EQ(r.hud.last().first, pending ? HUD::preparingRecording : HUD::recording);
    }
}

TEST(ShortcutManager, LostReleaseIsHealedAndSpaceIsGivenBack)
{
    Rig r;
    r.press(kRCtrl, 10.0);
    r.advance(10.3);
    ASSERT_TRUE(r.recorder.recording);
    ASSERT_TRUE(r.keys.engaged);
    r.advance(15.5); // still physically held: the reset re-arms
    EXPECT_FALSE(r.logged("Stuck-state reset"));
    // Only the physical state changes and no key event is sent, so the manager still believes the
    // trigger is held until its reset timer looks again.
    r.keys.physicallyDown.remove(kRCtrl); // the release event never arrived
    r.advance(21.0);
    EXPECT_TRUE(r.logged("warning: Stuck-state reset for RightCtrl"));
    EXPECT_FALSE(r.manager->captureState().isTriggerHeld());
    EXPECT_FALSE(r.keys.engaged);
    r.recorder.calls.clear();
    r.tap(KeyCodes::space, 22.0); // typed into another application: no Ask Anything
    EXPECT_TRUE(r.recorder.calls.isEmpty());
}

TEST(ShortcutManager, InterceptionFailuresRetryThreeTimes)
{
    // Built without the rig, whose constructor registers the shortcut at once; interception has to
    // be unavailable before that first attempt.
    FakeKeySource keys;
    keys.interceptionAvailable = false;
    std::vector<std::pair<double, std::function<void()>>> timers;
    QStringList logs;
    int failures = 0;
    NotificationObservation obs(QStringLiteral("CGEventTapFailed"), [&](const Notification &) { ++failures; });
    test::installInMemorySettings();
    ShortcutManager::Ports p;
    // The raw delay is stored and there is no clock here: the loop below runs the callbacks in the
    // order they were scheduled, whatever their delay.
    p.schedule = [&](double s, std::function<void()> fn) { timers.emplace_back(s, std::move(fn)); };
    p.log = [&](const QString &, const QString &t) { logs << t; };
    ShortcutManager m(std::move(p), &keys);
    m.registerGlobalShortcut();
    // The limit of five rounds ends the loop even if retries were scheduled for ever, and the
    // check for an empty queue would then fail.
    for (int i = 0; i < 5 && !timers.empty(); ++i) {
        auto fn = std::move(timers.front().second);
        timers.erase(timers.begin());
        fn();
    }
    EXPECT_EQ(failures, 3);
    EXPECT_TRUE(logs.contains("Failed to create CGEvent tap (attempt 1/3)"));
    EXPECT_TRUE(logs.contains("Failed to create CGEvent tap (attempt 3/3)"));
    EXPECT_TRUE(timers.empty());
    keys.interceptionAvailable = true;
    // A retry by hand still works after the automatic ones have run out, and success sets the
    // count back to 0.
    m.retryEventTapInstallation();
    EXPECT_TRUE(m.captureState().eventTapPort());
    EXPECT_EQ(m.tapRetryCount(), 0);
}

TEST(ShortcutManager, ReregistrationAndShortcutChanges)
{
    Rig r;
    // The rig's constructor has already registered once, so this is the repeat, and the handler
    // count is checked after it.
    r.manager->registerGlobalShortcut();
    EXPECT_EQ(r.manager->namedShortcuts().handlerCount("toggleDictation"), 4);
    r.manager->namedShortcuts().keyDown("toggleTranslation");
    EXPECT_EQ(r.recorder.calls, QStringList{"start:translate"});
    r.advance(1.0);
    r.manager->namedShortcuts().keyUp("toggleTranslation");
    r.manager->namedShortcuts().keyDown("stopRecording");
    // The named stop shortcut throws the recording away: the recorder gets "cancel", not "stop".
    EXPECT_EQ(r.recorder.calls.last(), "cancel");

    // A new trigger key in the shortcut group, while a press waits for
    // disambiguation, drops the press; the new key then starts dictation.
    r.recorder.calls.clear();
    r.press(kRCtrl, 10.0);
    r.shortcuts.setMagicKey(MagicKey::optionRight);
    // Runs the pending events so that the manager has taken in the new trigger key before its
    // state is checked.
    test::drainEvents();
    EXPECT_TRUE(r.manager->router().slots.isEmpty());
    // Goes past the time at which the old press would have started dictation, to show that its
    // timer no longer has an effect.
    r.advance(11.0);
    EXPECT_TRUE(r.recorder.calls.isEmpty());
    EXPECT_EQ(r.manager->captureState().configuredTriggerKeyCodes(), QSet<quint16>{KeyCodes::rightOption});
    r.release(kRCtrl, 11.1);
    r.press(KeyCodes::rightOption, 12.0);
    r.advance(12.3);
    EXPECT_EQ(r.recorder.calls, QStringList{"start:dictate"});
}

// The microphone opens on the trigger's press, before the press is known to be a
// dictation, and is dropped when the press comes to nothing.
TEST(ShortcutManager, TheTriggersPressOpensTheMicrophoneAndAPressThatCameToNothingDropsIt)
{
    Rig r;
    r.press(kRCtrl, 10.0);
    EXPECT_EQ(r.microphone, QStringList{"open"});
    EXPECT_TRUE(r.recorder.calls.isEmpty());
    r.advance(10.2);
    EXPECT_EQ(r.recorder.calls, QStringList{"start:dictate"});
    r.release(kRCtrl, 11.2);
    EXPECT_EQ(r.recorder.calls, (QStringList{"start:dictate", "stop"}));
    EXPECT_EQ(r.microphone, (QStringList{"open", "drop:released"})); // after the stop: nothing left to adopt it

    // A press released with no recording (a refused start) drops what was heard.
    Rig refused;
    refused.recorder.accept = false;
    refused.press(kRCtrl, 10.0);
    // The release after 0.08 s comes before the wait is over, so it makes the start attempt
    // itself. The recorder refuses, and the open microphone has to be dropped.
    refused.release(kRCtrl, 10.08);
    EXPECT_EQ(refused.microphone, (QStringList{"open", "drop:released"}));
}

TEST(ShortcutManager, AModifierWhoseReleaseWasLostDoesNotSwallowTheNextTap)
{
    Rig r;
    r.press(KeyCodes::leftCtrl, 10.0); // Ctrl+A in the target...
    r.keys.physicallyDown.remove(KeyCodes::leftCtrl); // ...whose release never reached us
    // Left and right Control belong to one modifier family, so the family being down does not
    // reveal that the left key is up. Left Control has to be purged by its physical state, or it
    // would count as an extra held key.
    r.press(kRCtrl, 11.0);
    r.release(kRCtrl, 11.08);
    EXPECT_TRUE(r.recorder.calls.contains(QStringLiteral("start:dictate"))) << r.logs.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(r.logged(QStringLiteral("Purged modifier no longer held: LeftCtrl")));
}
