// Snapshots of the focused field, their identities and retries, value
// observation, and the scripted paste child.
#include "Platform/Accessibility/FakeAccessibility.h"
#include "Services/Delivery/AXValueObservation.h"
#include "Services/Delivery/ScriptedPasteRunner.h"
#include "Services/Delivery/TextDeliveryCoordinator.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace std::chrono_literals;

namespace {
// Test bench that wires a real coordinator to fakes: the accessibility tree, a fixed application
// name, and a sleep that records the requested delay and returns at once, so retries cost no real
// time. The lambdas capture this, so a Desk must stay where it was built, and the members they use
// are declared before the coordinator so that they outlive it.
struct Desk {
    FakeAccessibility ax;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void()> onSleep;
    TextDeliveryCoordinator coordinator{[this]() -> Accessibility & { return ax; },
                                        [] { return std::optional<QString>(QStringLiteral("org.example.editor")); },
                                        [this](std::chrono::nanoseconds d) -> QCoro::Task<void> {
                                            sleeps.push_back(d);
                                            // Runs between two attempts, after the delay is
                                            // recorded, which lets a test change the focus just
                                            // before the next try.
                                            if (onSleep)
                                                onSleep();
                                            // Makes the lambda a coroutine; it finishes without
                                            // ever suspending on a timer.
                                            co_return;
                                        }};
    Desk()
    {
        // The pid 42 becomes the first half of the stableID, "42:AXTextField"; {5, 0} is a caret
        // after the fifth letter with nothing selected. Field b shares the pid, so the tests tell
        // the two apart by elementID.
        ax.addTextField("a", 42, "win", QStringLiteral("hello"), {5, 0});
        ax.addTextField("b", 42, "win", QStringLiteral("other"), {0, 0});
        ax.focus("a");
    }
    AXDeliverySnapshot snap(const char *id) { return coordinator.snapshot(FakeAccessibility::element(id)); }
};
} // namespace

TEST(TextDeliveryCoordinator, SnapshotsReadTheFieldAndRememberOnlyTheLastElement)
{
    Desk desk;
    const auto a1 = desk.snap("a");
    EXPECT_EQ(a1.stableID, "42:AXTextField");
    EXPECT_EQ(a1.value, "hello");
    EXPECT_EQ(a1.selectedRange, (AXTextSelection{5, 0}));
    EXPECT_TRUE(a1.canDirectWrite);
    EXPECT_FALSE(a1.isSecure);
    // Two snapshots in a row of the same element must share an elementID.
    EXPECT_EQ(desk.snap("a").elementID, a1.elementID);
    const auto b = desk.snap("b");
    EXPECT_NE(b.elementID, a1.elementID);
    EXPECT_NE(desk.snap("a").elementID, a1.elementID) << "A after B is a new identity";

    // Unreadable parts fall back; the snapshot itself is always there.
    desk.ax.setAttribute("b", "AXValue", AXAttributeResult::error(AXResult::cannotComplete));
    desk.ax.removeAttribute("b", "AXSelectedTextRange");
    // The odd capitals check that the secure-field match on the role description ignores case.
    desk.ax.setAttribute("b", "AXRoleDescription", AXAttributeResult::ok(AXAttributeValue::ofText("SeCuRe text field")));
    desk.ax.setPID("b", std::nullopt);
    desk.ax.removeAttribute("b", "AXRole");
    // Several parts are broken at once, so canDirectWrite being false here does not show which of
    // them decided it. The missing pid turns into 0 and the missing role into "unknown".
    const auto odd = desk.snap("b");
    EXPECT_EQ(odd.value, QString());
    EXPECT_FALSE(odd.selectedRange);
    EXPECT_FALSE(odd.canDirectWrite);
    EXPECT_TRUE(odd.isSecure);
    EXPECT_EQ(odd.stableID, "0:unknown");
}

TEST(TextDeliveryCoordinator, RetriesAnUnreadableFocusAndLogsEachFailureOnce)
{
    test::LiveLogCapture logs;
    Desk desk;
    desk.ax.focus(QString());
    EXPECT_FALSE(QCoro::waitFor(desk.coordinator.captureSnapshotWithRetry(3, 80ms)));
    // Three attempts need only two pauses: there is none after the last failure, and the delay
    // does not grow.
    EXPECT_EQ(desk.sleeps, (std::vector<std::chrono::nanoseconds>{80ms, 80ms}));
    EXPECT_EQ(logs.matching("ax.snapshot failed after 3 attempts app=org.example.editor").size(), 1);

    desk.sleeps.clear();
    // Focus arrives during the first pause, so attempt 2 succeeds and the third is never made.
    desk.onSleep = [&] { desk.ax.focus("a"); };
    const auto got = QCoro::waitFor(desk.coordinator.captureSnapshotWithRetry(3, 80ms));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, "hello");
    EXPECT_EQ(desk.sleeps.size(), 1u);
    EXPECT_EQ(logs.matching("ax.snapshot recovered on attempt 2/3").size(), 1);

    // One line per distinct failure code, one when focus comes back.
    desk.ax.focus(QString());
    for (int i = 0; i < 10; ++i)
        desk.coordinator.focusedElement();
    // The focus is still unreadable but the error code changes, which earns a new line without a
    // recovery in between.
    desk.ax.setTrusted(false);
    desk.coordinator.focusedElement();
    desk.ax.setTrusted(true);
    desk.ax.focus("a");
    desk.coordinator.focusedElement();
    desk.coordinator.focusedElement();
    // The recovery in the second capture clears the remembered code, so the same noValue is logged
    // again for the ten calls, but once, not ten times.
    EXPECT_EQ(logs.matching("ax.focusedElement failed error=").size(), 3) << "the first run above, noValue, apiDisabled";
    EXPECT_EQ(logs.matching("ax.focusedElement failed error=-25211 app=org.example.editor").size(), 1);
    // One from the retry that succeeded and one from the first call after focus returned; the call
    // after that adds nothing.
    EXPECT_EQ(logs.matching("ax.focusedElement recovered").size(), 2);

    // Field a still has the focus, so the lost trust alone makes the capture come back empty.
    desk.ax.setTrusted(false);
    EXPECT_FALSE(desk.coordinator.captureSnapshot());
}

TEST(AXValueObservation, ReportsNewValuesUntilReleased)
{
    FakeAccessibility ax;
    ax.addTextField("f", 42, "win", QStringLiteral("a"), {1, 0});
    QStringList seen;
    auto obs = AXValueObservation::create(ax, FakeAccessibility::element("f"), [&](const QString &v) { seen << v; });
    ASSERT_TRUE(obs);
    ax.setText("f", QStringLiteral("ab"), {2, 0});
    ax.post("f", AXNotification::valueChanged);
    EXPECT_TRUE(seen.isEmpty()) << "reported after the callback returns";
    // Reports go through the event loop, so nothing reaches seen until it is drained.
    test::drainEvents();
    ax.setAttribute("f", "AXValue", AXAttributeResult::ok(AXAttributeValue::ofNumber(3)));
    ax.post("f", AXNotification::valueChanged);
    ax.setAttribute("f", "AXValue", AXAttributeResult::error(AXResult::cannotComplete));
    ax.post("f", AXNotification::valueChanged);
    test::drainEvents();
    // Three posts give two reports: the number and the failed read together add a single empty
    // string, and the number never appears as "3".
    EXPECT_EQ(seen, (QStringList{"ab", ""}));

    ax.setText("f", QStringLiteral("abc"), {3, 0});
    ax.post("f", AXNotification::valueChanged);
    // Releasing the observation must also remove its registration from the accessibility object,
    // as the count below checks.
    obs.reset();
    test::drainEvents();
    EXPECT_EQ(seen.size(), 2) << "a report queued before release is dropped";
    EXPECT_EQ(ax.registrationCount(), 0);

    ax.failingNotifications.insert(AXNotification::valueChanged);
    EXPECT_FALSE(AXValueObservation::create(ax, FakeAccessibility::element("f"), [](const QString &) {}));
    // Cleared so that the next failure comes from creating the observer and not from registering
    // the notification.
    ax.failingNotifications.clear();
    ax.failObserverCreate = true;
    EXPECT_FALSE(AXValueObservation::create(ax, FakeAccessibility::element("f"), [](const QString &) {}));
}

TEST(ScriptedPasteRunner, ReportsTheChildHonestlyAndNeverWaitsForever)
{
    using Command = ScriptedPasteRunner::Command;
    const auto run = [](Command c) { return QCoro::waitFor(ScriptedPasteRunner::run(std::move(c))); };

    // A child that hangs is stopped after its time-out and counts as failed.
    QElapsedTimer clock;
    clock.start();
    // With exec, sleep replaces the shell, so stopping the child stops the sleep itself and leaves
    // no orphan behind.
    const auto hung = run(Command{"/bin/sh", {"-c", "exec sleep 30"}, 300ms});
    // A loose bound for slow machines, yet far below the 30 seconds the child would take by
    // itself.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(hung.launched);
    // A timed-out child did launch but has no exit code, which separates it from both a failed
    // start and a non-zero exit.
    EXPECT_FALSE(hung.exitCode);
    ASSERT_TRUE(hung.errorOutput);
    EXPECT_TRUE(hung.errorOutput->contains("did not finish within 300 ms"));

    // Standard output is never read, so a flood of it cannot block the child.
    const auto noisy = run(Command{"/bin/sh", {"-c", "head -c 4000000 /dev/zero; echo '  refused by display ' >&2; exit 3"}, 5000ms});
    // The exit code 3 is kept, and the error text loses its outer spaces and the newline from
    // echo.
    EXPECT_EQ(noisy, (AppleScriptPasteExecution{true, 3, QStringLiteral("refused by display")}));

    // Error output of nothing but whitespace is reported as no text at all, not as an empty
    // string.
    const auto quiet = run(Command{"/bin/sh", {"-c", "printf '  \\n\\t' >&2"}, 5000ms});
    EXPECT_EQ(quiet, (AppleScriptPasteExecution{true, 0, std::nullopt}));

    // A program that cannot start still yields an explanation, though no child ever wrote one.
    const auto missing = run(Command{"/nonexistent/xdotool", {"key", "ctrl+v"}, 5000ms});
    EXPECT_FALSE(missing.launched);
    EXPECT_FALSE(missing.exitCode);
    EXPECT_TRUE(missing.errorOutput && !missing.errorOutput->isEmpty());

    const auto standard = ScriptedPasteRunner::standardCommand(false);
    EXPECT_EQ(standard.program, "xdotool");
    EXPECT_EQ(standard.arguments, (QStringList{"key", "--clearmodifiers", "ctrl+v"}));
    // The flag changes the key chord, from ctrl+v to ctrl+shift+v, which must stay the last
    // argument.
    EXPECT_EQ(ScriptedPasteRunner::standardCommand(true).arguments.last(), "ctrl+shift+v");
}
