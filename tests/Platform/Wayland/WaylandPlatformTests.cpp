// The Wayland keyboard and clipboard against a real compositor (headless sway):
// chords land in a GTK entry and a terminal running as Wayland clients, the
// clipboard is read, set and restored the way other programs see it.
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandLayerSurface.h"
#include "Platform/Wayland/WaylandPasteboard.h"
#include "Platform/Wayland/WaylandSyntheticKeyboard.h"
#include "Platform/Workspace/SwayWorkspace.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QElapsedTimer>
#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include "wlr-data-control-unstable-v1-client-protocol.h"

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

namespace {

// A hostile clipboard owner through wlr-data-control, on its own connection and thread:
// it offers text and many other types; text is written without end (the pipe is never
// closed), every other type after a pause.
class HostileDataSource {
public:
    HostileDataSource(const QByteArray &socket, int slowTypes, bool endlessText) : m_slowTypes(slowTypes)
    {
        m_display = wl_display_connect(socket.constData());
        if (!m_display)
            return;
        wl_registry *registry = wl_display_get_registry(m_display);
        static const wl_registry_listener listener = {
            [](void *data, wl_registry *r, uint32_t name, const char *interface, uint32_t) {
                auto *self = static_cast<HostileDataSource *>(data);
                if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->m_seat)
                    self->m_seat = static_cast<wl_seat *>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
                    self->m_manager = static_cast<zwlr_data_control_manager_v1 *>(
                        wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
            },
            [](void *, wl_registry *, uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        wl_display_roundtrip(m_display);
        if (!m_seat || !m_manager)
            return;
        m_device = zwlr_data_control_manager_v1_get_data_device(m_manager, m_seat);
        m_source = zwlr_data_control_manager_v1_create_data_source(m_manager);
        static const zwlr_data_control_source_v1_listener sourceListener = {
            [](void *data, zwlr_data_control_source_v1 *, const char *type, int32_t fd) {
                static_cast<HostileDataSource *>(data)->send(type, fd);
            },
            [](void *, zwlr_data_control_source_v1 *) {}};
        zwlr_data_control_source_v1_add_listener(m_source, &sourceListener, this);
        if (endlessText)
            zwlr_data_control_source_v1_offer(m_source, "text/plain;charset=utf-8");
        for (int i = 0; i < m_slowTypes; ++i)
            zwlr_data_control_source_v1_offer(m_source, ("application/x-slow-" + std::to_string(i)).c_str());
        zwlr_data_control_device_v1_set_selection(m_device, m_source);
        wl_display_roundtrip(m_display);
        m_ok = true;
        m_thread = std::thread([this] {
            while (!m_stop) {
                wl_display_flush(m_display);
                pollfd fd{wl_display_get_fd(m_display), POLLIN, 0};
                if (::poll(&fd, 1, 50) > 0)
                    wl_display_dispatch(m_display);
                else
                    wl_display_dispatch_pending(m_display);
            }
        });
    }
    ~HostileDataSource()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (std::thread &writer : m_writers)
            writer.join();
        if (m_display)
            wl_display_disconnect(m_display);
    }
    bool ok() const { return m_ok; }
    qint64 bytesSent() const { return m_sent; }

private:
    void send(const std::string &type, int fd)
    {
        const bool text = type.rfind("text/", 0) == 0;
        m_writers.emplace_back([this, text, fd] {
            // A reader that went away ends the write with EPIPE, not with a signal.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            if (!text) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                [[maybe_unused]] const ssize_t n = ::write(fd, "slow", 4);
                ::close(fd);
                return;
            }
            const QByteArray piece(1 << 20, 'z');
            while (!m_stop) {
                const ssize_t n = ::write(fd, piece.constData(), size_t(piece.size()));
                if (n <= 0)
                    break;
                m_sent += n;
            }
            ::close(fd);
        });
    }

    int m_slowTypes;
    wl_display *m_display = nullptr;
    wl_seat *m_seat = nullptr;
    zwlr_data_control_manager_v1 *m_manager = nullptr;
    zwlr_data_control_device_v1 *m_device = nullptr;
    zwlr_data_control_source_v1 *m_source = nullptr;
    bool m_ok = false;
    std::thread m_thread;
    std::vector<std::thread> m_writers;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
};

} // namespace

// Endless text and 400 slow types: each read is given up at its limit, the clipboard
// counts as unreadable, and what was read stays within the byte limit.
TEST_F(WaylandPlatform, AHostileClipboardOwnerIsGivenUpWithinTheReadLimits)
{
    auto board = WaylandPasteboard::connect(QFile::encodeName(compositorSocket()));
    ASSERT_TRUE(board);
    const long peakBefore = test::peakResidentKiB();
    constexpr qint64 slack = 1500;
    const auto takeOver = [&](HostileDataSource &owner) {
        ASSERT_TRUE(owner.ok()) << "the compositor offers no data control";
        ASSERT_TRUE(waitUntil([&] { return !board->ownsContents(); }, 5000));
    };
    {
        HostileDataSource endless(QFile::encodeName(compositorSocket()), 0, true);
        takeOver(endless);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(board->string(), std::nullopt);
        EXPECT_LT(clock.elapsed(), WaylandPasteboard::readLimitMs + slack);
        EXPECT_GE(endless.bytesSent(), WaylandPasteboard::readByteLimit) << "the limit, not the time, ended it";
        EXPECT_TRUE(board->items().empty());
    }
    EXPECT_LT(test::peakResidentKiB() - peakBefore, 4 * WaylandPasteboard::readByteLimit / 1024) << "memory stays bounded";
    {
        HostileDataSource slow(QFile::encodeName(compositorSocket()), 400, false);
        takeOver(slow);
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(board->items().empty());
        EXPECT_GE(clock.elapsed(), WaylandPasteboard::readLimitMs - 100) << "the time, not the bytes, ended it";
        EXPECT_LT(clock.elapsed(), WaylandPasteboard::readLimitMs + slack);
    }
}

// A layer surface taken down while the compositor still owes it a frame, one taken
// down after its frame came, and one unmapped and shown again: every object goes
// once, and the compositor's late answers to objects already gone are dropped.
// A second destroy of any of them aborts in libwayland.
TEST_F(WaylandPlatform, ALayerSurfaceGoesCleanlyWhateverItsFrameIsDoing)
{
    ASSERT_TRUE(WaylandLayerSurface::isOffered(connection));
    QImage image(QSize(120, 40), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);
    auto shown = [&]() {
        auto surface = WaylandLayerSurface::create(connection, QStringLiteral("teardown"));
        EXPECT_TRUE(surface);
        if (!surface)
            return surface;
        surface->setPlacement(QRect(10, 10, image.width(), image.height()), QSize(800, 600),
                              WaylandLayerSurface::Edge::top);
        surface->present(image);
        EXPECT_TRUE(waitUntil([&] {
            connection->roundtrip();
            return surface->isMapped();
        }, 20000));
        return surface;
    };

    for (int round = 0; round < 20; ++round) {
        // Gone while its first frame is owed.
        auto owed = shown();
        ASSERT_TRUE(owed);
        EXPECT_FALSE(owed->readyForFrame());
        owed.reset();
        ASSERT_TRUE(connection->roundtrip());

        // Gone after the frame came; then unmapped with a frame owed and shown again.
        auto drawn = shown();
        ASSERT_TRUE(drawn);
        bool done = false;
        QObject::connect(drawn.get(), &WaylandLayerSurface::frameDone, [&] { done = true; });
        ASSERT_TRUE(waitUntil([&] {
            connection->roundtrip();
            return done;
        }, 20000));
        drawn->present(image);
        drawn->unmap();
        drawn->present(image);
        ASSERT_TRUE(waitUntil([&] {
            connection->roundtrip();
            return drawn->isMapped();
        }, 20000));
        drawn.reset();
        ASSERT_TRUE(connection->roundtrip());
    }
    // The display goes last, after everything made on it.
    connection.reset();
}
