/*
 * Checks two ways of getting the user's selection, using fakes for clipboard, keyboard, workspace
 * and accessibility. The first posts a copy chord, waits, reads the clipboard and then restores
 * its former contents, unless another program has written in the meantime. The second reads the
 * focused field through accessibility and adds the front application's name. If the keyboard focus
 * is lent to a clipboard write when a recording starts, that second read is put off and handed out
 * as a pending context, which settles once the focus is back or a deadline has passed.
 */
#include "Platform/Accessibility/FakeAccessibility.h"
#include "Platform/Input/FakeSyntheticKeyboard.h"
#include "Platform/Pasteboard/FakePasteboard.h"
#include "Platform/Pasteboard/FocusedWritePasteboard.h"
#include "Platform/Workspace/FakeWorkspace.h"
#include "Services/Delivery/AXSelectionReader.h"
#include "Services/Delivery/PendingAskContext.h"
#include "Services/Delivery/SelectionCaptureService.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>
#include <string_view>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Keeps the formats in the order given; the values are raw bytes, so binary data fits as well as
// text.
PasteboardItem item(std::initializer_list<std::pair<const char *, QByteArray>> formats)
{
    PasteboardItem it;
    for (const auto &f : formats)
        it.formats.append({QString::fromLatin1(f.first), f.second});
    return it;
}

// The environment points at the rig's own members, so the rig has to outlive the capture;
// capture() makes sure of that by waiting until the coroutine has finished.
struct CaptureRig {
    FakePasteboard pasteboard;
    FakeSyntheticKeyboard keyboard;
    bool terminal = false;
    int waits = 0;
    // What the front application does when it receives the copy chord.
    std::function<void()> frontCopies;

    SelectionCaptureService::Environment env()
    {
        // Posting the chord runs the front application's copy at once, so the clipboard has
        // already changed when the capture begins its wait.
        keyboard.onPost = [this](SyntheticKeyboard::Chord) {
            if (frontCopies)
                frontCopies();
        };
        SelectionCaptureService::Environment e;
        e.pasteboard = &pasteboard;
        e.keyboard = &keyboard;
        e.frontIsTerminal = [this] { return terminal; };
        // Checks the length asked for and returns without sleeping, so the tests do not depend on
        // real time.
        e.wait = [this](int ms, CancellationToken) -> QCoro::Task<void> {
            EXPECT_EQ(ms, SelectionCaptureService::copyWaitMs);
            ++waits;
            co_return;
        };
        return e;
    }

    std::optional<QString> capture() { return QCoro::waitFor(SelectionCaptureService::captureSelectedText({}, env())); }
};

const std::vector<PasteboardItem> twoRichItems{
    item({{"text/html", "<b>first</b>"}, {"text/plain", "first"}, {"application/rtf", "{\\rtf1 first}"}}),
    item({{"image/png", QByteArray("\x89PNG\r\n", 6)}, {"text/plain", "caption"}}),
};

} // namespace

// The copy replaces both items with a single text, so finding them equal again afterwards shows
// that each format was saved before the chord and written back.
TEST(SelectionCapture, RestoresEveryFormatOfEveryItemAfterTheCopy)
{
    CaptureRig rig;
    rig.pasteboard.externalWrite(twoRichItems);
    rig.frontCopies = [&] { rig.pasteboard.externalWriteText(QStringLiteral("选中的 text 😀")); };

    EXPECT_EQ(rig.capture(), QStringLiteral("选中的 text 😀"));
    EXPECT_EQ(rig.keyboard.posted, std::vector{SyntheticKeyboard::Chord::copy});
    EXPECT_EQ(rig.waits, 1);
    EXPECT_EQ(rig.pasteboard.items(), twoRichItems);
}

TEST(SelectionCapture, CopiedTextIsGivenUnchangedAndAnEmptyClipboardStaysEmpty)
{
    const QString copies[] = {QString(), QStringLiteral("  spaced\n")};
    // A null string as the copied text checks that a copy is recognised even when it holds no
    // characters; the spaced one checks that nothing is trimmed.
    for (const QString &copied : copies) {
        CaptureRig rig;
        rig.frontCopies = [&] { rig.pasteboard.externalWriteText(copied); };
        const auto got = rig.capture();
        ASSERT_TRUE(got.has_value()) << "an empty copy is empty text, not nothing";
        EXPECT_EQ(*got, copied);
        EXPECT_TRUE(rig.pasteboard.items().empty());
    }
}

// No case sets a front application that copies, so the clipboard never changes, even where the
// chord is posted. In the other three cases the chord must not go out at all.
TEST(SelectionCapture, LeavesTheClipboardAloneWhenNothingIsCopiedOrNoCopyMayBeAsked)
{
    struct Case { const char *name; bool terminal; bool canPost; bool refuse; bool expectPost; };
    const Case cases[] = {
        {"no selection", false, true, false, true},
        {"terminal in front", true, true, false, false},
        {"keys cannot be posted", false, false, false, false},
        {"post refused", false, true, true, false},
    };
    for (const auto &c : cases) {
        CaptureRig rig;
        rig.terminal = c.terminal;
        // Two separate obstacles: posting may be ruled out beforehand, or the post itself may be
        // refused. Both leave the list of posted chords empty.
        rig.keyboard.postAllowed = c.canPost;
        rig.keyboard.refuse = c.refuse;
        rig.pasteboard.externalWrite(twoRichItems);
        const qint64 count = rig.pasteboard.changeCount();

        EXPECT_EQ(rig.capture(), std::nullopt) << c.name;
        EXPECT_EQ(rig.keyboard.posted.empty(), !c.expectPost) << c.name;
        // Writing the same items back would pass the comparison of contents, so the write count
        // and the change counter are checked as well.
        EXPECT_EQ(rig.pasteboard.writes, 0) << c.name;
        EXPECT_EQ(rig.pasteboard.changeCount(), count) << c.name;
        EXPECT_EQ(rig.pasteboard.items(), twoRichItems) << c.name;
    }
}

TEST(SelectionCapture, NewerContentOfAnotherProgramIsNotOverwritten)
{
    CaptureRig rig;
    rig.pasteboard.externalWriteText(QStringLiteral("old"));
    rig.frontCopies = [&] { rig.pasteboard.externalWriteText(QStringLiteral("selection")); };
    // Another program takes the clipboard after the copy has been read, just
    // before the restore would start (the third counter read).
    int counterReads = 0;
    rig.pasteboard.hook = [&](const char *call) {
        if (QByteArrayView(call) == "changeCount" && ++counterReads == 3)
            rig.pasteboard.externalWriteText(QStringLiteral("newer"));
    };
    EXPECT_EQ(rig.capture(), QStringLiteral("selection"));
    EXPECT_EQ(rig.pasteboard.string(), QStringLiteral("newer"));
    // Writes by other programs are not counted here, so zero means that the service did not try to
    // put "old" back.
    EXPECT_EQ(rig.pasteboard.writes, 0);
}

// The field and the front application share process 42, so the text and the name describe the same
// program.
TEST(AXSelectionReader, ReadsTheFocusedSelectionWithTheFrontApplicationName)
{
    struct Case {
        const char *name;
        bool trusted;
        QString value;
        // Start and length in UTF-16 units: in "x😀y" the emoji takes units 1 and 2, hence {1, 2}.
        // A length of 0 must give no text at all, not an empty string.
        AXTextSelection selection;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"one space", true, QStringLiteral("a b"), {1, 1}, QStringLiteral(" ")},
        {"emoji selection", true, QStringLiteral("x😀y"), {1, 2}, QStringLiteral("😀")},
        {"empty selection", true, QStringLiteral("abc"), {1, 0}, std::nullopt},
        {"not trusted", false, QStringLiteral("abc"), {0, 3}, std::nullopt},
    };
    for (const auto &c : cases) {
        FakeAccessibility ax;
        FakeWorkspace ws;
        auto app = FakeWorkspace::makeApp(42, QStringLiteral("org.example.editor"));
        app.localizedName = QStringLiteral("Editor");
        ws.setFrontmost(app);
        ax.addTextField(QStringLiteral("field"), 42, QStringLiteral("win"), c.value, c.selection);
        ax.focus(QStringLiteral("field"));
        ax.setTrusted(c.trusted);

        const auto context = AXSelectionReader::capturePotentialAskContext(ax, ws);
        EXPECT_EQ(context.selectedText, c.expected) << c.name;
        // The name is expected in every case, even where the selection could not be read.
        EXPECT_EQ(context.appName, QStringLiteral("Editor")) << c.name;
    }

    FakeAccessibility ax;
    FakeWorkspace ws;
    // With no focused field and no front application the result must equal a default context.
    ax.focus(QString());
    EXPECT_EQ(AXSelectionReader::capturePotentialAskContext(ax, ws), DictationCapturedAskContext{});
}

// An Ask Anything recording starts while the last round's clipboard write holds the
// keyboard focus (the desktop lets only the focused client set the clipboard, so the
// write lends it to a window of ours): in front is that window. The selection is
// read once the focus is back, from the field the user is in.
TEST(AXSelectionReader, AStartWhileAClipboardWriteHoldsTheFocusReadsTheSelectionOnceItIsBack)
{
    auto ax = std::make_shared<FakeAccessibility>();
    auto ws = std::make_shared<FakeWorkspace>();
    // The capture called inside the hook takes no arguments, so it reaches the fakes through these
    // shared instances; they are cleared again at the end of the test.
    Accessibility::setShared(ax);
    Workspace::setShared(ws);
    auto editor = FakeWorkspace::makeApp(42, QStringLiteral("org.example.editor"));
    editor.localizedName = QStringLiteral("Editor");
    // Carries this process's own id, which is what marks the window as ours.
    auto ours = FakeWorkspace::makeApp(qint32(QCoreApplication::applicationPid()), QStringLiteral("org.example.ours"));
    ours.localizedName = QStringLiteral("Ours");
    ax->addTextField(QStringLiteral("field"), 42, QStringLiteral("win"), QStringLiteral("hello world"), {6, 5});
    ws->setFrontmost(editor);
    ax->focus(QStringLiteral("field"));

    auto inner = std::make_shared<FakePasteboard>();
    bool lentDuringWrite = false;
    bool readWhileLent = false;
    DictationCapturedAskContext context;
    inner->hook = [&](const char *call) {
        // The recording start is simulated from within the inner clipboard's write, the moment at
        // which the focus is lent.
        if (std::string_view(call) != "setString")
            return;
        lentDuringWrite = FocusedWritePasteboard::isFocusLent();
        ws->setFrontmost(ours);
        ax->focus(QString());
        // Must return at once with a pending context; waiting here would hold up the very write
        // that has to finish before the focus can return.
        context = AXSelectionReader::captureAtRecordingStart();
        // The compositor gives the focus back once the write is done.
        QTimer::singleShot(0, [&] {
            // Sampled before the focus goes back. It turns true if no read was left pending or if
            // the pending one has already settled.
            readWhileLent = !context.pending || context.pending->isSettled();
            ws->setFrontmost(editor);
            ax->focus(QStringLiteral("field"));
        });
    };
    // The last argument tells whether the focus is back with the user's program, here when process
    // 42 is in front again.
    FocusedWritePasteboard pasteboard(inner, 1500, [&] { return ws->frontmostPID() == std::optional<qint32>(42); });
    ASSERT_TRUE(pasteboard.setString(QStringLiteral("the last round's text")));
    ASSERT_TRUE(lentDuringWrite) << "a window of ours had the focus: nothing was lent";
    EXPECT_FALSE(readWhileLent);
    EXPECT_EQ(context.selectedText, std::nullopt);
    EXPECT_EQ(context.appName, std::nullopt) << "our own window's name is no context";

    const auto found = QCoro::waitFor(PendingAskContext::settled(context.pending));
    EXPECT_EQ(found.selectedText, QStringLiteral("world"));
    EXPECT_EQ(found.appName, QStringLiteral("Editor"));
    // A settled context carries no further pending read, so a caller needs to wait only once.
    EXPECT_FALSE(found.pending);

    Accessibility::setShared(nullptr);
    Workspace::setShared(nullptr);
}

// Without a lend the read is made at once; a focus that never comes back holds the
// read no longer than its deadline, and it then takes what is in front, once.
TEST(AXSelectionReader, AStartsReadWaitsNoLongerThanItsDeadline)
{
    int reads = 0;
    // Counts its calls, so the checks below can tell a stored result from a new read.
    const auto read = [&] {
        ++reads;
        return DictationCapturedAskContext{QStringLiteral("sel"), QStringLiteral("App"), nullptr};
    };
    // The second argument answers whether the focus is lent; false allows the read straight away
    // and leaves nothing pending.
    const auto now = AXSelectionReader::captureAtRecordingStart(read, [] { return false; }, 50);
    EXPECT_FALSE(now.pending);
    EXPECT_EQ(now.selectedText, QStringLiteral("sel"));
    EXPECT_EQ(reads, 1);

    int asked = 0;
    // The comma expression counts the question and then answers true, so the focus never returns
    // and only the limit of 50 can end the wait.
    const auto waiting = AXSelectionReader::captureAtRecordingStart(read, [&] { return ++asked, true; }, 50);
    ASSERT_TRUE(waiting.pending);
    EXPECT_EQ(reads, 1) << "read while the focus was lent";
    const auto late = QCoro::waitFor(PendingAskContext::settled(waiting.pending));
    // More than one question shows that the focus is asked about again during the wait, not only
    // at the start.
    EXPECT_GT(asked, 1);
    EXPECT_EQ(late.selectedText, QStringLiteral("sel"));
    EXPECT_EQ(reads, 2);
    // Settling the same pending context again must hand back the stored result; the read count
    // stays at 2.
    EXPECT_EQ(QCoro::waitFor(PendingAskContext::settled(waiting.pending)).appName, QStringLiteral("App"));
    EXPECT_EQ(reads, 2) << "a second look read again";
}
