#include "Services/RecorderDevice/DravikSerial.h"
#include "tests/Services/RecorderDevice/SimulatedRecorder.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// A worker on a simulated recorder, with what it handed to the main thread.
// The log is shared with the callbacks: a worker's thread may outlive the test.
struct SerialLog {
    std::vector<DravikFrame> frames;
    QStringList failures;
};
struct SerialRun {
    explicit SerialRun(const QString &path) : worker(std::make_shared<DravikSerialWorker>(path)) {}
    ~SerialRun() { worker->cancel(); }
    void start()
    {
        worker->start([log = log](const DravikFrame &f) { log->frames.push_back(f); },
                      [log = log](const QString &m) { log->failures << m; });
    }
    std::shared_ptr<DravikSerialWorker> worker;
    std::shared_ptr<SerialLog> log = std::make_shared<SerialLog>();
    std::vector<DravikFrame> &frames = log->frames;
    QStringList &failures = log->failures;
};

constexpr int slow = 10000; // generous: the machine is shared with parallel builds

} // namespace

TEST(RecorderSerial, GreetsRepeatsTheStatusAndHandsFramesOnInOrder)
{
    SimulatedRecorder device;
    ASSERT_TRUE(device.isOpen());
    SerialRun run(device.path());
    bool connected = false;
    run.worker->whenConnected([&] { connected = true; });
    EXPECT_TRUE(connected) << "the port counts as connected at once";
    run.start();

    ASSERT_TRUE(waitUntil([&] { return !run.frames.empty(); }, slow)); // the recorder's answer to the host hello
    const auto hellos = device.receivedOfType(DravikFrame::hello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_TRUE(hellos[0].payload.isEmpty());
    EXPECT_EQ(run.frames[0].payload, QByteArray("AI-DRAVIK/1"));

    run.worker->setStatus(2);
    ASSERT_TRUE(waitUntil([&] {
        const auto s = device.receivedOfType(DravikFrame::status);
        return !s.empty() && s.back().payload == QByteArray(1, 2);
    }, slow));
    // Heartbeats come about every half second, not in a burst: three more take at least
    // two of their spacings (a burst of more than four a second is under 300 ms each).
    const int before = device.countOfType(DravikFrame::status);
    QElapsedTimer beating;
    beating.start();
    ASSERT_TRUE(waitUntil([&] { return device.countOfType(DravikFrame::status) >= before + 3; }, slow))
        << "the status is not repeated";
    EXPECT_GE(beating.elapsed(), 600) << "heartbeats in a burst";

    EXPECT_TRUE(run.worker->send(DravikFrame{DravikFrame::beginCapture, 42, 0, 0, {}}));
    ASSERT_TRUE(waitUntil([&] { return device.countOfType(DravikFrame::beginCapture) == 1; }, slow));
    EXPECT_FALSE(run.worker->send(DravikFrame{DravikFrame::stop, 42, 0, 0, {}}, [](bool) {}));
    EXPECT_FALSE(run.worker->send(DravikFrame{DravikFrame::audio, 42, 0, 0, QByteArray(641, 0)}));

    // Frames split across reads arrive whole and in order.
    const auto audio = audioFrames(42, std::vector<qint16>(1600, 7));
    QByteArray bytes;
    for (const auto &f : audio)
        bytes += *DravikProtocol::encode(f);
    device.sendRaw(bytes.left(700));
    QThread::msleep(80);
    device.sendRaw(bytes.mid(700));
    ASSERT_TRUE(waitUntil([&] { return run.frames.size() == 1 + audio.size(); }, slow));
    EXPECT_EQ(std::vector<DravikFrame>(run.frames.begin() + 1, run.frames.end()), audio);

    // An unplug is a hang-up on the port.
    device.unplug();
    ASSERT_TRUE(waitUntil([&] { return !run.failures.isEmpty(); }, slow));
    EXPECT_EQ(run.failures, QStringList{QStringLiteral("AI Dravik 连接中断：ioFailed(5)")});
}

TEST(RecorderSerial, ReportsOpenFailuresCorruptionAndStalls)
{
    {
        SerialRun run(QStringLiteral("/dev/ttyACM-not-there"));
        run.start();
        ASSERT_TRUE(waitUntil([&] { return !run.failures.isEmpty(); }, slow));
        EXPECT_EQ(run.failures[0], QStringLiteral("AI Dravik 连接中断：openFailed(2)"));
    }
    {
        SimulatedRecorder device;
        SerialRun run(device.path());
        run.start();
        ASSERT_TRUE(waitUntil([&] { return run.frames.size() == 1; }, slow));
        QByteArray damaged = *DravikProtocol::encode(DravikFrame{DravikFrame::button, 0, 1, 0, {}});
        damaged[10] = char(damaged[10] ^ 4);
        const QByteArray good = *DravikProtocol::encode(DravikFrame{DravikFrame::button, 0, 2, 0, {}});
        device.sendRaw(good + damaged + good);
        ASSERT_TRUE(waitUntil([&] { return !run.failures.isEmpty(); }, slow));
        EXPECT_EQ(run.failures[0], QStringLiteral("AI Dravik 连接中断：corruptFrame"));
        EXPECT_EQ(run.frames.size(), 1u) << "frames of the corrupt read are not handed on";
    }
    {
        // A recorder that stops reading: the host's writes stall past their deadline.
        SimulatedRecorder device;
        SerialRun run(device.path());
        run.start();
        ASSERT_TRUE(waitUntil([&] { return run.frames.size() == 1; }, slow));
        device.stopReading();
        const DravikFrame big{DravikFrame::theme, 0, 1, 0, QByteArray(640, 't')};
        ASSERT_TRUE(waitUntil([&] {
            while (run.worker->send(big)) {}
            return !run.failures.isEmpty();
        }, 60000));
        EXPECT_EQ(run.failures[0], QStringLiteral("AI Dravik 连接中断：timeout"));
    }
}

TEST(RecorderSerial, QueuesAtMost32AndACancelledWorkerNeverReports)
{
    DravikSerialWorker idle(QStringLiteral("/nonexistent")); // never started: nothing drains
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(idle.send(DravikFrame{DravikFrame::status, 0, 0, 0, QByteArray(1, 0)})) << i;
    EXPECT_FALSE(idle.send(DravikFrame{DravikFrame::status, 0, 0, 0, QByteArray(1, 0)}));

    SimulatedRecorder device;
    SerialRun run(device.path());
    run.start();
    ASSERT_TRUE(waitUntil([&] { return run.frames.size() == 1; }, slow));
    run.worker->cancel();
    EXPECT_FALSE(run.worker->send(DravikFrame{DravikFrame::stop, 1, 0, 0, {}}));
    QThread::msleep(200);
    device.unplug();
    QThread::msleep(300);
    drainEvents();
    EXPECT_TRUE(run.failures.isEmpty());
}

TEST(RecorderSerial, ListsAcmPortsAndStableLinksInOrder)
{
    const QString root = makeTempDir(QStringLiteral("dev"));
    QDir(root).mkpath(QStringLiteral("serial/by-id"));
    for (const char *name : {"ttyACM1", "ttyACM0", "ttyUSB0", "tty0", "null"})
        QFile(root + QLatin1Char('/') + QLatin1String(name)).open(QIODevice::WriteOnly);
    QFile::link(root + QStringLiteral("/ttyACM0"), root + QStringLiteral("/serial/by-id/usb-AI_Dravik-if00"));
    // One row per device: the node a by-id link names is listed under that stable name only.
    EXPECT_EQ(DravikSerialWorker::discoverPortsIn(root, root + QStringLiteral("/serial/by-id")),
              (QStringList{root + QStringLiteral("/ttyACM1"), root + QStringLiteral("/serial/by-id/usb-AI_Dravik-if00")}));
    EXPECT_TRUE(DravikSerialWorker::discoverPortsIn(root + QStringLiteral("/missing"), root + QStringLiteral("/none")).isEmpty());
}
