// Selection capture against another application on a real X display: the copy
// chord, the clipboard read, and the restore of the earlier clipboard with all
// its formats. The test re-runs itself on that display, since the test main
// picks the Qt platform before any test starts.
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/SelectionCaptureService.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QCoroTask>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// The selection target application (helper/SelectionTargetApp.cpp).
class TargetApp : public test::TargetAppProcess {
public:
    bool start(const QStringList &args = {}) { return TargetAppProcess::start(brintovale::test::buildPath(SELECTION_TARGET_APP), args); }
    QJsonObject clipboard() { return commandJson("dumpclip"); }
    int copies() { return command("copies").toInt(); }
};

std::optional<QString> capture() { return QCoro::waitFor(SelectionCaptureService::captureSelectedText()); }

// Every format the application offered before reads back with the same bytes.
void expectSameFormats(const QJsonObject &before, const QJsonObject &after)
{
    for (auto it = before.begin(); it != before.end(); ++it)
        EXPECT_EQ(after.value(it.key()).toString().toStdString(), it.value().toString().toStdString()) << it.key().toStdString();
}

} // namespace

TEST(SelectionCaptureLive, CopiesTheSelectionAndPutsTheEarlierClipboardBack)
{
    if (!test::isDisplayRun()) {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !test::testDisplay().isEmpty());
        EXPECT_TRUE(test::rerunOnTestDisplay(200000));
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
    if (!test::isDisplayRun()) {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !test::testDisplay().isEmpty());
        EXPECT_TRUE(test::rerunOnTestDisplay(200000));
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
