// One of the Debian 13 root's desktops (scripts/desktop-root-session), run for a
// test suite: the compositor and its portals in the root, the application and
// the test on this machine as their clients, through the sockets the session
// names. The root missing or the desktop not starting is a failure: these tests
// never skip for it.
#pragma once
#include "tests/Support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <unistd.h>

namespace brintovale::test {

class DesktopRoot {
public:
    ~DesktopRoot() { stop(); }

    // "gnome", "kde" or "sway". Waits while the session lives, however slow a busy
    // machine (or a first run making the root) is; false with why() when it ended.
    bool start(const QString &desktop)
    {
        // A name of its own for each desktop of the run: suites one after another
        // must not meet the last one's sockets, nor read its variables for theirs.
        static int started = 0;
        m_name = QStringLiteral("brintovale-%1-%2-%3").arg(desktop).arg(::getpid()).arg(++started);
        const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
        m_envFile = folder + QLatin1Char('/') + m_name + QStringLiteral(".env");
        QFile::remove(m_envFile);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/bin/bash"),
                        {sourceDir() + QStringLiteral("/scripts/desktop-root-session"), desktop, m_name});
        if (!m_process.waitForStarted(10000)) {
            m_why = QStringLiteral("scripts/desktop-root-session did not start");
            return false;
        }
        while (!QFile::exists(m_envFile)) {
            if (m_process.waitForFinished(100)) {
                m_why = QStringLiteral("the %1 desktop of the Debian 13 root ended: %2\n%3")
                            .arg(desktop, QString::fromUtf8(m_process.readAll()), log());
                return false;
            }
        }
        QFile f(m_envFile);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                m_env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return !m_env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(20000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    QString value(const char *name) const { return m_env.value(QString::fromLatin1(name)); }
    // What a client of the desktop runs with: its socket and session bus, the root's
    // portal descriptions, and no X server.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env;
        for (const char *name : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DESKTOP_PORTAL_DIR", "XDG_CURRENT_DESKTOP"})
            env.insert(QString::fromLatin1(name), value(name));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("DISPLAY"), QString());
        env.insert(QStringLiteral("SWAYSOCK"), value("SWAYSOCK"));
        return env;
    }
    // The desktop's own log (its buses, compositor and portals).
    QString log() const
    {
        QFile f(qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + m_name + QStringLiteral(".log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    const QString &why() const { return m_why; }

private:
    QProcess m_process;
    QString m_name;
    QString m_envFile;
    QString m_why;
    QProcessEnvironment m_env;
};

} // namespace brintovale::test
