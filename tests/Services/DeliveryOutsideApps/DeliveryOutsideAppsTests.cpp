// Delivery into applications not written here, on the test X server with the
// accessibility bus: GTK entries and a text view, Chromium's textarea, input and
// password input, Firefox ESR's textarea, a VTE terminal and xterm, and a keyboard
// layout without Latin letters. Each test re-runs itself on that
// display, since the test main picks the Qt platform before any test starts.
//
// Most cases first open a fresh accessibility connection, which has seen no
// focus event: the situation of a field that was focused before we listened.
#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Logging/AppLogger.h"
#include "Platform/Logging/DeliveryDiagnostics.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/DictationDeliveryService.h"
#include "Services/Delivery/PreparedDictationDelivery.h"
#include "Services/Delivery/PreparedDictationDeliveryTarget.h"
#include "Services/Delivery/TextDeliveryCoordinator.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"
#include "tests/Support/TimeScale.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>

// X11 last: its macros clash with Qt and gtest names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace brintovale;
using Method = RealtimeDictationDeliveryMethod;

namespace {

const QString python = QStringLiteral("/usr/bin/python3");

QString targetApp(const char *name) { return test::sourceDir() + QStringLiteral("/tests/Support/TargetApps/") + QLatin1String(name); }

// The outer run: checks the services and runs the test again on the display.
#define RUN_ON_TEST_DISPLAY(timeoutMs, ...)                                                                   \
    do {                                                                                                      \
        if (!test::isDisplayRun()) {                                                                          \
            BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !test::testDisplay().isEmpty()); \
            BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")); \
            for (const char *program : {__VA_ARGS__})                                                         \
                BRINTOVALE_REQUIRE_SERVICE(program, !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty()); \
            EXPECT_TRUE(test::rerunOnTestDisplay(timeoutMs));                                                 \
            return;                                                                                           \
        }                                                                                                     \
    } while (0)

// Turns the bus on for applications started from now on, and fails the test
// when it cannot be reached.
::testing::AssertionResult accessibilityOn()
{
    if (!Accessibility::shared().requestTrust())
        return ::testing::AssertionFailure() << "the accessibility bus cannot be reached";
    return ::testing::AssertionSuccess();
}

// A new connection that has seen no focus event yet.
void listenAfresh()
{
    auto ax = AtspiAccessibility::connect(800, [] { return Workspace::shared().frontmostPID(); });
    ASSERT_TRUE(ax) << "no accessibility connection";
    Accessibility::setShared(ax);
}

bool frontIs(qint64 pid, int timeoutMs = 30000)
{
    return test::waitUntil([&] { return Workspace::shared().frontmostPID() == std::optional<qint32>(qint32(pid)); },
                           timeoutMs);
}

TextDeliveryAttemptResult ladder(const QString &text)
{
    return QCoro::waitFor(
        DictationDeliveryService::attemptTextDelivery(text, QStringLiteral("dictationSession"), std::nullopt, [] {}, {}));
}

DeliveryDiagnostics trace() { return AppLogger::shared().latestDeliveryDiagnostics().value_or(DeliveryDiagnostics{}); }

std::string traceText() { return trace().summaryLines().join(QLatin1Char('\n')).toStdString(); }

// Captures until the front application's field is there, or the time is up.
PreparedDeliveryAdmission captureUntil(const std::function<bool(const PreparedDeliveryAdmission &)> &done, int ms = 15000)
{
    PreparedDeliveryAdmission admission;
    test::waitUntil(
        [&] {
            admission = PreparedDictationDeliveryTarget::captureAdmission();
            return done(admission);
        },
        ms);
    return admission;
}

DictationDeliveryReport deliverContinuous(const QString &text, const std::shared_ptr<PreparedDictationDeliveryTarget> &target)
{
    const auto receipt = PreparedDictationDelivery::copyLatestText(text);
    if (!receipt)
        return {};
    return QCoro::waitFor(PreparedDictationDelivery::deliverContinuousReporting(text, target, {}, receipt));
}

// A program started for one test and killed at its end.
class Program {
public:
    ~Program() { test::endProcess(m_process); }
    bool start(const QString &program, const QStringList &args)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(program, args);
        return m_process.waitForStarted(10000);
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The title of the front window (the browser page reports its fields there).
QString frontWindowTitle()
{
    const auto front = Workspace::shared().frontmostApplication();
    if (!front || !front->windowId)
        return {};
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(front->windowId), QStringLiteral("_NET_WM_NAME")});
    xprop.waitForFinished(5000);
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput());
    const qsizetype quote = out.indexOf(QLatin1Char('"'));
    return quote < 0 ? QString() : out.mid(quote + 1).section(QLatin1Char('"'), 0, 0);
}

// The whole test screen, when BRINTOVALE_SCREENSHOT_DIR names a folder.
void screenshot(const char *name)
{
    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (dir.isEmpty() || !QGuiApplication::primaryScreen())
        return;
    test::drainEvents();
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// Gives the program's window the keyboard focus: without a window manager a
// terminal does not take it by itself.
bool focusWindow(const char *windowClassName, qint64 pid)
{
    return test::waitUntil(
        [&] {
            test::runProgram(QStringLiteral("xdotool"),
                             {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
                              QLatin1String(windowClassName), QStringLiteral("windowfocus")},
                             5000);
            return Workspace::shared().frontmostPID() == std::optional<qint32>(qint32(pid));
        },
        30000);
}

void pressKeys(const QString &keys) { test::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}, 10000); }

} // namespace

// A stopped process answers no accessibility call: each one waits out its
// time-out. Our own event loop must keep running meanwhile.
TEST(OutsideApps, AnApplicationThatStopsAnsweringDoesNotStopOurEventLoop)
{
    RUN_ON_TEST_DISPLAY(120000, "xdotool");
    ASSERT_TRUE(accessibilityOn());
    test::TargetAppProcess app;
    ASSERT_TRUE(app.start(python, {targetApp("gtk_fields.py"), QStringLiteral("--focus"), QStringLiteral("entry")}))
        << "the GTK window did not start";
    ASSERT_TRUE(frontIs(app.pid())) << "the GTK window never came to the front";
    const auto focusedNow = [] {
        Accessibility &ax = Accessibility::shared();
        const AXAttributeResult r = ax.copyAttribute(ax.systemWideElement(), QStringLiteral("AXFocusedUIElement"));
        return r.code == AXResult::success && r.value.kind == AXAttributeValue::Kind::element;
    };
    // A fresh connection has seen no focus event, so it asks the application.
    const auto focused = [&] {
        listenAfresh();
        return focusedNow();
    };
    ASSERT_TRUE(test::waitUntil(focused)) << "the entry is never found while the window answers";

    struct Resume {
        qint32 pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{app.pid()};
    listenAfresh();
    ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);

    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
        ++ticks;
    });
    timer.start();
    sinceTick.start();
    QElapsedTimer call;
    call.start();
    const bool found = focusedNow();
    const qint64 callMs = call.elapsed();
    timer.stop();
    longestGap = std::max(longestGap, sinceTick.elapsed()); // the gap still open at the end counts too
    std::printf("stopped target: the focus read took %lld ms; our timer fired %d times, longest gap %lld ms\n",
                static_cast<long long>(callMs), ticks, static_cast<long long>(longestGap));
    EXPECT_FALSE(found);
    // It did wait on the stopped application...
    EXPECT_GE(callMs, 700);
    // ...while our timer kept firing (a blocked thread shows one gap as long as the call).
    EXPECT_LT(longestGap, callMs / 2);
    EXPECT_GE(ticks, 10);

    ::kill(app.pid(), SIGCONT);
    EXPECT_TRUE(test::waitUntil(focused)) << "the entry is not found again once the window answers";
}

TEST(OutsideApps, GtkEntriesAndPasswordFocusedBeforeWeListened)
{
    RUN_ON_TEST_DISPLAY(180000, "xdotool");
    ASSERT_TRUE(accessibilityOn());
    test::TargetAppProcess app;
    ASSERT_TRUE(app.start(python, {targetApp("gtk_fields.py"), QStringLiteral("--focus"), QStringLiteral("password")}))
        << "the GTK window did not start";
    ASSERT_TRUE(frontIs(app.pid())) << "the GTK window never came to the front";
    ASSERT_EQ(app.commandJson("dump").value(QStringLiteral("focus")).toString(), QStringLiteral("password"));

    // The password entry: never a paste chord, the text stays on the clipboard.
    const QString text = QStringLiteral("口述 text 😀");
    listenAfresh();
    EXPECT_EQ(ladder(text), (TextDeliveryAttemptResult{Method::clipboardOnly, true, false})) << traceText();
    EXPECT_EQ(trace().failureReason, QStringLiteral("secureField"));
    EXPECT_FALSE(trace().cgPasteAttempted);
    test::drainEvents();
    EXPECT_EQ(app.commandJson("dump").value(QStringLiteral("password")).toString(), QString());
    EXPECT_EQ(Pasteboard::general().string(), text);
    listenAfresh();
    const auto secret = PreparedDictationDeliveryTarget::captureAdmission();
    EXPECT_FALSE(secret.target);
    EXPECT_EQ(secret.captureFailureReason, AXCaptureFailureReason::secure);
    EXPECT_FALSE(secret.compatibilityEligible);

    // The entry and the text view: pasted and confirmed by reading them back.
    for (const char *field : {"entry", "view"}) {
        SCOPED_TRACE(field);
        ASSERT_EQ(app.command(QByteArray("focus ") + field), "ok");
        ASSERT_TRUE(test::waitUntil([&] { return app.commandJson("dump").value(QStringLiteral("focus")).toString() == QLatin1String(field); }));
        listenAfresh();
        EXPECT_EQ(ladder(text), (TextDeliveryAttemptResult{Method::pasteCGEvent, true, true})) << traceText();
        EXPECT_EQ(trace().deliveryPath, QStringLiteral("cgPaste"));
        EXPECT_TRUE(test::waitUntil([&] { return app.commandJson("dump").value(QLatin1String(field)).toString() == text; }));
    }

    // The prepared path into the entry, captured without a focus event. GTK
    // selects an entry's text when it takes the focus: the paste replaces it.
    ASSERT_EQ(app.command("set entry 前文"), "ok");
    ASSERT_EQ(app.command("focus entry"), "ok");
    ASSERT_TRUE(captureUntil([](const auto &a) { return a.target && a.target->original.value == QStringLiteral("前文"); }).target);
    listenAfresh();
    const auto entry = PreparedDictationDeliveryTarget::captureAdmission();
    ASSERT_TRUE(entry.target);
    EXPECT_EQ(entry.target->original.selection, (AXTextSelection{0, 2}));
    EXPECT_EQ(deliverContinuous(text, entry.target).outcome, DictationDeliveryOutcome::confirmedDelivery);
    EXPECT_EQ(app.commandJson("dump").value(QStringLiteral("entry")).toString(), text);
    screenshot("outside-gtk-fields");
}

namespace {

// Texts whose characters the accessibility bus counts in code points and the page in
// UTF-16 units, pasted into the focused field (holding `before` characters by the
// page's count, as `lengths` reports) and confirmed: at its end, then at its start,
// in front of what it holds.
// Whether the focused field of the active window says, over the accessibility bus as a
// screen reader asks it (from a process of its own, as a reader is), that its caret is
// at its end (or its start), within the time.
bool caretAtEdge(bool atEnd, int timeoutMs = 10000)
{
    static const char *script = R"(
import sys, time
import pyatspi
def at_edge(node, end, depth=0):
    if depth > 40:
        return False
    if node.getState().contains(pyatspi.STATE_FOCUSED):
        try:
            text = node.queryText()
            if text.caretOffset == (text.characterCount if end else 0):
                return True
        except NotImplementedError:
            pass
    return any(at_edge(node.getChildAtIndex(i), end, depth + 1) for i in range(node.childCount)
               if node.getChildAtIndex(i) is not None)
end, deadline = sys.argv[1] == "end", time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    desktop = pyatspi.Registry.getDesktop(0)
    for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
        try:
            if app is not None and any(w.getState().contains(pyatspi.STATE_ACTIVE) and at_edge(w, end)
                                       for w in (app.getChildAtIndex(j) for j in range(app.childCount)) if w is not None):
                sys.exit(0)
        except Exception:
            pass
    time.sleep(0.05)
sys.exit(1)
)";
    const int timeout = test::scaledMs(timeoutMs);
    return test::runProgram(QStringLiteral("/usr/bin/python3"),
                            {QStringLiteral("-c"), QString::fromLatin1(script), atEnd ? QStringLiteral("end") : QStringLiteral("start"),
                             QString::number(timeout / 1000.0)},
                            timeout + 30000)
        == 0;
}

void expectEmojiConfirmed(const QString &before, const std::function<QString()> &lengths)
{
    const QString emoji = QStringLiteral("👍🏽 ok ❤️ 👨‍👩‍👧 🇨🇳");
    qsizetype count = before.section(QLatin1Char('='), 1).section(QLatin1Char(' '), 0, 0).toInt();
    for (const bool atStart : {false, true}) {
        SCOPED_TRACE(atStart ? "in front of the text" : "at the end");
        pressKeys(atStart ? QStringLiteral("ctrl+Home") : QStringLiteral("ctrl+End"));
        test::drainEvents();
        ASSERT_TRUE(caretAtEdge(!atStart)) << "the caret's move never reached the accessibility bus";
        listenAfresh();
        const auto admission = captureUntil([](const auto &a) { return bool(a.target); });
        ASSERT_TRUE(admission.target);
        EXPECT_EQ(deliverContinuous(emoji, admission.target).outcome, DictationDeliveryOutcome::confirmedDelivery)
            << traceText();
        count += emoji.size();
        const QString field = before.section(QLatin1Char('='), 0, 0);
        EXPECT_TRUE(test::waitUntil([&] { return lengths().contains(field + QLatin1Char('=') + QString::number(count)); }))
            << lengths().toStdString();
    }
}

} // namespace

TEST(OutsideApps, ChromiumTextareaInputAndPasswordInput)
{
    RUN_ON_TEST_DISPLAY(300000, "chromium", "xdotool", "xprop");
    ASSERT_TRUE(accessibilityOn());
    const QString profile = test::makeTempDir(QStringLiteral("chromium"));
    Program browser;
    ASSERT_TRUE(browser.start(QStringLiteral("chromium"),
                              {QStringLiteral("--no-sandbox"), QStringLiteral("--force-renderer-accessibility"),
                               QStringLiteral("--user-data-dir=") + profile, QStringLiteral("--no-first-run"),
                               QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-gpu"),
                               QStringLiteral("--disable-extensions"), QStringLiteral("--disable-sync"),
                               QStringLiteral("--password-store=basic"), QStringLiteral("--window-position=0,0"),
                               QStringLiteral("--window-size=600,400"),
                               QStringLiteral("--app=file://") + targetApp("fields.html") + QStringLiteral("#password")}));
    // One start serves every case: it is by far the slowest step.
    ASSERT_TRUE(test::waitUntil([&] { return frontWindowTitle().contains(QLatin1String("password=0")); }, 120000))
        << "the browser page never came to the front";
    const auto lengths = [] { return frontWindowTitle(); };
    const QString text = QStringLiteral("网页 words");

    // The password input, focused when the page loaded.
    ASSERT_TRUE(test::waitUntil([] { return PreparedDictationDeliveryTarget::captureAdmission().captureFailureReason
                                            == AXCaptureFailureReason::secure; },
                                20000))
        << "the page's focused field never showed on the accessibility bus";
    listenAfresh();
    EXPECT_EQ(ladder(text), (TextDeliveryAttemptResult{Method::clipboardOnly, true, false})) << traceText();
    EXPECT_EQ(trace().failureReason, QStringLiteral("secureField"));
    test::drainEvents();
    EXPECT_EQ(lengths(), QStringLiteral("textarea=0 input=0 password=0"));

    // Back to the input, then the textarea: pasted and confirmed.
    const std::pair<const char *, const char *> fields[] = {{"input", "textarea=0 input=8 password=0"},
                                                            {"textarea", "textarea=8 input=8 password=0"}};
    for (const auto &[field, after] : fields) {
        SCOPED_TRACE(field);
        pressKeys(QStringLiteral("shift+Tab"));
        ASSERT_TRUE(test::waitUntil(
            [] {
                const auto s = TextDeliveryCoordinator::shared().captureSnapshot();
                return s && !s->isSecure && s->value.isEmpty();
            },
            10000));
        listenAfresh();
        EXPECT_EQ(ladder(text), (TextDeliveryAttemptResult{Method::pasteCGEvent, true, true})) << traceText();
        EXPECT_TRUE(test::waitUntil([&] { return lengths() == QLatin1String(after); })) << lengths().toStdString();
    }

    // The prepared path into the textarea, captured without a focus event.
    listenAfresh();
    const auto area = PreparedDictationDeliveryTarget::captureAdmission();
    ASSERT_TRUE(area.target);
    EXPECT_EQ(area.target->original.value, text);
    EXPECT_EQ(deliverContinuous(QStringLiteral("!"), area.target).outcome, DictationDeliveryOutcome::confirmedDelivery);
    EXPECT_TRUE(test::waitUntil([&] { return lengths() == QLatin1String("textarea=9 input=8 password=0"); }))
        << lengths().toStdString();

    // Characters outside the basic plane, a skin-tone modifier, a variation selector
    // and a joined family: confirmed, at the end and in front of text already there.
    expectEmojiConfirmed("textarea=9", lengths);
    screenshot("outside-chromium-fields");
}

// Firefox ESR counts the characters of its fields its own way on the accessibility
// bus: a text with emoji, a variation selector and a joined sequence is still
// confirmed where it landed exactly.
TEST(OutsideApps, FirefoxConfirmsPastedEmoji)
{
    RUN_ON_TEST_DISPLAY(300000, "firefox-esr", "xdotool", "xprop");
    ASSERT_TRUE(accessibilityOn());
    const QString profile = test::makeTempDir(QStringLiteral("firefox"));
    {
        QFile prefs(profile + QStringLiteral("/user.js"));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write("user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                    "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                    "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                    "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                    "user_pref(\"app.update.auto\", false);\n"
                    "user_pref(\"accessibility.force_disabled\", -1);\n");
    }
    qputenv("GNOME_ACCESSIBILITY", "1");
    qputenv("MOZ_DISABLE_CONTENT_SANDBOX", "1");
    Program browser;
    ASSERT_TRUE(browser.start(QStringLiteral("firefox-esr"),
                              {QStringLiteral("--no-remote"), QStringLiteral("--new-instance"), QStringLiteral("--profile"),
                               profile, QStringLiteral("--width=600"), QStringLiteral("--height=400"),
                               QStringLiteral("file://") + targetApp("fields.html") + QStringLiteral("#textarea")}));
    // Without a window manager its window does not take the keyboard by itself.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            test::runProgram(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                         QStringLiteral("--name"), QStringLiteral("textarea=0"),
                                                         QStringLiteral("windowfocus")},
                             5000);
            return frontWindowTitle().contains(QLatin1String("textarea=0"));
        },
        120000))
        << "the browser page never came to the front: " << frontWindowTitle().toStdString();
    const auto lengths = [] { return frontWindowTitle(); };
    ASSERT_TRUE(test::waitUntil(
        [] {
            const auto s = TextDeliveryCoordinator::shared().captureSnapshot();
            return s && !s->isSecure && s->value.isEmpty();
        },
        30000))
        << "the page's focused field never showed on the accessibility bus";
    listenAfresh();
    const auto admission = captureUntil([](const auto &a) { return bool(a.target); });
    ASSERT_TRUE(admission.target);
    EXPECT_EQ(deliverContinuous(QStringLiteral("网页 words"), admission.target).outcome, DictationDeliveryOutcome::confirmedDelivery)
        << traceText();
    ASSERT_TRUE(test::waitUntil([&] { return lengths().contains(QLatin1String("textarea=8")); })) << lengths().toStdString();
    expectEmojiConfirmed(QStringLiteral("textarea=8"), lengths);
    screenshot("outside-firefox-fields");
}

TEST(OutsideApps, TerminalsGetTheirOwnPasteKeysAndAreConfirmedByTheVisibleTail)
{
    RUN_ON_TEST_DISPLAY(240000, "sakura", "xterm", "xdotool");
    ASSERT_TRUE(accessibilityOn());
    const QString dir = test::makeTempDir(QStringLiteral("terminals"));
    const QString sink = targetApp("terminal_sink.sh");

    // A VTE terminal: the prepared path decides from the captured object's
    // role; Ctrl+V would reach the program as a literal ^V.
    {
        const QString out = dir + QStringLiteral("/vte.bin");
        Program terminal;
        ASSERT_TRUE(terminal.start(QStringLiteral("sakura"), {QStringLiteral("-c"), QStringLiteral("80"), QStringLiteral("-r"),
                                                              QStringLiteral("24"), QStringLiteral("-e"), QStringLiteral("sh"),
                                                              sink, out}));
        ASSERT_TRUE(focusWindow("sakura", terminal.pid())) << "the terminal never came to the front";
        ASSERT_TRUE(captureUntil([](const auto &a) { return a.target && a.target->original.value.contains(QLatin1String("ready")); })
                        .target)
            << "the terminal's screen was not captured";
        listenAfresh();
        const auto admission = PreparedDictationDeliveryTarget::captureAdmission();
        ASSERT_TRUE(admission.target);
        EXPECT_TRUE(admission.target->terminal);
        const QString line = QStringLiteral("echo 终端 one");
        EXPECT_EQ(deliverContinuous(line, admission.target).outcome, DictationDeliveryOutcome::confirmedDelivery);
        EXPECT_TRUE(test::waitUntil([&] { return fileBytes(out) == line.toUtf8(); })) << fileBytes(out).toStdString();

        // A long paste scrolls most of itself off the screen: the tail decides.
        QString longText;
        for (int i = 0; longText.size() < 5000; ++i)
            longText += QStringLiteral("word%1 ").arg(i);
        longText.truncate(5000);
        listenAfresh();
        EXPECT_EQ(ladder(longText), (TextDeliveryAttemptResult{Method::pasteCGEvent, true, true})) << traceText();
        EXPECT_TRUE(test::waitUntil([&] { return fileBytes(out) == (line + longText).toUtf8(); }, 15000))
            << fileBytes(out).size() << " bytes arrived";
        screenshot("outside-vte-terminal");
    }

    // xterm has no accessible tree: nothing proves its prompt is not a password
    // prompt, so no paste key is posted into it and the text stays on the clipboard.
    {
        const QString out = dir + QStringLiteral("/xterm.bin");
        Program terminal;
        ASSERT_TRUE(terminal.start(QStringLiteral("xterm"), {QStringLiteral("-geometry"), QStringLiteral("80x24+0+0"),
                                                             QStringLiteral("-e"), QStringLiteral("sh"), sink, out}));
        ASSERT_TRUE(focusWindow("xterm", terminal.pid())) << "xterm never came to the front";
        ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(out); }, 10000));
        listenAfresh();
        const auto admission = PreparedDictationDeliveryTarget::captureAdmission();
        EXPECT_FALSE(admission.target);
        EXPECT_FALSE(admission.compatibilityEligible);
        const QString text = QStringLiteral("xterm 文字");
        const auto receipt = PreparedDictationDelivery::copyLatestText(text);
        ASSERT_TRUE(receipt);
        const auto report = PreparedDictationDelivery::deliverCompatibilityReporting(text, admission, *receipt);
        EXPECT_EQ(report.outcome, DictationDeliveryOutcome::unconfirmedDelivery);
        // Nothing was typed: a key the user types now is the first thing the terminal
        // gets (a paste sent before it would come before it).
        test::drainEvents();
        pressKeys(QStringLiteral("period"));
        ASSERT_TRUE(test::waitUntil([&] { return fileBytes(out).endsWith('.'); }, 10000)) << "the terminal took no key";
        EXPECT_EQ(fileBytes(out), QByteArray(".")) << fileBytes(out).toStdString();
        screenshot("outside-xterm");

        // The ladder cannot read xterm at all, so it cannot rule out a password
        // prompt: the text stays on the clipboard.
        EXPECT_EQ(ladder(QStringLiteral("more")), (TextDeliveryAttemptResult{Method::clipboardOnly, true, false}));
        test::drainEvents();
        pressKeys(QStringLiteral("comma"));
        ASSERT_TRUE(test::waitUntil([&] { return fileBytes(out).endsWith(','); }, 10000)) << "the terminal took no key";
        EXPECT_EQ(fileBytes(out), QByteArray(".,")) << fileBytes(out).toStdString();
    }
}

namespace {

QString layoutQuery()
{
    QProcess p;
    p.start(QStringLiteral("setxkbmap"), {QStringLiteral("-query")});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Whether some key of the server's current keymap gives the Latin letter v.
bool layoutHasLatinV()
{
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return true;
    const bool has = XKeysymToKeycode(d, XK_v) != 0 || XKeysymToKeycode(d, XK_V) != 0;
    XCloseDisplay(d);
    return has;
}

} // namespace

// A keyboard layout without Latin letters alone (Russian): the paste chord still
// reaches a GTK entry and a VTE terminal as Ctrl+V and Ctrl+Shift+V, and the layout is
// as it was afterwards.
TEST(OutsideApps, APasteUnderALayoutWithoutLatinLettersLandsAndLeavesTheLayoutAsItWas)
{
    RUN_ON_TEST_DISPLAY(240000, "setxkbmap", "sakura", "xdotool");
    ASSERT_TRUE(accessibilityOn());
    // The display is the other tests' too: its layout is put back however this ends.
    QString layout = QStringLiteral("us");
    for (const QString &line : layoutQuery().split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("layout:")))
            layout = line.mid(7).trimmed();
    ASSERT_EQ(test::runProgram(QStringLiteral("setxkbmap"), {QStringLiteral("ru")}, 10000), 0);
    struct Restore {
        QString layout;
        ~Restore() { test::runProgram(QStringLiteral("setxkbmap"), {layout}, 10000); }
    } restore{layout};
    const QString russian = layoutQuery();
    ASSERT_TRUE(russian.contains(QLatin1String("layout:     ru"))) << russian.toStdString();
    ASSERT_FALSE(layoutHasLatinV()) << "the Russian layout alone has a Latin v";

    const QString text = QStringLiteral("раскладка layout 文字");
    {
        test::TargetAppProcess app;
        ASSERT_TRUE(app.start(python, {targetApp("gtk_fields.py"), QStringLiteral("--focus"), QStringLiteral("entry")}));
        ASSERT_TRUE(frontIs(app.pid())) << "the GTK window never came to the front";
        listenAfresh();
        ASSERT_TRUE(captureUntil([](const auto &a) { return bool(a.target); }).target);
        const auto entry = PreparedDictationDeliveryTarget::captureAdmission();
        ASSERT_TRUE(entry.target);
        EXPECT_EQ(deliverContinuous(text, entry.target).outcome, DictationDeliveryOutcome::confirmedDelivery) << traceText();
        EXPECT_EQ(app.commandJson("dump").value(QStringLiteral("entry")).toString(), text);
    }
    {
        const QString out = test::makeTempDir(QStringLiteral("ru-terminal")) + QStringLiteral("/vte.bin");
        Program terminal;
        ASSERT_TRUE(terminal.start(QStringLiteral("sakura"), {QStringLiteral("-c"), QStringLiteral("80"), QStringLiteral("-r"),
                                                              QStringLiteral("24"), QStringLiteral("-e"), QStringLiteral("sh"),
                                                              targetApp("terminal_sink.sh"), out}));
        ASSERT_TRUE(focusWindow("sakura", terminal.pid())) << "the terminal never came to the front";
        ASSERT_TRUE(captureUntil([](const auto &a) { return a.target && a.target->original.value.contains(QLatin1String("ready")); })
                        .target);
        listenAfresh();
        const auto admission = PreparedDictationDeliveryTarget::captureAdmission();
        ASSERT_TRUE(admission.target);
        EXPECT_EQ(deliverContinuous(text, admission.target).outcome, DictationDeliveryOutcome::confirmedDelivery) << traceText();
        EXPECT_TRUE(test::waitUntil([&] { return fileBytes(out) == text.toUtf8(); })) << fileBytes(out).toStdString();
    }

    // The key lent the letter is given back: the keymap and the layout are Russian alone again.
    EXPECT_TRUE(test::waitUntil([] { test::drainEvents(); return !layoutHasLatinV(); }, 15000));
    EXPECT_EQ(layoutQuery(), russian);
}
