// The registration with KDE's shortcut service against the real one: a headless
// KWin (which hosts org.kde.kglobalaccel on Plasma 5) on a bus of the test's own,
// whose policy the test changes while it runs, so a call is refused by the bus
// while the service stays on it; and KWin stopped and started again, so the
// service leaves the bus and comes back. The keys are read back from the service.
#include <gtest/gtest.h>

#include "Platform/Portal/KGlobalAccelShortcuts.h"
#include "tests/Support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <memory>

using namespace brintovale;

namespace {

const QString kService = QStringLiteral("org.kde.kglobalaccel");
const QString kKWin = QStringLiteral("/usr/bin/kwin_wayland");
constexpr int kWaitMs = 60000;

// A session bus of the test's own; `refuseSetShortcut` makes its policy refuse the
// service's setShortcut calls, as a bus refuses what its policy denies.
class PrivateBus {
public:
    ~PrivateBus()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(5000))
                m_daemon.kill();
            m_daemon.waitForFinished(2000);
        }
    }

    bool start(const QString &dir)
    {
        m_config = dir + QStringLiteral("/bus.conf");
        m_socketDir = dir;
        if (!writeConfig(false))
            return false;
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + m_config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(5000)
            || !test::waitUntil([&] { return m_daemon.canReadLine() || m_daemon.state() != QProcess::Running; }, 10000))
            return false;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        return !m_address.isEmpty();
    }

    QString address() const { return m_address; }

    // The new policy holds once the bus has read it again.
    bool refuseSetShortcut(bool refuse, QDBusConnection &bus)
    {
        if (!writeConfig(refuse))
            return false;
        const QDBusMessage reload = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("ReloadConfig"));
        return bus.call(reload, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }

private:
    bool writeConfig(bool refuse)
    {
        QFile f(m_config);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n<type>session</type>\n"
                "<listen>unix:dir=" + m_socketDir.toUtf8() + "</listen>\n<auth>EXTERNAL</auth>\n"
                "<policy context=\"default\">\n<allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "<allow eavesdrop=\"true\"/>\n<allow own=\"*\"/>\n");
        if (refuse)
            f.write("<deny send_destination=\"org.kde.kglobalaccel\" send_interface=\"org.kde.KGlobalAccel\" "
                    "send_member=\"setShortcut\"/>\n");
        f.write("</policy>\n</busconfig>\n");
        return true;
    }

    QProcess m_daemon;
    QString m_config;
    QString m_socketDir;
    QString m_address;
};

class KGlobalAccelService : public ::testing::Test {
protected:
    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("KWin (kwin-wayland)", QFileInfo(kKWin).isExecutable());
        BRINTOVALE_REQUIRE_SERVICE("dbus-daemon", !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty());
        m_dir = test::makeTempDir(QStringLiteral("kglobalaccel"));
        ASSERT_TRUE(m_bus.start(m_dir)) << "the test's bus did not start";
        m_connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("kglobalaccel-test-%1").arg(quintptr(this))));
        ASSERT_TRUE(m_connection->isConnected()) << m_connection->lastError().message().toStdString();
        // Debian's kwin_wayland carries a file capability that a machine without it
        // refuses at exec; a plain copy runs as any program does.
        m_kwin = m_dir + QStringLiteral("/kwin_wayland");
        ASSERT_TRUE(QFile::copy(kKWin, m_kwin));
        ASSERT_TRUE(QFile::setPermissions(m_kwin, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        m_runtime = m_dir + QStringLiteral("/runtime");
        ASSERT_TRUE(QDir().mkpath(m_runtime));
        QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void TearDown() override
    {
        m_client.reset();
        stopKWin();
        if (m_connection)
            QDBusConnection::disconnectFromBus(m_connection->name());
    }

    bool serviceOnBus() const { return m_connection->interface()->isServiceRegistered(kService).value(); }

    void startKWin()
    {
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        for (const char *gone : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(gone));
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->start(m_kwin, {QStringLiteral("--virtual"), QStringLiteral("--no-lockscreen"), QStringLiteral("--socket"),
                                  QStringLiteral("kwin-shortcuts-test"), QStringLiteral("--width"), QStringLiteral("640"),
                                  QStringLiteral("--height"), QStringLiteral("480")});
        ASSERT_TRUE(m_process->waitForStarted(10000)) << "KWin did not start";
        ASSERT_TRUE(test::waitUntil([&] { return serviceOnBus() || m_process->state() != QProcess::Running; }, kWaitMs)
                    && serviceOnBus())
            << "KWin's shortcut service did not come on the bus";
    }

    void stopKWin()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(10000))
            m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }

    // The keys the service holds for one of our actions (Qt key codes).
    QList<int> serviceKeys(const QString &action)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"),
                                                           QStringLiteral("shortcut"));
        call << QStringList{kComponent, action, kFriendly, QString()};
        const QDBusReply<QList<int>> reply = m_connection->call(call, QDBus::Block, 10000);
        return reply.isValid() ? reply.value() : QList<int>();
    }

    void makeClient()
    {
        m_client = std::make_unique<KGlobalAccelShortcuts>(kComponent, kFriendly, *m_connection, kService);
        QObject::connect(m_client.get(), &DesktopShortcuts::stateChanged, [this] { m_states.append(m_client->state()); });
    }

    static QList<DesktopShortcuts::Shortcut> ourShortcuts()
    {
        return {{QStringLiteral("dictate"), QStringLiteral("Dictate"), QString(), QString(), {int(Qt::META) | Qt::Key_F9}},
                {QStringLiteral("translate"), QStringLiteral("Translate"), QString(), QString(),
                 {int(Qt::META | Qt::SHIFT) | Qt::Key_F9}}};
    }

    bool waitForState(DesktopShortcuts::State state) { return test::waitUntil([&] { return m_client->state() == state; }, kWaitMs); }

    const QString kComponent = QStringLiteral("com.brintovale.RetryTest");
    const QString kFriendly = QStringLiteral("Brintovale retry test");
    QString m_dir;
    QString m_kwin;
    QString m_runtime;
    PrivateBus m_bus;
    std::unique_ptr<QDBusConnection> m_connection;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<KGlobalAccelShortcuts> m_client;
    QList<DesktopShortcuts::State> m_states;
};

} // namespace

// The service is on the bus but its calls are refused: the registration fails, and
// is tried again (without anyone asking) until the calls go through; the keys are
// then bound and the service holds them.
TEST_F(KGlobalAccelService, ARefusedRegistrationIsTriedAgainWhileTheServiceIsThereUntilItBindsTheKeys)
{
    ASSERT_NO_FATAL_FAILURE(startKWin());
    ASSERT_TRUE(m_bus.refuseSetShortcut(true, *m_connection));
    makeClient();
    m_client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(DesktopShortcuts::State::failed)) << "the refused registration did not fail";
    // Tried again while still refused: it fails again (the wait between tries grows).
    ASSERT_TRUE(test::waitUntil([&] { return m_states.count(DesktopShortcuts::State::failed) >= 2; }, kWaitMs))
        << "the failed registration was not tried again";
    EXPECT_TRUE(serviceKeys(QStringLiteral("dictate")).isEmpty());

    ASSERT_TRUE(m_bus.refuseSetShortcut(false, *m_connection));
    ASSERT_TRUE(waitForState(DesktopShortcuts::State::bound)) << "the registration was not tried again once it could go through";
    EXPECT_TRUE(m_client->listsUsInSettings());
    EXPECT_EQ(serviceKeys(QStringLiteral("dictate")), QList<int>{int(Qt::META) | Qt::Key_F9});
    EXPECT_EQ(serviceKeys(QStringLiteral("translate")), QList<int>{int(Qt::META | Qt::SHIFT) | Qt::Key_F9});
    const auto bound = m_client->shortcuts();
    ASSERT_EQ(bound.size(), 2);
    EXPECT_EQ(bound[0].trigger, QStringLiteral("Meta+F9"));
    EXPECT_EQ(bound[1].trigger, QStringLiteral("Meta+Shift+F9"));
}

// The service leaves the bus (KWin stopped) and comes back (KWin started again,
// knowing nothing of us): the registration goes out again as it comes, and the new
// service holds the keys.
TEST_F(KGlobalAccelService, AServiceThatLeavesAndComesBackIsRegisteredWithAgainAsItComes)
{
    ASSERT_NO_FATAL_FAILURE(startKWin());
    makeClient();
    m_client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(DesktopShortcuts::State::bound));
    stopKWin();
    ASSERT_TRUE(waitForState(DesktopShortcuts::State::closed)) << "the service's leaving went unseen";
    EXPECT_FALSE(m_client->listsUsInSettings());

    m_states.clear();
    ASSERT_NO_FATAL_FAILURE(startKWin());
    ASSERT_TRUE(waitForState(DesktopShortcuts::State::bound)) << "not registered with the service that came back";
    // Straight from its coming: no failed try (a retry's wait) before.
    EXPECT_FALSE(m_states.contains(DesktopShortcuts::State::failed));
    EXPECT_EQ(serviceKeys(QStringLiteral("dictate")), QList<int>{int(Qt::META) | Qt::Key_F9});
}
