// The delivery ladder's branches, over scripted operations.
#include "Services/Delivery/DeliveryPasteAnalyzer.h"
#include "Services/Delivery/DictationDeliveryService.h"
#include "Services/Delivery/VocabularyDeliveryLearner.h"
#include "Platform/Logging/AppLogger.h"
#include "Platform/Logging/DeliveryDiagnostics.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QCoroTask>
#include <deque>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace std::chrono_literals;
using Method = RealtimeDictationDeliveryMethod;
using Reason = DeliveryFailureReason;

namespace {

// The element id is static, so all snapshots built here name the same field and a before/after
// pair does not look like a change of focus. The caret sits at the end of the value, counted in
// UTF-16 units, so inserted text is expected to be appended: "ab" gives a caret at 2.
AXDeliverySnapshot field(const QString &value, bool secure = false)
{
    static const QUuid id = QUuid::createUuid();
    AXDeliverySnapshot s;
    s.stableID = QStringLiteral("42:AXTextField");
    s.elementID = id;
    s.value = value;
    s.isSecure = secure;
    s.canDirectWrite = true;
    s.selectedRange = AXTextSelection{value.size(), 0};
    return s;
}

// An absent delta means no length was observed, which is different from a delta of 0.
PasteConfirmation notConfirmed(Reason reason, std::optional<int> delta = std::nullopt)
{
    PasteConfirmation c;
    c.reason = reason;
    c.observedDeltaLength = delta;
    return c;
}

PasteConfirmation confirmed()
{
    PasteConfirmation c;
    c.confirmed = true;
    c.matchedExpectedText = true;
    return c;
}

// A scripted desktop: what the field shows, what each check answers, what the
// clipboard reads back, and a record of everything the ladder did.
struct Rig {
    // The defaults describe the plain success: a readable field holding "ab", trust granted, the
    // keystroke accepted and the first check confirming. A test changes just what it is about.
    // These members must be set before run().
    std::optional<AXDeliverySnapshot> before = field(QStringLiteral("ab"));
    bool trusted = true;
    bool listen = true;
    bool pasteAccepted = true;
    // One answer is used up per confirmation, the keystroke's first and then the script's. Once
    // the list is empty, further checks answer targetRejectedPaste. With a refused keystroke no
    // check is spent on it, so the first entry belongs to the script.
    std::deque<PasteConfirmation> checks{confirmed()};
    // A nullopt entry is a readback that yields no text, unlike an empty list.
    std::deque<std::optional<QString>> readbacks; // empty: reads back what was written
    bool scriptEnabled = false;
    bool scriptAuthorized = true;
    // The second value is the exit code, absent when the script did not finish; the third is its
    // error text, which decides how a failure is classified.
    AppleScriptPasteExecution script{true, 0, std::nullopt};
    std::optional<DirectWriteAttemptResult> directWrite;

    QString clipboard;
    int clipboardWrites = 0;
    int posts = 0;
    int scripts = 0;
    int guidance = 0;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<AutomationAuthorizationStatus> statuses;

    // The callbacks capture this and read the members when called, so the rig must outlive the
    // delivery and anything it leaves on the event loop. Only directWrite is decided here, at the
    // time of the call.
    DictationDeliveryService::Operations ops()
    {
        DictationDeliveryService::Operations o;
        // Left unset, the operation keeps its default, which writes nothing and lets the ladder go
        // on to the clipboard.
        if (directWrite)
            o.directWrite = [this] { return *directWrite; };
        o.clipboardWrite = [this](const QString &t) {
            clipboard = t;
            ++clipboardWrites;
        };
        o.clipboardReadback = [this]() -> std::optional<QString> {
            if (readbacks.empty())
                return clipboard;
            auto r = readbacks.front();
            readbacks.pop_front();
            return r;
        };
        o.postPaste = [this] {
            // Counted before the answer, so posts is the number of attempts, including refused
            // ones.
            ++posts;
            return pasteAccepted;
        };
        // Replaces the comparison of field contents with the scripted answers, so both arguments
        // are ignored. The answer is copied before the pop, which destroys the front element.
        o.confirmPasteOverride = [this](std::optional<AXDeliverySnapshot>, QString) -> QCoro::Task<PasteConfirmation> {
            PasteConfirmation c = checks.empty() ? notConfirmed(Reason::targetRejectedPaste) : checks.front();
            if (!checks.empty())
                checks.pop_front();
            co_return c;
        };
        o.axTrusted = [this] { return trusted; };
        o.captureSnapshot = [this]() -> QCoro::Task<std::optional<AXDeliverySnapshot>> {
            auto b = before;
            co_return b;
        };
        o.appleScriptFallbackEnabled = [this] { return scriptEnabled; };
        o.appleScriptAuthorized = [this] { return scriptAuthorized; };
        o.runAppleScript = [this]() -> QCoro::Task<AppleScriptPasteExecution> {
            ++scripts;
            auto s = script;
            co_return s;
        };
        o.microphoneAuthorized = [] { return true; };
        o.listenEventAccess = [this] { return listen; };
        o.postEventAccess = [] { return true; };
        o.frontmostBundleID = [] { return std::optional<QString>(QStringLiteral("org.example.editor")); };
        o.currentInputSource = [] { return std::optional<QString>(); };
        o.setAutomationStatus = [this](AutomationAuthorizationStatus s) { statuses.push_back(s); };
        // Records the requested pause and returns at once: the tests can check the timing without
        // spending it.
        o.wait = [this](std::chrono::milliseconds ms) -> QCoro::Task<void> {
            waits.push_back(ms);
            co_return;
        };
        // No learner by default; the learning tests put their own in through the tweak of run().
        o.learner = [] { return std::shared_ptr<VocabularyDeliveryLearner>(); };
        return o;
    }

    // Builds the operations, lets tweak replace some of them, and blocks until the delivery
    // coroutine has finished. Work the delivery puts off to the event loop may still be pending on
    // return, so tests that look at it drain the events first.
    TextDeliveryAttemptResult run(const QString &text = QStringLiteral("hello"),
                                  std::optional<VocabularyDeliveryContext> context = std::nullopt,
                                  std::function<DictationDeliveryService::Operations(DictationDeliveryService::Operations)> tweak = {})
    {
        auto o = ops();
        if (tweak)
            o = tweak(o);
        return QCoro::waitFor(DictationDeliveryService::attemptTextDelivery(text, QStringLiteral("dictationSession"), context,
                                                                          [this] { ++guidance; }, o));
    }
};

// Dereferences an optional, so a delivery must have been recorded before. The logger is shared by
// the whole process: read this right after the run in question, since the next run replaces it.
DeliveryDiagnostics latest() { return *AppLogger::shared().latestDeliveryDiagnostics(); }

} // namespace

TEST(DeliveryLadder, ClimbsTheRungsAsTheFieldAnswers)
{
    const QString ten = QStringLiteral("0123456789");
    // method and path answer different questions: an unconfirmed best effort still has the method
    // clipboardOnly, and only the path tells it from a plain clipboard ending. keystroke is what
    // the result reports, whereas posts counts attempts, so a refused keystroke has posts 1 and
    // keystroke false. A script that confirms sets keystroke to true even when the first keystroke
    // was refused.
    struct Case {
        const char *name;
        std::function<void(Rig &)> arrange;
        QString text;
        Method method;
        bool keystroke;
        QString path;
        std::optional<QString> reason;
        int posts, scripts, guidance;
    };
    // The script is switched on in many rows where it must not run, so that scripts 0 proves a
    // decision and not a missing option. For the ten-character text a delta of 6 passes as
    // substantial and 5, exactly half, does not. Missing listen access takes the place of both the
    // rejected check's reason and cgEventBlocked. After a script has run, its own outcome gives
    // the reason: the last row ends with partialUnexpectedInput, not the earlier
    // targetRejectedPaste.
    const Case cases[] = {
        {"paste confirmed", [](Rig &) {}, "hello", Method::pasteCGEvent, true, "cgPaste", std::nullopt, 1, 0, 0},
        {"secure field: no keystroke even with trust", [](Rig &r) { r.before = field("", true); r.scriptEnabled = true; },
         "hello", Method::clipboardOnly, false, "clipboardOnly", "secureField", 0, 0, 0},
        {"focused field unknown: no keystroke, no script", [](Rig &r) { r.before = std::nullopt; r.scriptEnabled = true; },
         "hello", Method::clipboardOnly, false, "clipboardOnly", "beforeSnapshotMissing", 0, 0, 0},
        {"no trust: guidance, no keystroke, no script", [](Rig &r) { r.trusted = false; r.scriptEnabled = true; },
         "hello", Method::clipboardOnly, false, "clipboardOnly", "axUnavailable", 0, 0, 1},
        {"substantial delta is taken as delivered", [](Rig &r) { r.checks = {notConfirmed(Reason::targetRejectedPaste, 6)}; r.scriptEnabled = true; },
         ten, Method::clipboardOnly, true, "bestEffortPaste.unconfirmed", "targetRejectedPaste", 1, 0, 0},
        {"half the text is not substantial", [](Rig &r) { r.checks = {notConfirmed(Reason::targetRejectedPaste, 5)}; },
         ten, Method::clipboardOnly, true, "clipboardOnly", "targetRejectedPaste", 1, 0, 0},
        {"focus moved: best effort, never the script", [](Rig &r) { r.checks = {notConfirmed(Reason::focusChanged)}; r.scriptEnabled = true; },
         "hello", Method::clipboardOnly, true, "bestEffortPaste.unconfirmed", "focusChanged", 1, 0, 0},
        {"no listen access names the failure", [](Rig &r) { r.listen = false; r.checks = {notConfirmed(Reason::partialUnexpectedInput, 1)}; },
         "hello", Method::clipboardOnly, true, "clipboardOnly", "inputMonitoringMissing", 1, 0, 0},
        {"keystroke refused", [](Rig &r) { r.pasteAccepted = false; },
         "hello", Method::clipboardOnly, false, "clipboardOnly", "cgEventBlocked", 1, 0, 0},
        {"keystroke refused without listen access", [](Rig &r) { r.pasteAccepted = false; r.listen = false; },
         "hello", Method::clipboardOnly, false, "clipboardOnly", "inputMonitoringMissing", 1, 0, 0},
        {"script confirms", [](Rig &r) { r.checks = {notConfirmed(Reason::targetRejectedPaste, 0), confirmed()}; r.scriptEnabled = true; },
         "hello", Method::pasteAppleScript, true, "appleScript", std::nullopt, 1, 1, 0},
        {"script after a refused keystroke", [](Rig &r) { r.pasteAccepted = false; r.checks = {confirmed()}; r.scriptEnabled = true; },
         "hello", Method::pasteAppleScript, true, "appleScript", std::nullopt, 1, 1, 0},
        {"script not authorized", [](Rig &r) { r.checks = {notConfirmed(Reason::targetRejectedPaste)}; r.scriptEnabled = true; r.scriptAuthorized = false; },
         "hello", Method::clipboardOnly, true, "clipboardOnly", "targetRejectedPaste", 1, 0, 0},
        {"script denied", [](Rig &r) { r.pasteAccepted = false; r.scriptEnabled = true; r.script = {true, 1, QStringLiteral("Not Authorized to send keys")}; },
         "hello", Method::clipboardOnly, false, "clipboardOnly", "automationDenied", 1, 1, 0},
        {"script timed out", [](Rig &r) { r.checks = {notConfirmed(Reason::targetRejectedPaste)}; r.scriptEnabled = true; r.script = {true, std::nullopt, QStringLiteral("xdotool did not finish")}; },
         "hello", Method::clipboardOnly, true, "clipboardOnly", "unknown", 1, 1, 0},
        {"script ran, field unreadable after", [](Rig &r) { r.checks = {notConfirmed(Reason::targetRejectedPaste), notConfirmed(Reason::targetUnreadable)}; r.scriptEnabled = true; },
         "hello", Method::clipboardOnly, true, "bestEffortPaste.unconfirmed", "targetUnreadable", 1, 1, 0},
        {"script ran, field rejected it", [](Rig &r) { r.checks = {notConfirmed(Reason::targetRejectedPaste), notConfirmed(Reason::partialUnexpectedInput)}; r.scriptEnabled = true; },
         "hello", Method::clipboardOnly, true, "clipboardOnly", "partialUnexpectedInput", 1, 1, 0},
    };
    for (const auto &c : cases) {
        // A fresh rig per row, because checks are used up and counters add up.
        Rig rig;
        c.arrange(rig);
        const auto result = rig.run(c.text);
        EXPECT_EQ(result.method, c.method) << c.name;
        EXPECT_EQ(result.pasteKeystrokeSent, c.keystroke) << c.name;
        // Whatever rung the row ends on, the full text must be left on the clipboard, so that it
        // can still be pasted by hand.
        EXPECT_TRUE(result.clipboardVerified) << c.name;
        EXPECT_EQ(rig.clipboard, c.text) << c.name;
        EXPECT_EQ(rig.posts, c.posts) << c.name;
        EXPECT_EQ(rig.scripts, c.scripts) << c.name;
        EXPECT_EQ(rig.guidance, c.guidance) << c.name;
        const auto d = latest();
        EXPECT_EQ(d.deliveryPath, c.path) << c.name;
        EXPECT_EQ(d.failureReason, c.reason) << c.name;
        EXPECT_EQ(d.expectedInsertedTextLength, c.text.size()) << c.name;
        // The direct write is recorded as attempted and failed in all these rows, although its
        // default writes nothing.
        EXPECT_TRUE(d.axDirectAttempted && !d.axDirectSucceeded) << c.name;
    }
}

TEST(DeliveryLadder, ScriptResultsRecordThePermissionAndTheRungsWaitTheirTime)
{
    Rig denied;
    denied.pasteAccepted = false;
    denied.scriptEnabled = true;
    // The capitals differ from the wording in the table above: the denial is recognized whatever
    // the letter case.
    denied.script = {true, 1, QStringLiteral("xdotool: NOT AUTHORIZED")};
    denied.run();
    EXPECT_EQ(denied.statuses, std::vector{AutomationAuthorizationStatus::denied});
    EXPECT_TRUE(latest().automationDenied);
    EXPECT_EQ(latest().appleScriptExitCode, 1);
    // With the keystroke refused and the script failing, only the first pause is taken. The run
    // below, where the keystroke is accepted and the script succeeds, adds 220 ms and 280 ms.
    EXPECT_EQ(denied.waits, (std::vector{100ms}));

    Rig ok;
    ok.checks = {notConfirmed(Reason::targetRejectedPaste), confirmed()};
    ok.scriptEnabled = true;
    ok.run();
    EXPECT_EQ(ok.statuses, std::vector{AutomationAuthorizationStatus::authorized});
    EXPECT_EQ(ok.waits, (std::vector{100ms, 220ms, 280ms}));
    const auto d = latest();
    // An accepted keystroke is not a success by itself: the check after it rejected the paste, so
    // cgPasteSucceeded stays false while the script's flags are set.
    EXPECT_TRUE(d.cgPasteAttempted && !d.cgPasteSucceeded);
    EXPECT_TRUE(d.appleScriptAttempted && d.appleScriptSucceeded && !d.automationDenied);
    EXPECT_EQ(d.finalDeliveryMethod, "pasteAppleScript");
}

TEST(DeliveryLadder, ClipboardIsWrittenAtMostTwiceAndADirectWriteLeavesItAlone)
{
    Rig second;
    // The first readback differs from "hello", so the text is written again. The list is then
    // empty and the second readback returns what was written, which verifies it.
    second.readbacks = {QStringLiteral("stale")};
    auto r = second.run();
    EXPECT_TRUE(r.clipboardVerified);
    EXPECT_EQ(second.clipboardWrites, 2);

    Rig never;
    // Both readbacks fail, one without text and one with other text. There is no third write.
    never.readbacks = {std::nullopt, QStringLiteral("other")};
    r = never.run();
    EXPECT_FALSE(r.clipboardVerified);
    EXPECT_EQ(never.clipboardWrites, 2);
    EXPECT_EQ(r.method, Method::pasteCGEvent) << "an unverified clipboard does not stop the ladder";

    // A write that some other path verified is taken as delivered.
    Rig direct;
    // The numbers must agree for the write to count as verified: "ab" plus "hello" is 7 units
    // long, so the caret is expected at 7, which is also where field() puts it in the after
    // snapshot. Both snapshots share one element id.
    DirectWriteAttemptResult attempt;
    attempt.beforeSnapshot = field("ab");
    attempt.afterSnapshot = field("abhello");
    attempt.expectedValue = QStringLiteral("abhello");
    attempt.expectedSelectedRange = AXTextSelection{7, 0};
    attempt.writeCallSucceeded = true;
    direct.directWrite = attempt;
    r = direct.run();
    // Neither a verified clipboard nor a sent keystroke is reported, because neither was needed.
    EXPECT_EQ(r, (TextDeliveryAttemptResult{Method::directTextField, false, false}));
    EXPECT_EQ(direct.clipboardWrites, 0);
    EXPECT_EQ(latest().finalDeliveryMethod, "directTextField");
    // On this rung the path is the source name that run() passes in, not the name of a rung.
    EXPECT_EQ(latest().deliveryPath, "dictationSession");
}

TEST(DeliveryLadder, LogsCountsNotTheUsersText)
{
    // Must exist before the run, or the lines to be checked are not captured.
    test::LiveLogCapture logs;
    Rig rig;
    PasteConfirmation seen = notConfirmed(Reason::targetRejectedPaste, 6);
    // The preview is six characters long to agree with the delta of 6. The log may give that
    // length as previewChars=6 but never the characters.
    seen.observedDeltaPreview = QStringLiteral("secret");
    rig.checks = {seen};
    rig.run(QStringLiteral("0123456789"));
    const QStringList lines = logs.lines();
    EXPECT_TRUE(lines.filter(QStringLiteral("secret")).isEmpty()) << lines.join('\n').toStdString();
    EXPECT_EQ(logs.matching(QStringLiteral("previewChars=6")).size(), 1);
    EXPECT_EQ(logs.matching(QStringLiteral("delivery.cgEventPaste.substantialDelta — treating as successful (delta=6, expected=10)")).size(), 1);
    const QStringList final = logs.matching(QStringLiteral("delivery.final method=clipboardOnly failureReason=targetRejectedPaste"));
    ASSERT_EQ(final.size(), 1);
    // Even a delta treated as successful ends in a warning, since the paste was not confirmed.
    EXPECT_TRUE(final[0].contains(QStringLiteral("[WARNING]")));
    // The default direct write writes nothing, so it leaves no rung-1 lines.
    EXPECT_TRUE(logs.matching(QStringLiteral("delivery.axDirect")).isEmpty());
    EXPECT_EQ(logs.matching(QStringLiteral("beforeSnapshot=ok(42:AXTextField)")).size(), 1);

    // The exported report is a second way out for the preview, so it is checked apart from the
    // log: it too gives the length only.
    const QString report = AppLogger::shared().exportDiagnosticReport();
    EXPECT_FALSE(report.contains("secret"));
    EXPECT_TRUE(report.contains("Observed Delta Length: 6\n"));
    EXPECT_TRUE(report.contains("Delivery Path: bestEffortPaste.unconfirmed\n"));
    EXPECT_TRUE(report.contains("Failure Reason: targetRejectedPaste\n"));
}

namespace {
// Counts cancellations and keeps what it was armed with. The epoch moves on with each arming and
// each cancellation, so a delivery that remembers its own epoch can tell whether another one has
// taken over since.
struct FakeLearner : VocabularyDeliveryLearner {
    QCoro::Task<std::optional<Handle>> recordDelivery(QString text, std::optional<QString>, DictationMode, QUuid source,
                                                      AXDeliverySnapshot initial) override
    {
        ++epoch;
        recorded = initial;
        deliveredText = text;
        // The handle carries the epoch after the increment, so it matches deliveryEpoch() until
        // the next arming or cancellation.
        std::optional<Handle> h = Handle{source, epoch};
        co_return h;
    }
    QCoro::Task<void> cancelActiveDeliveryForNewDelivery() override
    {
        ++epoch;
        ++cancels;
        co_return;
    }
    quint64 deliveryEpoch() const override { return epoch; }
    quint64 epoch = 0;
    int cancels = 0;
    std::optional<AXDeliverySnapshot> recorded;
    QString deliveredText;
};
} // namespace

TEST(DeliveryLadder, ArmsLearningAndEndsItUnlessTheTextArrived)
{
    const VocabularyDeliveryContext context{QStringLiteral("org.example.editor"), DictationMode::dictate, QUuid::createUuid()};
    struct Case { const char *name; std::function<void(Rig &)> arrange; std::optional<VocabularyDeliveryContext> context; int cancels; };
    // Learning goes on when the text arrived or may have arrived, and is cancelled once when it
    // only reached the clipboard. Without a context nothing is armed, yet a capture left from an
    // earlier delivery still has to end, hence one cancellation there too.
    const Case cases[] = {
        {"confirmed paste keeps learning", [](Rig &) {}, context, 0},
        {"best effort keeps learning", [](Rig &r) { r.checks = {notConfirmed(Reason::targetUnreadable)}; }, context, 0},
        {"clipboard-only ending ends it later", [](Rig &r) { r.trusted = false; }, context, 1},
        {"no context: any capture is ended first", [](Rig &) {}, std::nullopt, 1},
    };
    for (const auto &c : cases) {
        Rig rig;
        c.arrange(rig);
        auto learner = std::make_shared<FakeLearner>();
        rig.run(QStringLiteral("cd"), c.context, [&](auto o) {
            o.learner = [learner] { return std::static_pointer_cast<VocabularyDeliveryLearner>(learner); };
            return o;
        });
        // The cancellation after a clipboard-only ending runs from the event loop; without
        // draining it, that row would still count 0.
        test::drainEvents();
        EXPECT_EQ(learner->cancels, c.cancels) << c.name;
    }

    // The learner is armed with the field as it should read afterwards.
    Rig rig;
    auto learner = std::make_shared<FakeLearner>();
    rig.run(QStringLiteral("😀"), context, [&](auto o) {
        o.learner = [learner] { return std::static_pointer_cast<VocabularyDeliveryLearner>(learner); };
        return o;
    });
    ASSERT_TRUE(learner->recorded);
    // The rig's field keeps reading "ab" throughout, so this value can only have been computed
    // from the snapshot before the paste. The caret is at 4 because the emoji takes two UTF-16
    // units: 2 + 2.
    EXPECT_EQ(learner->recorded->value, QStringLiteral("ab😀"));
    EXPECT_EQ(learner->recorded->selectedRange, (AXTextSelection{4, 0}));

    // A newer delivery armed meanwhile is left alone.
    Rig secure;
    // Without trust the delivery ends on the clipboard, which would normally cancel the learning.
    secure.trusted = false;
    auto busy = std::make_shared<FakeLearner>();
    secure.run(QStringLiteral("x"), context, [&](auto o) {
        o.learner = [busy] { return std::static_pointer_cast<VocabularyDeliveryLearner>(busy); };
        return o;
    });
    // Has to come between the run and the draining: the pending cancellation then finds an epoch
    // other than its own and does nothing.
    busy->epoch += 5;
    test::drainEvents();
    EXPECT_EQ(busy->cancels, 0);
}

TEST(DeliveryLadder, ExpectedSnapshotSplicesAtTheSelection)
{
    AXDeliverySnapshot s = field(QStringLiteral("a😀b"));
    // In UTF-16 units the emoji occupies 1 and 2, so this selects exactly the emoji. "XY" replaces
    // it, and the caret lands after the insertion at 1 + 2 = 3.
    s.selectedRange = AXTextSelection{1, 2};
    const auto e = VocabularyDeliveryLearner::expectedSnapshot(QStringLiteral("XY"), s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, QStringLiteral("aXYb"));
    EXPECT_EQ(e->selectedRange, (AXTextSelection{3, 0}));
    EXPECT_EQ(e->elementID, s.elementID);
    // One selection starts before the text; the other ends at 3 + 2 = 5, past the four units of
    // the value. Both give no snapshot instead of being clamped.
    for (AXTextSelection bad : {AXTextSelection{-1, 0}, AXTextSelection{3, 2}}) {
        s.selectedRange = bad;
        EXPECT_FALSE(VocabularyDeliveryLearner::expectedSnapshot(QStringLiteral("x"), s));
    }
    s.selectedRange.reset();
    EXPECT_FALSE(VocabularyDeliveryLearner::expectedSnapshot(QStringLiteral("x"), s));
    // This snapshot has a valid selection at 0, so the refusal comes from the secure flag alone.
    EXPECT_FALSE(VocabularyDeliveryLearner::expectedSnapshot(QStringLiteral("x"), field("", true)));
}
