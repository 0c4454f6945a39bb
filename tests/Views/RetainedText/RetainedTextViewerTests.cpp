// The retained-text viewer: contents and selection under the offscreen
// platform, and, on a real X display, that showing it leaves the keyboard focus
// with the application the user works in.
#include "Platform/Workspace/X11Connection.h"
#include "Platform/Core/UtcZone.h"
#include "Views/RetainedText/RetainedTextReadOnlyView.h"
#include "Views/RetainedText/RetainedTextViewerContent.h"
#include "Views/RetainedText/RetainedTextViewerWindow.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTextCursor>
#include <QWindow>
#include <gtest/gtest.h>
// Last: its macros clash with the headers above.
#include <X11/Xlib.h>

using namespace brintovale;
using Viewed = RetainedTextRecoveryService::ViewedText;

namespace {

// The label, mode and time are fixed, so the tests vary just the text and whether audio exists.
Viewed viewed(const QString &text, bool hasAudio = true)
{
    return Viewed{text, QStringLiteral("未确认投递；可选中复制，不会自动写入剪贴板"), QStringLiteral("语音"),
                  QDateTime::fromSecsSinceEpoch(1767225600, utcZone()), hasAudio};
}

// Positions count UTF-16 code units. The first setPosition moves anchor and cursor together, the
// second moves the cursor alone: start 9 and length 6 select from 9 to 15. The range must lie
// within the document.
void select(RetainedTextReadOnlyView *view, int start, int length)
{
    QTextCursor c(view->document());
    c.setPosition(start);
    c.setPosition(start + length, QTextCursor::KeepAnchor);
    view->setTextCursor(c);
}

// Gives start and length, whichever way the selection was made. Without a selection it is the
// cursor position and 0.
std::pair<int, int> selection(RetainedTextReadOnlyView *view)
{
    const QTextCursor c = view->textCursor();
    return {c.selectionStart(), c.selectionEnd() - c.selectionStart()};
}

} // namespace

TEST(RetainedTextViewer, OneWindowShowsTheLatestTextAndKeepsTheSelectionWithinIt)
{
    RetainedTextViewerWindow::show(viewed(QStringLiteral("第一段 text 😀 end"), false));
    QWidget *panel = RetainedTextViewerWindow::panel();
    ASSERT_NE(panel, nullptr);
    auto *content = RetainedTextViewerWindow::content();
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("找回文字"));
    EXPECT_EQ(panel->size(), QSize(520, 360));
    EXPECT_TRUE(panel->isVisible());
    // isVisibleTo asks about the label's own state relative to the panel, so the answer does not
    // depend on the panel being on screen.
    EXPECT_TRUE(content->noAudioLabel()->isVisibleTo(panel));
    EXPECT_EQ(content->noAudioLabel()->text(), QStringLiteral("无可用音频"));
    EXPECT_EQ(content->modeLabel()->text(), QStringLiteral("语音"));
    EXPECT_TRUE(content->textView()->isReadOnly());
    EXPECT_EQ(content->textView()->accessibleName(), QStringLiteral("找回文字"));

    // Select "😀 end" (2 + 4 code units from 9), then show a shorter text.
    select(content->textView(), 9, 6);
    // Differs from the initial 520 by 360, so a window that was rebuilt or reset on the next show
    // would be noticed.
    panel->resize(600, 420);
    panel->close();
    EXPECT_FALSE(panel->isVisible());
    RetainedTextViewerWindow::show(viewed(QStringLiteral("第一段 text 😀"), true));
    EXPECT_EQ(RetainedTextViewerWindow::panel(), panel) << "one window for the whole application";
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), QSize(600, 420)) << "the window keeps its size";
    EXPECT_EQ(content->textView()->toPlainText(), QStringLiteral("第一段 text 😀"));
    // The new text is 11 code units long, so the old range 9 to 15 is cut to 9 to 11, which is
    // just the emoji.
    EXPECT_EQ(selection(content->textView()), std::make_pair(9, 2));
    EXPECT_FALSE(content->noAudioLabel()->isVisibleTo(panel));

    // The same text again changes nothing, a text shorter than the selection's start clamps it to the end.
    select(content->textView(), 4, 3);
    RetainedTextViewerWindow::show(viewed(QStringLiteral("第一段 text 😀")));
    EXPECT_EQ(selection(content->textView()), std::make_pair(4, 3));
    // Both ends of the old range, 4 and 7, lie beyond the 2 code units of "ab", so they meet at 2
    // and nothing stays selected.
    RetainedTextViewerWindow::show(viewed(QStringLiteral("ab")));
    EXPECT_EQ(selection(content->textView()), std::make_pair(2, 0));
}

TEST(RetainedTextViewer, ShowingItLeavesTheKeyboardFocusWhereItWas)
{
    // The outer run needs a test display, starts the test again on it and takes over that result.
    // The steps below belong to the inner run.
    if (!test::isDisplayRun()) {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !test::testDisplay().isEmpty());
        EXPECT_TRUE(test::rerunOnTestDisplay(120000));
        return;
    }
    auto x11 = X11Connection::shared();
    ASSERT_TRUE(x11) << "no X display in the inner run";

    // Stands in for the application the user works in. It must hold the focus before the viewer
    // appears, or the later checks would prove nothing.
    QWidget target;
    target.setWindowTitle(QStringLiteral("target"));
    auto *edit = new QLineEdit(&target);
    target.resize(300, 80);
    target.show();
    target.activateWindow();
    ASSERT_TRUE(test::waitUntil([&] { return QGuiApplication::focusWindow() == target.windowHandle(); }, 10000));
    edit->setFocus();
    // Asks the X server itself, since Qt's own idea of the focus window may lag behind or differ
    // from it.
    const auto xFocus = [&] {
        Window w = 0;
        int revert = 0;
        XGetInputFocus(x11->display(), &w, &revert);
        return w;
    };
    ASSERT_TRUE(test::waitUntil([&] { return xFocus() == target.winId(); }, 5000));

    RetainedTextViewerWindow::show(viewed(QStringLiteral("找回的文字\n第二行"), false));
    QWidget *panel = RetainedTextViewerWindow::panel();
    // Until the window is exposed it could not have taken the focus, and the checks below would
    // pass too early.
    ASSERT_TRUE(test::waitUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, 10000));
    // The condition is never true, so this waits out the full time and gives a late focus change
    // the chance to arrive.
    test::waitUntil([] { return false; }, 300);
    // Checked at three levels: the X server's focus, Qt's focus window, and the line edit within
    // it.
    EXPECT_EQ(xFocus(), target.winId());
    EXPECT_EQ(QGuiApplication::focusWindow(), target.windowHandle());
    EXPECT_TRUE(edit->hasFocus());

    // Showing it again (a second recording) does not take the focus either.
    RetainedTextViewerWindow::show(viewed(QStringLiteral("another")));
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(xFocus(), target.winId());

    // A picture of the window for the record.
    const QString shots = test::binaryDir() + QStringLiteral("/screenshots");
    // Saving an image does not create missing directories.
    QDir().mkpath(shots);
    RetainedTextViewerWindow::show(viewed(QStringLiteral("找回的文字：未确认投递的全文会显示在这里。\nSecond line 😀"), false));
    // Lets pending events for the new text be handled before the picture is taken.
    test::drainEvents();
    EXPECT_TRUE(panel->grab().save(shots + QStringLiteral("/retained-text-viewer.png")));
}
