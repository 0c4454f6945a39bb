// The real application on KDE Plasma's compositor (a headless KWin) with the
// desktop portal and its KDE backend on the test's session bus: no virtual
// keyboard and no IPC naming the front window. The paste keys go through the
// KDE backend's remote-control portal (version 1). The trigger keys come from
// KWin's own shortcut service (org.kde.kglobalaccel, in KWin's process), pressed
// on KWin's seat through its fake-input protocol (helper/KWinFakeKeys.cpp), as a
// keyboard would. The portal's backend runs an xdg-open of the test's own, which
// only writes down what it was asked to open.
#pragma once
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>

namespace brintovale::test {

const QString kKdeTranscript = QStringLiteral("你好世界 hello");
const QString kKdeLibexec = QStringLiteral("/usr/lib/x86_64-linux-gnu/libexec/");
// Linux input key codes, as KWin's seat takes them.
constexpr int kKeyEscape = 1, kKeyLeftShift = 42, kKeyLeftAlt = 56, kKeySpace = 57, kKeyLeftMeta = 125;

inline bool busNameOwned(const QString &name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

struct KdeEndToEnd : ::testing::Test {
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;
    static inline QList<QProcess *> desktop; // KWin, then the portal's processes
    static inline QProcess *fakeKeys = nullptr; // presses keys on KWin's seat
    static inline QString socket;
    static inline QString opened; // what the desktop's xdg-open was asked to open, a line each
    static inline QString missing;

    static QProcess *startDesktopProcess(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                                         bool readOutput = false)
    {
        auto *p = new QProcess;
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!readOutput)
            p->setStandardOutputFile(QProcess::nullDevice());
        p->start(program, args);
        desktop.append(p);
        return p->waitForStarted(5000) ? p : nullptr;
    }

    static void SetUpTestSuite()
    {
        const QStringList needed{QStringLiteral("/usr/bin/kwin_wayland"), kKdeLibexec + QStringLiteral("xdg-desktop-portal-kde"),
                                 QStringLiteral("/usr/libexec/xdg-desktop-portal"),
                                 QStringLiteral("/usr/share/xdg-desktop-portal/portals/kde.portal")};
        for (const QString &need : needed)
            if (!QFileInfo(need).exists())
                missing = QStringLiteral("kwin-wayland, xdg-desktop-portal and xdg-desktop-portal-kde");
        if (!missing.isEmpty() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return;
        if (busNameOwned(QStringLiteral("org.freedesktop.portal.Desktop"))) {
            missing = QStringLiteral("a session bus without another desktop portal");
            return;
        }
        // Debian's kwin_wayland carries a file capability (cap_sys_resource) that a
        // machine without it refuses at exec; a plain copy runs as any program does.
        const QString dir = makeTempDir(QStringLiteral("kde"));
        const QString kwin = dir + QStringLiteral("/kwin_wayland");
        if (!QFile::copy(QStringLiteral("/usr/bin/kwin_wayland"), kwin)
            || !QFile::setPermissions(kwin, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
            missing = QStringLiteral("a copy of kwin_wayland (it could not be made)");
            return;
        }
        // KWin takes screenshots only for a program whose desktop entry names its
        // screenshot interface, and offers its fake input only to one whose entry
        // names that protocol: one entry for each of the test's helpers.
        const QString applications = dir + QStringLiteral("/share/applications");
        QDir().mkpath(applications);
        auto entry = [&](const char *file, const char *name, const QString &program, const char *grant) {
            QFile f(applications + QLatin1Char('/') + QLatin1String(file));
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.write("[Desktop Entry]\nType=Application\nName=" + QByteArray(name) + "\nExec="
                    + QFileInfo(program).canonicalFilePath().toUtf8() + "\n" + grant + "\n");
            return true;
        };
        if (!entry("brintovale-test-grab.desktop", "Test screen grab", buildPath(KWIN_SCREEN_GRAB),
                   "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2")
            || !entry("brintovale-test-keys.desktop", "Test keys", buildPath(KWIN_FAKE_KEYS),
                      "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input")) {
            missing = QStringLiteral("the test helpers' desktop entries (they could not be written)");
            return;
        }
        if (!entry("brintovale-test-pointer.desktop", "Test pointer", buildPath(KWIN_FAKE_POINTER),
                   "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input")) {
            missing = QStringLiteral("the test pointer's desktop entry (it could not be written)");
            return;
        }
        // The desktop's own xdg-open: it writes down what it is asked to open, and opens nothing.
        const QString bin = dir + QStringLiteral("/bin");
        QDir().mkpath(bin);
        opened = dir + QStringLiteral("/opened.txt");
        QFile xdgOpen(bin + QStringLiteral("/xdg-open"));
        if (!xdgOpen.open(QIODevice::WriteOnly)) {
            missing = QStringLiteral("the test's xdg-open (it could not be written)");
            return;
        }
        xdgOpen.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.toUtf8() + "'\n");
        xdgOpen.close();
        xdgOpen.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_DIRS"),
                   dir + QStringLiteral("/share:") + env.value(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share")));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        const QString name = QStringLiteral("brintovale-kde-%1").arg(::getpid());
        socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + name;
        if (!startDesktopProcess(kwin,
                                 {QStringLiteral("--virtual"), QStringLiteral("--no-lockscreen"), QStringLiteral("--socket"),
                                  name, QStringLiteral("--width"), QStringLiteral("1280"), QStringLiteral("--height"),
                                  QStringLiteral("800")},
                                 env)
            || !waitUntil([&] { return QFile::exists(socket) && busNameOwned(QStringLiteral("org.kde.KWin")); }, kStateMs)) {
            missing = QStringLiteral("headless KWin (it did not start)");
            return;
        }
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        // Started here rather than by the bus: the test bus starts only the tests' own services.
        startDesktopProcess(QStringLiteral("/usr/libexec/xdg-permission-store"), {QStringLiteral("--replace")}, env);
        startDesktopProcess(kKdeLibexec + QStringLiteral("xdg-desktop-portal-kde"), {}, env);
        if (!waitUntil([] { return busNameOwned(QStringLiteral("org.freedesktop.impl.portal.desktop.kde")); }, kStateMs)) {
            missing = QStringLiteral("the portal's KDE backend (it did not start)");
            return;
        }
        startDesktopProcess(QStringLiteral("/usr/libexec/xdg-desktop-portal"), {QStringLiteral("--replace")}, env);
        if (!waitUntil([] { return busNameOwned(QStringLiteral("org.freedesktop.portal.Desktop"))
                                   && busNameOwned(QStringLiteral("org.kde.kglobalaccel")); }, kStateMs)) {
            missing = QStringLiteral("xdg-desktop-portal and KWin's shortcut service (they did not start)");
            return;
        }
        fakeKeys = startDesktopProcess(buildPath(KWIN_FAKE_KEYS), {}, env, true);
        if (!fakeKeys || !waitUntil([] { return fakeKeys->canReadLine() || fakeKeys->state() != QProcess::Running; }, kStateMs)
            || fakeKeys->readLine().trimmed() != "ready") {
            missing = QStringLiteral("KWin's fake input for the test's keys (not granted)");
            return;
        }
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
        speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    }

    static void TearDownTestSuite()
    {
        pulse.reset();
        // The portal first, the compositor last.
        for (auto it = desktop.rbegin(); it != desktop.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000))
                (*it)->kill();
            (*it)->waitForFinished(2000);
            delete *it;
        }
        desktop.clear();
        fakeKeys = nullptr;
    }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE(missing.toStdString().c_str(), missing.isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    }

    QProcessEnvironment waylandClient() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("DISPLAY"), QString());
        env.insert(QStringLiteral("SWAYSOCK"), QString());
        return env;
    }

    // The application on a home holding these preferences (a JSON object), with the
    // desktop's shortcut service as KWin keeps it.
    void start(const QByteArray &preferences)
    {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
        QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write(preferences);
        prefs.close();
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kKdeTranscript);
        o.extraEnv = waylandClient();
        ASSERT_TRUE(app.start(o));
    }

    // A user who allowed the paste keys in an earlier run (the portal's version 1
    // keeps no consent, so the application asks again at its start).
    void launch()
    {
        ASSERT_NO_FATAL_FAILURE(start(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                        "com.brintovale.remoteDesktopAllowedBefore": {"type": "bool", "value": true}})"));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("wayland session virtualKeyboard=no"), kStateMs)) << app.logText().toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("frontWindow=accessibility remoteDesktop=not-yet-allowed"), kStateMs))
            << app.logText().toStdString();
        // Plasma 5.27 grants a session that asks for input alone without a dialog.
        ASSERT_TRUE(app.waitForLog(QStringLiteral("remote desktop portal consent at start granted="), kStateMs))
            << app.logText().toStdString();
        ASSERT_TRUE(app.logText().contains(QStringLiteral("consent at start granted=true"))) << app.logText().toStdString();
    }

    void shortcut(const char *word)
    {
        QProcess command;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        command.setProcessEnvironment(env);
        command.start(buildPath(BRINTOVALE_DICTATION_COMMAND), {QString::fromLatin1(word)});
        ASSERT_TRUE(command.waitForFinished(20000));
        ASSERT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();
    }

    // A key of KWin's seat going down or up, as on a keyboard (once KWin has taken it).
    bool keyEvent(int code, bool down)
    {
        fakeKeys->write((down ? "down " : "up ") + QByteArray::number(code) + '\n');
        return waitUntil([] { return fakeKeys->canReadLine(); }, kStateMs) && fakeKeys->readLine().trimmed() == "ok";
    }
    // A chord's keys go down in order; up() lets them go, the last pressed first.
    void down(std::initializer_list<int> codes)
    {
        for (int code : codes)
            ASSERT_TRUE(keyEvent(code, true)) << "KWin did not take key " << code;
    }
    void up(std::initializer_list<int> codes)
    {
        std::vector<int> keys(codes);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            ASSERT_TRUE(keyEvent(*it, false)) << "KWin did not take key " << *it;
    }
    // What the desktop's xdg-open was asked to open since the suite began.
    static QString openedByTheDesktop()
    {
        QFile f(opened);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    void startTarget(const char *field)
    {
        ASSERT_TRUE(startGtkFields(target, field, waylandClient())) << "the GTK window did not start";
        ASSERT_NO_FATAL_FAILURE(waitForFocus(field));
    }

    void waitForFocus(const char *field)
    {
        ASSERT_TRUE(waitUntil([&] {
            const QJsonObject dump = target.commandJson("dump");
            return dump.value(QStringLiteral("active")).toBool()
                && dump.value(QStringLiteral("focus")).toString() == QLatin1String(field);
        }, kStateMs)) << "the GTK window did not take the focus; active on the accessibility bus: "
                      << activeWindows().toStdString() << "; the GTK window says "
                      << QJsonDocument(target.commandJson("dump")).toJson(QJsonDocument::Compact).toStdString();
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QString::fromLatin1(field), kStateMs))
            << "the accessibility bus does not see the field focused";
    }

    QString fieldText(const char *name) { return target.commandJson("dump").value(QString::fromLatin1(name)).toString(); }

    // Over the accessibility bus (see ui.py): the text of the first showing element so named.
    QString ui(const char *command, const QString &name, int timeoutS = 30)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QString::fromLatin1(command), name,
                                                      QString::number(timeoutS)});
        if (!p.waitForFinished((timeoutS + 30) * 1000) || p.exitCode() != 0)
            return {};
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // Over the accessibility bus: the press action of the first showing element so named.
    bool press(const QString &name, int timeoutS = 30)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(UI_HELPER), QStringLiteral("press"), name, QString::number(timeoutS)});
        return p.waitForFinished((timeoutS + 30) * 1000) && p.exitCode() == 0;
    }

    // Over the accessibility bus: whether an element so named shows within the time given.
    bool shows(const QString &name, int timeoutS = 30)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QStringLiteral("exists"), name, QString::number(timeoutS)});
        return p.waitForFinished((timeoutS + 30) * 1000) && p.exitCode() == 0;
    }

    // Over the accessibility bus: the press action of a button of the page so named,
    // also where the page has it scrolled out of sight (see press_in_page.py).
    bool pressInPage(const QString &page, const QString &button, int timeoutS = 30)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath("tests/WaylandEndToEnd/press_in_page.py"), page, button,
                                                      QString::number(timeoutS)});
        return p.waitForFinished((timeoutS + 30) * 1000) && p.exitCode() == 0;
    }

    // Over the accessibility bus: whether the text of a showing element so named comes
    // to hold `text` within the time given.
    bool holds(const QString &name, const QString &text, int timeoutS = 30)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(UI_HELPER), QStringLiteral("holds"), name, text, QString::number(timeoutS)});
        return p.waitForFinished((timeoutS + 30) * 1000) && p.exitCode() == 0;
    }

    // The whole screen as KWin shows it, kept under BRINTOVALE_SCREENSHOT_DIR (or a
    // temporary folder) for a person to look at; its path, or empty when KWin gave none.
    QString grab(const QString &name)
    {
        static const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
        QDir().mkpath(shots);
        const QString path = shots + QLatin1Char('/') + name + QStringLiteral(".png");
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(buildPath(KWIN_SCREEN_GRAB), {path});
        return p.waitForFinished(30000) && p.exitCode() == 0 ? path : QString();
    }

    bool confirmedSince(qsizetype before)
    {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("reason=confirmed")) || log.contains(QStringLiteral("confirmed=true"));
    }

    void speak() { speakInto(*pulse, speech); }
    int quitWithSigterm() { return test::quitWithSigterm(app); }

    QString home;
    AppUnderTest app;
    TargetAppProcess target;
};

} // namespace brintovale::test
