// Times the keyboard-device trigger road and the /dev/uinput paste chord over
// pipes standing in for the nodes: from a key record written to the device to
// the reader's handler (through the event loop), the CPU time a flood of other
// keys costs the reader (each is dropped as read), and one paste chord's writes.
#include "Platform/Input/UinputKeyboard.h"
#include "Platform/Keys/EvdevKeyReader.h"
#include "Platform/Keys/InputDeviceAccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <unistd.h>
#include <vector>

using namespace brintovale;

namespace {
void report(const char *what, std::vector<double> values, const char *unit)
{
    std::sort(values.begin(), values.end());
    std::printf("%-52s median %9.3f %s   p90 %9.3f %s   (n=%zu)\n", what, values[values.size() / 2], unit,
                values[values.size() * 9 / 10], unit, values.size());
}

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One keyboard node whose records come from a pipe.
class PipeKeyboard : public InputDeviceAccess {
public:
    int readEnd = -1, writeEnd = -1;
    PipeKeyboard()
    {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            readEnd = fds[0];
            writeEnd = fds[1];
        }
    }
    int open(const QString &) override { return ::dup(readEnd); }
    QByteArray keyBits(int) override
    {
        QByteArray bits(KEY_MAX / 8 + 1, char(0xff));
        return bits;
    }
    QByteArray keyState(int) override { return {}; }
    QByteArray name(int) override { return "bench keyboard"; }
    void close(int fd) override { ::close(fd); }
};

bool writeKey(int fd, int code, int value)
{
    input_event e[2]{};
    e[0].type = EV_KEY;
    e[0].code = quint16(code);
    e[0].value = value;
    e[1].type = EV_SYN;
    e[1].code = SYN_REPORT;
    return ::write(fd, e, sizeof e) == ssize_t(sizeof e);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    QFile node(folder.filePath(QStringLiteral("event0")));
    if (!node.open(QIODevice::WriteOnly))
        return 1;
    node.close();
    auto keyboard = std::make_shared<PipeKeyboard>();
    EvdevKeyReader::Options o;
    o.directory = folder.path();
    o.codes = {KEY_RIGHTCTRL, KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_ESC};
    o.access = keyboard;
    QElapsedTimer clock;
    qint64 seenAt = 0;
    int seen = 0;
    EvdevKeyReader reader(o, [&](int, bool, bool) {
        seenAt = clock.nsecsElapsed();
        ++seen;
    });
    if (reader.start() != 1)
        return 1;

    auto runUntil = [&](const std::function<bool()> &done) {
        QElapsedTimer limit;
        limit.start();
        while (!done() && limit.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    };

    std::vector<double> latency;
    for (int i = 0; i < 200; ++i) {
        const int before = seen;
        clock.start();
        writeKey(keyboard->writeEnd, KEY_RIGHTCTRL, i % 2 ? 0 : 1);
        runUntil([&] { return seen > before; });
        latency.push_back(double(seenAt) / 1000.0);
    }
    report("trigger record -> handler", latency, "us");

    // A typing flood of keys the reader must drop: its CPU per key.
    std::vector<double> perKey;
    for (int round = 0; round < 10; ++round) {
        const double start = cpuSeconds();
        int written = 0;
        for (int i = 0; i < 1000; ++i) // 48 KB: within the pipe
            written += writeKey(keyboard->writeEnd, KEY_A + i % 26, i % 2) ? 1 : 0;
        const int before = seen;
        writeKey(keyboard->writeEnd, KEY_ESC, 1); // the end marker
        runUntil([&] { return seen > before; });
        perKey.push_back((cpuSeconds() - start) / (written + 1) * 1e9);
    }
    report("other keys: process CPU per key (write + drop)", perKey, "ns");

    // One paste chord through /dev/uinput (a pipe here: the writes, not the kernel).
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return 1;
    UinputKeyboard::Options u;
    u.io.open = [&] { return fds[1]; };
    u.io.control = [](int, unsigned long, unsigned long) { return 0; };
    u.io.setup = [](int, const uinput_setup &) { return 0; };
    u.io.close = [](int fd) { ::close(fd); };
    u.settleMs = 0;
    QElapsedTimer made;
    made.start();
    auto paste = UinputKeyboard::create(u);
    const double createMs = double(made.nsecsElapsed()) / 1e6;
    if (!paste)
        return 1;
    std::vector<double> chord;
    char drain[4096];
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer t;
        t.start();
        paste->post(SyntheticKeyboard::Chord::terminalPaste);
        chord.push_back(double(t.nsecsElapsed()) / 1000.0);
        while (::read(fds[0], drain, sizeof drain) > 0) {
        }
    }
    std::printf("%-52s %9.3f ms\n", "uinput keyboard setup (ioctls recorded, no kernel)", createMs);
    report("uinput Ctrl+Shift+V chord writes", chord, "us");
    ::close(fds[0]);
    return 0;
}
