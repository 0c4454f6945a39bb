#include "App/InstanceMessage.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QSignalSpy>
#include <thread>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <optional>
#include <cstring>
#include <atomic>

using namespace brintovale;

namespace {

qint64 bootClockMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

TEST(InstanceMessage, OnlyTheExpectedCallbackFormsAreAccepted)
{
    const std::vector<std::pair<const char *, bool>> cases = {
        {"brintovale://auth-callback?code=abc&state=xyz", true},
        {"brintovale://auth-callback#token_hash=t&type=magiclink", true},
        {"BRINTOVALE://login?code=abc&state=xyz", true},
        {"brintovale://auth-callback?error=access_denied&state=xyz", true}, // the user declined
        {"brintovale://auth-callback?code=abc", true},           // the backend's PKCE redirect
        {"brintovale://auth-callback?error=access_denied&error_code=bad_oauth_state", true},
        {"brintovale://auth-callback?code=&state=xyz", false},   // empty value
        {"brintovale://auth-callback?state=xyz", false},
        {"brintovale://auth-callback#access_token=a&refresh_token=r", false},
        {"brintovale://auth-callback?code=abc#access_token=a", false},
        {"brintovale://auth-callback", false},
        {"https://auth-callback?code=abc&state=xyz", false},     // foreign scheme
        {"file:///etc/passwd?code=a&state=b", false},
        {"not a url", false},
    };
    for (const auto &[text, accepted] : cases)
        EXPECT_EQ(InstanceMessage::acceptedCallbackURL(QString::fromUtf8(text)).has_value(), accepted) << text;
    EXPECT_EQ(InstanceMessage::loggable(QStringLiteral("brintovale://auth-callback?code=secret")),
              QStringLiteral("brintovale://auth-callback"));
}

TEST(InstanceMessage, RoundTripsAndRefusesMalformedLines)
{
    const InstanceMessage urls{{QStringLiteral("brintovale://a?x=1")}};
    EXPECT_EQ(InstanceMessage::decode(urls.encode())->urls, urls.urls);
    EXPECT_TRUE(InstanceMessage::decode(InstanceMessage{}.encode())->urls.isEmpty()); // reopen
    for (const char *bad : {"", "[]", "{}", "{\"urls\":[]}", "{\"urls\":[1]}", "{\"urls\":\"x\"}", "garbage"})
        EXPECT_FALSE(InstanceMessage::decode(bad).has_value()) << bad;
    EXPECT_EQ(InstanceMessage::urlArguments({QStringLiteral("app"), QStringLiteral("--flag"),
                                             QStringLiteral("brintovale://x"), QStringLiteral("https://y")}),
              QStringList{QStringLiteral("brintovale://x")});
}

TEST(InstanceMessage, DictationCommandsFromTheCommandLineTravelToTheRunningInstance)
{
    using D = InstanceMessage::Dictation;
    using M = DictationMode;
    struct Case {
        QStringList args;
        std::optional<bool> valid; // nullopt: no dictation option at all
        D command;
        M mode = M::dictate;
    };
    const Case cases[] = {
        {{"Brintovale", "--dictation", "press"}, true, D::press},
        {{"Brintovale", "--dictation", "release"}, true, D::release},
        {{"Brintovale", "--dictation=toggle"}, true, D::toggle},
        {{"Brintovale", "--dictation", "cancel"}, true, D::cancel},
        {{"Brintovale", "--dictation", "press", "--mode", "translate"}, true, D::press, M::translate},
        {{"Brintovale", "--mode=ask", "--dictation=toggle"}, true, D::toggle, M::askAnything},
        {{"Brintovale", "--dictation", "release", "--mode", "dictate"}, true, D::release, M::dictate},
        {{"Brintovale", "--dictation", "press", "--mode", "askAnything"}, false, D::press},
        {{"Brintovale", "--dictation", "press", "--mode"}, false, D::press},
        {{"Brintovale", "--dictation", "PRESS"}, false, D::toggle},
        {{"Brintovale", "--dictation"}, false, D::toggle},
        {{"Brintovale", "brintovale://a?code=1&state=2"}, std::nullopt, D::toggle},
    };
    for (const Case &c : cases) {
        const auto parsed = InstanceMessage::dictationArgument(c.args);
        ASSERT_EQ(parsed.has_value(), c.valid.has_value()) << c.args.join(' ').toStdString();
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->valid, *c.valid) << c.args.join(' ').toStdString();
        if (!parsed->valid)
            continue;
        EXPECT_EQ(parsed->command, c.command);
        EXPECT_EQ(parsed->mode, c.mode);
        InstanceMessage m;
        m.dictation = parsed->command;
        m.mode = parsed->mode;
        const auto back = InstanceMessage::decode(m.encode());
        ASSERT_TRUE(back && back->dictation);
        EXPECT_EQ(*back->dictation, c.command);
        EXPECT_EQ(back->mode, c.mode);
        EXPECT_TRUE(back->urls.isEmpty());
    }
    for (const char *bad : {"{\"dictation\":\"hold\"}", "{\"dictation\":1}", "{\"dictation\":\"press\",\"urls\":[\"x\"]}",
                            "{\"dictation\":\"press\",\"mode\":\"sing\"}", "{\"dictation\":\"press\",\"at\":\"12\"}",
                            "{\"dictation\":\"press\",\"at\":-5}", "{\"dictation\":\"press\",\"at\":1.5}"})
        EXPECT_FALSE(InstanceMessage::decode(bad)) << bad;
    // The key event's stamp travels whole (boot-clock microseconds run past 2^32), and a
    // line without one, as older commands send, still reads.
    InstanceMessage stamped;
    stamped.dictation = D::release;
    stamped.atMicros = 987654321012345;
    EXPECT_EQ(InstanceMessage::decode(stamped.encode())->atMicros, stamped.atMicros);
    const auto unstamped = InstanceMessage::decode("{\"dictation\":\"press\"}");
    ASSERT_TRUE(unstamped && unstamped->dictation);
    EXPECT_FALSE(unstamped->atMicros);
}

TEST(SingleInstance, TheSecondClaimantHandsItsMessageToTheFirst)
{
    const QString path = test::makeTempDir(QStringLiteral("sock")) + QStringLiteral("/i.sock");
    SingleInstanceChannel first(path);
    ASSERT_EQ(first.claim(), SingleInstanceChannel::Role::primary);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u); // the user's own

    QSignalSpy received(&first, &SingleInstanceChannel::messageReceived);
    bool sent = false;
    std::thread second([&] {
        SingleInstanceChannel other(path);
        sent = other.claim() == SingleInstanceChannel::Role::secondary
               && other.send("{\"reopen\":true}") == SingleInstanceChannel::Sent::handed;
    });
    ASSERT_TRUE(test::waitUntil([&] { return received.count() == 1; }, 5000));
    second.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.first().first().toByteArray(), "{\"reopen\":true}");

    // An oversized message is dropped without a reply.
    QLocalSocket raw;
    raw.connectToServer(path);
    ASSERT_TRUE(raw.waitForConnected(2000));
    raw.write(QByteArray(SingleInstanceChannel::maxMessageBytes + 10, 'x'));
    raw.flush();
    test::waitUntil([&] { return raw.state() == QLocalSocket::UnconnectedState; }, 3000);
    EXPECT_EQ(received.count(), 1);
}

// A peer's line may come seconds after its connect: on a loaded machine the dictation
// command, preempted as its connect wakes the instance, has waited that long in the
// run queue before its write ran. Such a connection is kept open, and the line heard.
TEST(SingleInstance, ALineThatComesSecondsAfterItsConnectIsStillHeard)
{
    const QString path = test::makeTempDir(QStringLiteral("slow-peer")) + QStringLiteral("/i.sock");
    SingleInstanceChannel instance(path);
    ASSERT_EQ(instance.claim(), SingleInstanceChannel::Role::primary);
    QSignalSpy received(&instance, &SingleInstanceChannel::messageReceived);
    QLocalSocket peer;
    peer.connectToServer(path);
    ASSERT_TRUE(peer.waitForConnected(2000));
    // Longer than the few seconds a silent connection was once given.
    EXPECT_FALSE(test::waitUntil([&] { return peer.state() != QLocalSocket::ConnectedState; }, 4000));
    peer.write("{\"dictation\":\"release\"}\n");
    peer.flush();
    ASSERT_TRUE(test::waitUntil([&] { return received.count() == 1 && peer.canReadLine(); }, 5000));
    EXPECT_EQ(received.first().first().toByteArray(), "{\"dictation\":\"release\"}");
    EXPECT_EQ(peer.readLine(), "ok\n");
}

// What the application's own command says rests on this: none listening, and
// one listening that hangs up without taking the message, are told apart.
TEST(SingleInstance, SendTellsNoInstanceFromOneThatDidNotAnswer)
{
    const QString path = test::makeTempDir(QStringLiteral("unanswered")) + QStringLiteral("/i.sock");
    SingleInstanceChannel sender(path);
    EXPECT_EQ(sender.send("{\"reopen\":true}", 500), SingleInstanceChannel::Sent::noInstance);

    QLocalServer server;
    ASSERT_TRUE(server.listen(path));
    QObject::connect(&server, &QLocalServer::newConnection, [&] { server.nextPendingConnection()->disconnectFromServer(); });
    std::atomic<SingleInstanceChannel::Sent> sent{SingleInstanceChannel::Sent::handed};
    std::atomic<bool> done{false};
    std::thread other([&] {
        sent = SingleInstanceChannel(path).send("{\"reopen\":true}", 3000);
        done = true;
    });
    test::waitUntil([&] { return done.load(); }, 5000);
    other.join();
    EXPECT_EQ(sent.load(), SingleInstanceChannel::Sent::noAnswer);

    // One that takes the connection and keeps it without answering has the message
    // written to it: not answered yet, which is not a refusal.
    QObject::disconnect(&server, nullptr, nullptr, nullptr);
    QList<QLocalSocket *> kept;
    QObject::connect(&server, &QLocalServer::newConnection, [&] { kept.append(server.nextPendingConnection()); });
    done = false;
    std::thread quiet([&] {
        sent = SingleInstanceChannel(path).send("{\"reopen\":true}", 500);
        done = true;
    });
    test::waitUntil([&] { return done.load(); }, 5000);
    quiet.join();
    EXPECT_EQ(sent.load(), SingleInstanceChannel::Sent::unanswered);
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsTakenOver)
{
    const QString path = test::makeTempDir(QStringLiteral("stale")) + QStringLiteral("/i.sock");
    {
        QFile stale(path); // a plain leftover file where the socket was
        stale.open(QIODevice::WriteOnly);
    }
    SingleInstanceChannel channel(path);
    EXPECT_EQ(channel.claim(), SingleInstanceChannel::Role::primary);
}

// Two claimants released at the same moment, many times over: exactly one becomes
// the primary every time. Without the lock each found no listener, took the path
// and listened, and two instances ran.
TEST(SingleInstance, TwoClaimsAtTheSameMomentMakeExactlyOnePrimary)
{
    const QString folder = test::makeTempDir(QStringLiteral("claim-race"));
    for (int round = 1; round <= 50; ++round) {
        const QString path = folder + QStringLiteral("/i%1.sock").arg(round);
        std::atomic<int> ready{0};
        std::atomic<int> claimed{0};
        std::atomic<int> primaries{0};
        const auto claimant = [&] {
            SingleInstanceChannel channel(path);
            ++ready;
            while (ready.load() < 2) {
            }
            if (channel.claim() == SingleInstanceChannel::Role::primary)
                ++primaries;
            // Both keep their claim until both have one, as two running processes do.
            ++claimed;
            while (claimed.load() < 2)
                std::this_thread::yield();
        };
        // Qt's threads: the listening socket's notifier needs one.
        std::unique_ptr<QThread> first(QThread::create(claimant));
        std::unique_ptr<QThread> second(QThread::create(claimant));
        first->start();
        second->start();
        first->wait();
        second->wait();
        EXPECT_EQ(primaries.load(), 1) << "round " << round;
    }
}

// The key bindings' small command finds the running instance where the
// application itself would, and the instance understands what it sends.
TEST(SingleInstance, TheSmallDictationCommandReachesTheInstanceWhereTheApplicationListens)
{
    const QString root = test::makeTempDir(QStringLiteral("dictation-command"));
    const QString runtime = root + QStringLiteral("/runtime");
    const QString tmp = root + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(runtime) && QDir().mkpath(tmp));
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.toUtf8());

    auto run = [&](const QStringList &args) {
        QProcess p;
        p.start(brintovale::test::buildPath(BRINTOVALE_DICTATION_COMMAND), args);
        EXPECT_TRUE(test::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 5000));
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    struct Case {
        const char *name;
        mode_t runtimeMode; // a runtime folder others can enter is not used
    };
    for (const Case &c : {Case{"private runtime folder", 0700}, Case{"shared runtime folder: the temporary one", 0755}}) {
        SCOPED_TRACE(c.name);
        ::chmod(QFile::encodeName(runtime).constData(), c.runtimeMode);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        const QString path = SingleInstanceChannel::defaultSocketPath();
        ASSERT_FALSE(path.isEmpty());
        EXPECT_EQ(path.startsWith(runtime), c.runtimeMode == 0700) << path.toStdString();

        EXPECT_EQ(run({QStringLiteral("press")}), 1); // nobody listens yet
        SingleInstanceChannel instance(path);
        ASSERT_EQ(instance.claim(), SingleInstanceChannel::Role::primary);
        QList<QPair<InstanceMessage::Dictation, DictationMode>> received;
        QList<qint64> stamps;
        QObject::connect(&instance, &SingleInstanceChannel::messageReceived, [&](const QByteArray &line) {
            const auto m = InstanceMessage::decode(line);
            if (m && m->dictation) {
                received.append({*m->dictation, m->mode});
                stamps.append(m->atMicros.value_or(-1));
            }
        });
        // The process start time the stamps come from is kept in clock ticks: one tick early at most.
        const qint64 firstStarted = bootClockMicros() - 1000000 / ::sysconf(_SC_CLK_TCK);
        EXPECT_EQ(run({QStringLiteral("press")}), 0);
        EXPECT_EQ(run({QStringLiteral("cancel")}), 0);
        EXPECT_EQ(run({QStringLiteral("toggle"), QStringLiteral("--mode"), QStringLiteral("ask")}), 0);
        EXPECT_EQ(run({QStringLiteral("--mode=translate"), QStringLiteral("release")}), 0);
        EXPECT_EQ(run({QStringLiteral("hold")}), 2);
        EXPECT_EQ(run({QStringLiteral("press"), QStringLiteral("--mode"), QStringLiteral("sing")}), 2);
        EXPECT_EQ(run({QStringLiteral("press"), QStringLiteral("toggle")}), 2);
        EXPECT_EQ(run({}), 2);
        const qint64 lastEnded = bootClockMicros();
        // Each event is stamped on the boot clock with when its command started, in order.
        ASSERT_EQ(stamps.size(), 4);
        EXPECT_GE(stamps.first(), firstStarted);
        EXPECT_LE(stamps.last(), lastEnded);
        EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
        using D = InstanceMessage::Dictation;
        EXPECT_EQ(received, (QList<QPair<D, DictationMode>>{{D::press, DictationMode::dictate},
                                                            {D::cancel, DictationMode::dictate},
                                                            {D::toggle, DictationMode::askAnything},
                                                            {D::release, DictationMode::translate}}));
    }
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedTmp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);
}

// An instance that is running but slow to answer is told apart from none: a busy
// desktop gets a few seconds, and one that never answers is not called absent.
TEST(SingleInstance, TheSmallDictationCommandWaitsForABusyInstanceAndSaysWhenItDoesNotAnswer)
{
    const QString runtime = test::makeTempDir(QStringLiteral("busy-instance"));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    const QString path = runtime + QStringLiteral("/brintovale-") + QString::number(::getuid()) + QStringLiteral(".sock");
    struct Outcome {
        int code = -1;
        QByteArray error;
    };
    const auto run = [&] {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        p.setProcessEnvironment(env);
        p.start(test::buildPath(BRINTOVALE_DICTATION_COMMAND), {QStringLiteral("toggle")});
        EXPECT_TRUE(test::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 15000));
        return Outcome{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError()};
    };

    const Outcome absent = run();
    EXPECT_EQ(absent.code, 1);
    EXPECT_TRUE(absent.error.startsWith("Brintovale is not running")) << absent.error.toStdString();

    QLocalServer server;
    ASSERT_TRUE(server.listen(path));
    int answerAfterMs = 0;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &answerAfterMs] {
            if (!socket->canReadLine())
                return;
            socket->readAll();
            // A negative delay: the instance hangs up without an answer.
            QTimer::singleShot(std::max(answerAfterMs, 0), socket, [socket, &answerAfterMs] {
                if (answerAfterMs >= 0)
                    socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
            });
        });
    });
    answerAfterMs = 1500; // longer than a moment: the main thread was busy
    const Outcome late = run();
    EXPECT_EQ(late.code, 0) << late.error.toStdString();

    answerAfterMs = -1;
    const Outcome refused = run();
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.error.startsWith("Brintovale is running but did not take the key's event")) << refused.error.toStdString();
}

// Started as a compositor that forks twice starts a binding's command (the session's
// leader gone, the shell the command's parent), the stamp is when that shell started,
// not when the command itself came to run.
TEST(SingleInstance, TheSmallDictationCommandStampsWhenTheBindingsShellStarted)
{
    const QString runtime = test::makeTempDir(QStringLiteral("stamp-instance"));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    SingleInstanceChannel instance(runtime + QStringLiteral("/brintovale-") + QString::number(::getuid())
                                   + QStringLiteral(".sock"));
    ASSERT_EQ(instance.claim(), SingleInstanceChannel::Role::primary);
    std::optional<InstanceMessage> message;
    qint64 receivedAt = 0;
    QObject::connect(&instance, &SingleInstanceChannel::messageReceived, [&](const QByteArray &line) {
        receivedAt = bootClockMicros();
        message = InstanceMessage::decode(line);
    });
    QProcess binding;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    binding.setProcessEnvironment(env);
    // The session's leader backgrounds a shell and ends; the shell waits a moment (as a
    // command left unrun does) before it starts the command.
    binding.start(QStringLiteral("setsid"), {QStringLiteral("sh"), QStringLiteral("-c"),
                                             QStringLiteral("(sleep 0.4; \"$0\" release; true) &"),
                                             test::buildPath(BRINTOVALE_DICTATION_COMMAND)});
    ASSERT_TRUE(test::waitUntil([&] { return message.has_value(); }, 15000));
    ASSERT_TRUE(message->dictation && message->atMicros);
    EXPECT_LT(*message->atMicros, receivedAt - 300000) << "stamped " << (receivedAt - *message->atMicros) / 1000
                                                        << " ms before it was heard";
    binding.waitForFinished(5000);
}

// An instance that has taken no connection for a while, with its queue of them full:
// the command's connect gives up within its bound and says so, rather than waiting for
// ever behind it.
TEST(SingleInstance, TheSmallDictationCommandGivesUpOnAnInstanceThatTakesNoConnections)
{
    const QString runtime = test::makeTempDir(QStringLiteral("full-instance"));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    const QByteArray path = QFile::encodeName(runtime + QStringLiteral("/brintovale-") + QString::number(::getuid())
                                              + QStringLiteral(".sock"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // One waiting connection fills a queue of none.
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    QProcess command;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    command.setProcessEnvironment(env);
    command.start(test::buildPath(BRINTOVALE_DICTATION_COMMAND), {QStringLiteral("press")});
    const bool ended = command.waitForFinished(30000);
    if (!ended)
        command.kill();
    ::close(waiting);
    ::close(listener);
    ASSERT_TRUE(ended) << "the command still waits for the instance to take its connection";
    EXPECT_EQ(command.exitCode(), 1);
    EXPECT_TRUE(command.readAllStandardError().startsWith("Brintovale is running but did not take the key's event"));
}

// An instance whose main thread is busy for longer than the command waits still takes
// the key's event once it is free: the command says it is not answered yet, not that
// it failed.
TEST(SingleInstance, AnEventTheBusyInstanceTakesAfterTheCommandStoppedWaitingIsNotCalledAFailure)
{
    const QString runtime = test::makeTempDir(QStringLiteral("late-instance"));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    SingleInstanceChannel instance(runtime + QStringLiteral("/brintovale-") + QString::number(::getuid())
                                   + QStringLiteral(".sock"));
    ASSERT_EQ(instance.claim(), SingleInstanceChannel::Role::primary);
    QSignalSpy received(&instance, &SingleInstanceChannel::messageReceived);
    QProcess command;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    command.setProcessEnvironment(env);
    command.start(test::buildPath(BRINTOVALE_DICTATION_COMMAND), {QStringLiteral("release")});
    // Busy: this thread runs no events, so the instance reads nothing until the command ends.
    ASSERT_TRUE(command.waitForFinished(60000));
    EXPECT_EQ(command.exitCode(), 0);
    EXPECT_TRUE(command.readAllStandardError().startsWith("Brintovale is busy and has not answered yet"));
    EXPECT_EQ(received.count(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return received.count() == 1; }, 5000));
    const auto message = InstanceMessage::decode(received.first().first().toByteArray());
    ASSERT_TRUE(message && message->dictation);
    EXPECT_EQ(*message->dictation, InstanceMessage::Dictation::release);
}
