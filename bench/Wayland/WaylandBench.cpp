// Times what a Wayland dictation adds: the binding's command process (the small
// brintovale-dictation and the application's own --dictation) from its
// start to the running instance receiving the event (and to its exit), a paste
// chord through the virtual keyboard, and setting and reading the clipboard.
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandPasteboard.h"
#include "Platform/Wayland/WaylandSyntheticKeyboard.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace brintovale;

namespace {
// Measures latencies by playing the receiving side itself. main claims the instance channel in a
// temporary runtime directory, then launches each command 30 times while its own event loop waits
// for the message; one shared clock is restarted for each run and the signal handler stamps the
// arrival on it. When the environment names a compositor socket, a second part times 50 rounds of
// keyboard and clipboard calls. report sorts its own copy of the samples, which must not be empty,
// and picks by index: for 30 samples, positions 15 and 27.
void report(const char *what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.2f ms   p90 %7.2f ms   (n=%zu)\n", what, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                ms.size());
}
} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin when the application object is constructed, so this must come
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Set before the channel is claimed and before a child starts: QProcess children inherit this
    // environment and so get the same runtime directory.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    // The running instance's side of the channel, in this process.
    SingleInstanceChannel channel;
    if (channel.claim() != SingleInstanceChannel::Role::primary) {
        std::fprintf(stderr, "could not listen on the instance socket\n");
        return 1;
    }
    QElapsedTimer clock;
    // Zero doubles as "not arrived yet", so it is reset before each start.
    qint64 receivedAt = 0;
    QObject::connect(&channel, &SingleInstanceChannel::messageReceived, [&] { receivedAt = clock.nsecsElapsed(); });
    // The small command the guides write into the bindings, and the application's own option.
    struct Command {
        const char *name;
        QString program;
        QStringList args;
    };
    const Command commands[] = {
        {"brintovale-dictation", QStringLiteral(BRINTOVALE_DICTATION_COMMAND), {QStringLiteral("press")}},
        {"Brintovale --dictation", QStringLiteral(BRINTOVALE_APP), {QStringLiteral("--dictation"), QStringLiteral("press")}},
    };
    for (const Command &c : commands) {
        std::vector<double> toReceive, toExit;
        for (int i = 0; i < 30; ++i) {
            QProcess command;
            receivedAt = 0;
            clock.start();
            command.start(c.program, c.args);
            // Delivery and exit can come in either order, so the loop waits for both while it
            // serves events. A program that fails to start leaves receivedAt at 0 and runs into
            // the five second limit.
            while (command.state() != QProcess::NotRunning || receivedAt == 0) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                if (clock.elapsed() > 5000)
                    break;
            }
            if (receivedAt == 0 || command.exitCode() != 0) {
                std::fprintf(stderr, "%s did not arrive\n", c.name);
                return 1;
            }
            toReceive.push_back(double(receivedAt) / 1e6);
            toExit.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        // The joined QByteArray is a temporary that lives until the full call ends, so its
        // constData() stays valid inside report.
        report(QByteArray(QByteArray(c.name) + ": start to event received").constData(), toReceive);
        report(QByteArray(QByteArray(c.name) + ": start to exit").constData(), toExit);
    }

    const QByteArray socket = qgetenv("BRINTOVALE_TEST_WAYLAND_DISPLAY");
    if (socket.isEmpty()) {
        std::printf("(no BRINTOVALE_TEST_WAYLAND_DISPLAY: the compositor figures are left out)\n");
        return 0;
    }
    auto keyboard = WaylandSyntheticKeyboard::connect(WaylandConnection::open(socket));
    auto board = WaylandPasteboard::connect(socket);
    if (!keyboard || !board) {
        std::fprintf(stderr, "the compositor offers no virtual keyboard or data control\n");
        return 1;
    }
    std::vector<double> chord, set, read;
    for (int i = 0; i < 50; ++i) {
        clock.start();
        keyboard->post(SyntheticKeyboard::Chord::copy);
        chord.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.start();
        board->setString(QStringLiteral("口述 %1").arg(i));
        set.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.start();
        // Both queries are timed as one sample; their results are not used.
        board->changeCount();
        board->ownsContents();
        read.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    report("virtual keyboard chord (to compositor ack)", chord);
    report("clipboard set (to compositor ack)", set);
    report("clipboard change count + owner check", read);
    return 0;
}
