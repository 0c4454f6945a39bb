// Selection capture against another application on a real X display: the copy
// chord, the clipboard read, and the restore of the earlier clipboard with all
// its formats. The test re-runs itself on that display, since the test main
// picks the Qt platform before any test starts.
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/SelectionCaptureService.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

const char *kInner = "BRINTOVALE_SELECTION_LIVE_INNER";

class TargetApp {
public:
    bool start(const QStringList &args = {})
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(SELECTION_TARGET_APP), args);
        return process.waitForStarted(5000) && readLine(10000) == "ready";
    }
    ~TargetApp()
    {
        if (process.state() != QProcess::NotRunning) {
            process.write("quit\n");
            if (!process.waitForFinished(2000))
                process.kill();
            process.waitForFinished(2000);
        }
    }
    QByteArray readLine(int ms = 5000)
    {
        test::waitUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, ms);
        return process.readLine().trimmed();
    }
    QByteArray command(const QByteArray &cmd)
    {
        process.write(cmd + '\n');
        return readLine();
    }
    QJsonObject clipboard() { return QJsonDocument::fromJson(command("dumpclip")).object(); }
    int copies() { return command("copies").toInt(); }
    qint32 pid() const { return qint32(process.processId()); }
    QProcess process;
};

std::optional<QString> capture() { return QCoro::waitFor(SelectionCaptureService::captureSelectedText()); }

// Every format the application offered before reads back with the same bytes.
void expectSameFormats(const QJsonObject &before, const QJsonObject &after)
{
    for (auto it = before.begin(); it != before.end(); ++it)
        EXPECT_EQ(after.value(it.key()).toString().toStdString(), it.value().toString().toStdString()) << it.key().toStdString();
}

bool runInner(const char *testName)
{
    QProcess inner;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("BRINTOVALE_TEST_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QString::fromLatin1(kInner), QStringLiteral("1"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    inner.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QLatin1String(testName)});
    return inner.waitForStarted(5000) && inner.waitForFinished(200000) && inner.exitStatus() == QProcess::NormalExit
        && inner.exitCode() == 0;
}

} // namespace

TEST(SelectionCaptureLive, CopiesTheSelectionAndPutsTheEarlierClipboardBack)
{
    if (qEnvironmentVariableIsEmpty(kInner)) {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !qEnvironmentVariableIsEmpty("BRINTOVALE_TEST_DISPLAY"));
        EXPECT_TRUE(runInner("SelectionCaptureLive.CopiesTheSelectionAndPutsTheEarlierClipboardBack"))
            << "the run on the X display failed (its output is above)";
        return;
    }
    TargetApp app;
    ASSERT_TRUE(app.start()) << "target application did not start";
    ASSERT_TRUE(test::waitUntil([&] { return Workspace::shared().frontmostPID() == app.pid(); }, 10000))
        << "target application never came to the front";

    // The target owns the clipboard with three formats, one of them binary.
    ASSERT_EQ(app.command("clip"), "ok");
    const QJsonObject before = app.clipboard();
    ASSERT_EQ(before.size(), 3);

    ASSERT_EQ(app.command("set 你好 world 😀"), "ok");
    ASSERT_EQ(app.command("select 3 5"), "ok");
    EXPECT_EQ(capture(), QStringLiteral("world"));
    EXPECT_EQ(app.copies(), 1);
    expectSameFormats(before, app.clipboard());

    // Nothing selected: nothing is copied, and the clipboard keeps what it holds.
    ASSERT_EQ(app.command("select 0 0"), "ok");
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_EQ(app.copies(), 2);
    expectSameFormats(before, app.clipboard());

    // An empty clipboard is empty again afterwards.
    Pasteboard::general().clearContents();
    ASSERT_TRUE(test::waitUntil([&] { return app.clipboard().isEmpty(); }, 5000));
    ASSERT_EQ(app.command("select 0 2"), "ok");
    EXPECT_EQ(capture(), QStringLiteral("你好"));
    EXPECT_TRUE(app.clipboard().isEmpty());
}

TEST(SelectionCaptureLive, NeverSendsTheCopyChordToATerminal)
{
    if (qEnvironmentVariableIsEmpty(kInner)) {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !qEnvironmentVariableIsEmpty("BRINTOVALE_TEST_DISPLAY"));
        EXPECT_TRUE(runInner("SelectionCaptureLive.NeverSendsTheCopyChordToATerminal"))
            << "the run on the X display failed (its output is above)";
        return;
    }
    TargetApp terminal;
    ASSERT_TRUE(terminal.start({QStringLiteral("--class"), QStringLiteral("xterm")}));
    ASSERT_TRUE(test::waitUntil([&] { return Workspace::shared().frontmostPID() == terminal.pid(); }, 10000));
    ASSERT_EQ(Workspace::shared().frontmostApplication()->bundleIdentifier, QStringLiteral("xterm"));
    ASSERT_EQ(terminal.command("clip"), "ok");
    const QJsonObject before = terminal.clipboard();
    ASSERT_EQ(terminal.command("set sleep 100"), "ok");
    ASSERT_EQ(terminal.command("select 0 5"), "ok");

    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_EQ(terminal.copies(), 0) << "a Ctrl+C reached the terminal";
    EXPECT_EQ(terminal.clipboard(), before);
}
