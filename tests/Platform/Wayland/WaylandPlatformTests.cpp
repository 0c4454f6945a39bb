// The Wayland keyboard and clipboard against a real compositor (headless sway):
// chords land in a GTK entry and a terminal running as Wayland clients, the
// clipboard is read, set and restored the way other programs see it.
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandPasteboard.h"
#include "Platform/Wayland/WaylandSyntheticKeyboard.h"
#include "Platform/Workspace/SwayWorkspace.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

QString compositorSocket() { return qEnvironmentVariable("BRINTOVALE_TEST_WAYLAND_DISPLAY"); }

// What a Wayland client of the test needs: the compositor and a private runtime folder.
QProcessEnvironment clientEnvironment()
{
    static const QString runtime = [] {
        const QString dir = makeTempDir(QStringLiteral("wl-runtime"));
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return dir;
    }();
    QProcessEnvironment env;
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositorSocket());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("DISPLAY"), QString());
    return env;
}

// wl-copy / wl-paste with the test's compositor; the output of wl-paste.
struct ClipboardTool {
    static QByteArray run(const QString &program, const QStringList &args, const QByteArray &input = {},
                          int *exitCode = nullptr)
    {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(clientEnvironment());
        p.setProcessEnvironment(env);
        p.start(program, args);
        p.waitForStarted(5000);
        p.write(input);
        p.closeWriteChannel();
        p.waitForFinished(10000);
        if (exitCode)
            *exitCode = p.exitCode();
        return p.readAllStandardOutput();
    }
    static void copy(const QByteArray &data, const QStringList &args = {}) { run(QStringLiteral("wl-copy"), args, data); }
    static QByteArray paste(const QStringList &args = {QStringLiteral("--no-newline")}, int *exitCode = nullptr)
    {
        return run(QStringLiteral("wl-paste"), args, {}, exitCode);
    }
};

struct WaylandPlatform : ::testing::Test {
    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("Wayland compositor (BRINTOVALE_TEST_WAYLAND_DISPLAY)", !compositorSocket().isEmpty());
        connection = WaylandConnection::open(QFile::encodeName(compositorSocket()));
        ASSERT_TRUE(connection) << "no compositor answers at " << compositorSocket().toStdString();
    }
    void TearDown() override
    {
        qunsetenv("XKB_DEFAULT_LAYOUT");
        qunsetenv("XKB_DEFAULT_VARIANT");
    }

    // The GTK window with the named field focused (it gets the keyboard once one exists).
    void startGtk(TargetAppProcess &gtk, const char *field)
    {
        ASSERT_TRUE(gtk.start(QStringLiteral("/usr/bin/python3"),
                              {sourceDir() + QStringLiteral("/tests/Support/TargetApps/gtk_fields.py"),
                               QStringLiteral("--focus"), QString::fromLatin1(field)},
                              clientEnvironment()))
            << "the GTK window did not start";
    }

    std::shared_ptr<WaylandConnection> connection;
};

QString field(TargetAppProcess &gtk, const char *name)
{
    return gtk.commandJson("dump").value(QString::fromLatin1(name)).toString();
}

} // namespace

TEST_F(WaylandPlatform, ThePasteChordLandsInAGtkEntryWithTheUsersKeyboardLayout)
{
    TargetAppProcess gtk;
    startGtk(gtk, "entry");
    auto board = WaylandPasteboard::connect(QFile::encodeName(compositorSocket()));
    ASSERT_TRUE(board) << "the compositor offers no data control";
    auto pasteLands = [&](WaylandSyntheticKeyboard &keyboard, const QString &text) {
        gtk.command("set entry ");
        EXPECT_TRUE(board->setString(text));
        EXPECT_TRUE(waitUntil([&] { return gtk.commandJson("dump").value(QStringLiteral("active")).toBool(); }, 5000))
            << "the GTK window never got the keyboard";
        EXPECT_TRUE(keyboard.post(SyntheticKeyboard::Chord::paste));
        EXPECT_TRUE(waitUntil([&] { return field(gtk, "entry") == text; }, 5000))
            << "entry holds: " << field(gtk, "entry").toStdString();
    };

    {
        // A seat without a keyboard of its own: the system's default layout.
        qputenv("XKB_DEFAULT_LAYOUT", "us");
        auto keyboard = WaylandSyntheticKeyboard::connect(connection);
        ASSERT_TRUE(keyboard) << "the compositor offers no virtual keyboard";
        EXPECT_TRUE(keyboard->canPost());
        EXPECT_EQ(keyboard->evdevCodeFor(XKB_KEY_v), 47u);
        pasteLands(*keyboard, QStringLiteral("口述 us 😀"));

        // sway tells which window is in front, and whose it is.
        auto sway = SwayWorkspace::connect(qEnvironmentVariable("BRINTOVALE_TEST_SWAYSOCK"));
        ASSERT_TRUE(sway) << "no sway answers at BRINTOVALE_TEST_SWAYSOCK";
        const auto front = sway->frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, gtk.pid());
        EXPECT_FALSE(front->bundleIdentifier.isEmpty());
    }
    {
        // The user types Dvorak, where "v" sits on US "." : the chord follows the
        // seat's keymap (not the system default), or Ctrl+V would become Ctrl+.
        qputenv("XKB_DEFAULT_LAYOUT", "us");
        qputenv("XKB_DEFAULT_VARIANT", "dvorak");
        auto userKeyboard = WaylandSyntheticKeyboard::connect(WaylandConnection::open(QFile::encodeName(compositorSocket())));
        ASSERT_TRUE(userKeyboard);
        ASSERT_EQ(userKeyboard->evdevCodeFor(XKB_KEY_v), 52u);
        qunsetenv("XKB_DEFAULT_VARIANT");
        auto keyboard = WaylandSyntheticKeyboard::connect(connection);
        ASSERT_TRUE(keyboard);
        EXPECT_EQ(keyboard->evdevCodeFor(XKB_KEY_v), 52u) << "the seat's keymap was not taken";
        pasteLands(*keyboard, QStringLiteral("口述 dvorak"));
    }
}

TEST_F(WaylandPlatform, TheTerminalChordPastesIntoFoot)
{
    BRINTOVALE_REQUIRE_SERVICE("foot terminal", QFile::exists(QStringLiteral("/usr/bin/foot")));
    // The keyboard exists before the window, as the application's does.
    auto board = WaylandPasteboard::connect(QFile::encodeName(compositorSocket()));
    auto keyboard = WaylandSyntheticKeyboard::connect(connection);
    ASSERT_TRUE(board && keyboard);
    const QString out = makeTempDir(QStringLiteral("foot")) + QStringLiteral("/typed");
    QProcess foot;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(clientEnvironment());
    foot.setProcessEnvironment(env);
    // The shell reads without waiting for a line end, so what is pasted is written at once.
    foot.start(QStringLiteral("foot"), {QStringLiteral("sh"), QStringLiteral("-c"),
                                        QStringLiteral("stty -icanon -echo; exec cat > '%1'").arg(out)});
    ASSERT_TRUE(foot.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(out); }, 10000)) << "foot did not start its shell";
    // The keys go to the focused window: wait until sway says it is foot's (a fixed
    // pause lost the keys on a busy machine).
    auto sway = SwayWorkspace::connect(qEnvironmentVariable("BRINTOVALE_TEST_SWAYSOCK"));
    ASSERT_TRUE(sway) << "no sway answers at BRINTOVALE_TEST_SWAYSOCK";
    ASSERT_TRUE(waitUntil([&] {
        const auto front = sway->frontmostApplication();
        return front && front->pid == foot.processId();
    }, 15000)) << "foot's window never took the focus";
    const QString text = QStringLiteral("echo 终端 ok");
    ASSERT_TRUE(board->setString(text));
    EXPECT_TRUE(keyboard->post(SyntheticKeyboard::Chord::terminalPaste));
    auto typed = [&] {
        QFile f(out);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return typed().contains(text); }, 15000)) << "foot got: " << typed().toStdString();
    foot.terminate();
    foot.waitForFinished(3000);
}

TEST_F(WaylandPlatform, TheClipboardIsReadSetAndRestoredAsOtherProgramsSeeIt)
{
    auto board = WaylandPasteboard::connect(QFile::encodeName(compositorSocket()));
    ASSERT_TRUE(board);

    // Our write: other programs read it, the counter moves once, the contents are ours.
    const qint64 start = board->changeCount();
    ASSERT_TRUE(board->setString(QStringLiteral("第一 first")));
    EXPECT_EQ(board->changeCount(), start + 1);
    EXPECT_TRUE(board->ownsContents());
    EXPECT_EQ(QString::fromUtf8(ClipboardTool::paste()), QStringLiteral("第一 first"));
    EXPECT_EQ(board->changeCount(), start + 1) << "another program reading is no change";

    // Another program's copy: counted, no longer ours, and readable.
    ClipboardTool::copy("from another program");
    EXPECT_TRUE(waitUntil([&] { return board->changeCount() == start + 2; }, 5000)) << board->changeCount();
    EXPECT_FALSE(board->ownsContents());
    EXPECT_EQ(board->string(), QStringLiteral("from another program"));

    // Several formats are kept and put back exactly (the paste's clipboard restore).
    ClipboardTool::copy("<b>rich</b>", {QStringLiteral("--type"), QStringLiteral("text/html")});
    ASSERT_TRUE(waitUntil([&] { return board->changeCount() == start + 3; }, 5000));
    const auto saved = board->items();
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_FALSE(saved[0].formats.isEmpty());
    EXPECT_EQ(saved[0].formats.first(), (QPair<QString, QByteArray>{QStringLiteral("text/html"), "<b>rich</b>"}));
    ASSERT_TRUE(board->setString(QStringLiteral("dictated")));
    ASSERT_TRUE(board->writeItems(saved));
    EXPECT_EQ(ClipboardTool::paste({QStringLiteral("--no-newline"), QStringLiteral("--type"), QStringLiteral("text/html")}),
              QByteArray("<b>rich</b>"));

    // The primary selection is set apart from the clipboard.
    ASSERT_TRUE(board->setPrimarySelection(QStringLiteral("primary 选择")));
    EXPECT_EQ(QString::fromUtf8(ClipboardTool::paste({QStringLiteral("--no-newline"), QStringLiteral("--primary")})),
              QStringLiteral("primary 选择"));
    EXPECT_EQ(ClipboardTool::paste({QStringLiteral("--no-newline"), QStringLiteral("--type"), QStringLiteral("text/html")}),
              QByteArray("<b>rich</b>"));

    // Cleared: nothing to paste, and the counter moved.
    const qint64 beforeClear = board->changeCount();
    board->clearContents();
    int code = 0;
    EXPECT_TRUE(ClipboardTool::paste({QStringLiteral("--no-newline")}, &code).isEmpty());
    EXPECT_NE(code, 0);
    EXPECT_GT(board->changeCount(), beforeClear);
    EXPECT_EQ(board->string(), std::nullopt);
}

TEST_F(WaylandPlatform, ReadsFromAnotherThreadRunOnTheMainThread)
{
    auto board = WaylandPasteboard::connect(QFile::encodeName(compositorSocket()));
    ASSERT_TRUE(board);
    ClipboardTool::copy("threaded");
    ASSERT_TRUE(waitUntil([&] { return board->string() == QStringLiteral("threaded"); }, 5000));
    std::optional<QString> seen;
    QThread *worker = QThread::create([&] { seen = board->string(); });
    worker->start();
    EXPECT_TRUE(waitUntil([&] { return worker->isFinished(); }, 5000));
    delete worker;
    EXPECT_EQ(seen, QStringLiteral("threaded"));
}
