// What the suites on the Debian 13 root's desktops share: the desktop with a sound
// server and the speech, made once for a suite; desktop entries where an install
// puts them; the desktop's dialogs answered as a user would.
#pragma once
#include "tests/NewerDesktops/DesktopRoot.h"
#include "tests/Support/EndToEnd/AppHarness.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale::test {

// The desktop started, this process (and all it starts) on the desktop's bus, a
// sound server and the speech; empty, or what did not come.
inline QString startDesktopSuite(const QString &name, std::unique_ptr<DesktopRoot> &desktop,
                                 std::unique_ptr<PrivatePulseAudio> &pulse, std::vector<qint16> &speech)
{
    desktop = std::make_unique<DesktopRoot>();
    if (!desktop->start(name))
        return desktop->why();
    qputenv("DBUS_SESSION_BUS_ADDRESS", desktop->value("DBUS_SESSION_BUS_ADDRESS").toUtf8());
    qunsetenv("AT_SPI_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    pulse = std::make_unique<PrivatePulseAudio>();
    if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
        return QStringLiteral("PulseAudio (pulseaudio) did not start");
    speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    if (speech.empty())
        return QStringLiteral("no speech synthesis (espeak-ng, sox)");
    return {};
}

// A desktop entry where an install puts one: the user's data folder, which the
// root shares with the desktop.
inline bool writeUserDesktopEntry(const QString &file, const QByteArray &body)
{
    const QString data = qEnvironmentVariableIsEmpty("XDG_DATA_HOME") ? qEnvironmentVariable("HOME") + QStringLiteral("/.local/share")
                                                                      : qEnvironmentVariable("XDG_DATA_HOME");
    QDir().mkpath(data + QStringLiteral("/applications"));
    QFile out(data + QStringLiteral("/applications/") + file);
    return out.open(QIODevice::WriteOnly) && out.write(body) == body.size();
}

// The application's own entry, naming this program: the portal takes an
// application's id only for an installed one.
inline bool writeApplicationEntry(const QString &program)
{
    QFile in(sourceDir() + QStringLiteral("/share/applications/com.brintovale.Brintovale.desktop.in"));
    return in.open(QIODevice::ReadOnly)
        && writeUserDesktopEntry(QStringLiteral("com.brintovale.Brintovale.desktop"), in.readAll().replace("@EXEC@", QFileInfo(program).canonicalFilePath().toUtf8()));
}

// Whether GNOME Shell shows its overview (where it starts, holding back a key's
// shortcut until another key came).
inline bool gnomeShellInOverview()
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({QStringLiteral("org.gnome.Shell"), QStringLiteral("OverviewActive")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    return !(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
             && !reply.arguments().constFirst().value<QDBusVariant>().variant().toBool());
}

// The desktop's dialogs answered as they come (answer_portal_dialog.py), until stop().
class DialogAnswerer {
public:
    ~DialogAnswerer() { stop(); }
    // `refuse`: the remote-control dialog is refused; `readingSeconds`: the user
    // reads that dialog so long before answering.
    bool start(const QProcessEnvironment &env, bool refuse = false, double readingSeconds = 0.5)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {sourceDir() + QStringLiteral("/tests/WaylandEndToEnd/answer_portal_dialog.py"), QStringLiteral("600"),
                         refuse ? QStringLiteral("refuse") : QStringLiteral("share"), QString::number(readingSeconds)});
        return m_process.waitForStarted(10000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
        m_said += QString::fromUtf8(m_process.readAll());
    }
    // What it saw and did so far.
    QString answered()
    {
        m_said += QString::fromUtf8(m_process.readAll());
        return m_said;
    }

private:
    QProcess m_process;
    QString m_said;
};

#ifdef UI_HELPER
// A question or a press over the accessibility bus (see ui.py) in the application's
// environment; nothing when it failed.
inline std::optional<QString> askUi(const QProcessEnvironment &env, const char *command, const QString &name,
                                    const QStringList &more)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER), QString::fromLatin1(command), name} + more);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
#endif

} // namespace brintovale::test
