#pragma once
// A private X server for live window tests (header only: the tests that use it link X11).
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>

#include <X11/Xlib.h>

namespace brintovale::test {

// A private X server with openbox on it, so the window manager's focus and stacking
// rules apply without disturbing the shared test display.
class PrivateDesktop {
public:
    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            return false;
        m_displayFile.open();
        m_xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_xvfb.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                            QStringLiteral("exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset")});
        if (!m_xvfb.waitForStarted(5000))
            return false;
        // Up to 30 s for the server and as long for the window manager: on a busy
        // two-core machine beside other desktop tests either can take several seconds.
        QByteArray number;
        for (int i = 0; i < 600 && !number.contains('\n'); ++i) {
            m_xvfb.waitForReadyRead(50);
            number += m_xvfb.readAllStandardOutput();
        }
        m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        if (m_display.size() < 2)
            return false;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        m_wm.setProcessEnvironment(env);
        m_wm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!m_wm.waitForStarted(5000))
            return false;
        // The window manager is up once it owns the screen's manager selection.
        Display *d = XOpenDisplay(m_display.toLatin1().constData());
        if (!d)
            return false;
        const Atom wmSelection = XInternAtom(d, "WM_S0", False);
        bool up = false;
        for (int i = 0; i < 600 && !up; ++i) {
            up = XGetSelectionOwner(d, wmSelection) != None;
            if (!up)
                QThread::msleep(50);
        }
        // It owns the selection early in its start; a window mapped before it reads its
        // events may never be managed. It is ready once it manages a window of ours.
        up = up && managesAWindow(d);
        XCloseDisplay(d);
        return up;
    }
    ~PrivateDesktop()
    {
        for (QProcess *p : {&m_wm, &m_xvfb}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(2000))
                    p->kill();
                p->waitForFinished(1000);
            }
        }
    }
    QString display() const { return m_display; }
    // The X server goes away under its clients at once, as when a session ends or the
    // server crashes: no client is told before its connection breaks.
    void killXServer()
    {
        m_xvfb.kill();
        m_xvfb.waitForFinished(10000);
    }
    // The window manager goes away as when a user's session replaces or loses it.
    void stopWindowManager()
    {
        m_wm.terminate();
        if (!m_wm.waitForFinished(10000))
            m_wm.kill();
        m_wm.waitForFinished(5000);
    }

private:
    // Maps probe windows until the window manager takes one (sets its WM_STATE); a
    // probe mapped while it was still starting is given up and another one mapped.
    static bool managesAWindow(Display *d)
    {
        const Atom wmState = XInternAtom(d, "WM_STATE", False);
        for (int attempt = 0; attempt < 15; ++attempt) {
            const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
            XMapWindow(d, probe);
            XSync(d, False);
            bool managed = false;
            for (int i = 0; i < 40 && !managed; ++i) {
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char *value = nullptr;
                managed = XGetWindowProperty(d, probe, wmState, 0, 2, False, wmState, &type, &format, &count, &after,
                                             &value) == Success
                    && count > 0;
                if (value)
                    XFree(value);
                if (!managed)
                    QThread::msleep(50);
            }
            XDestroyWindow(d, probe);
            XSync(d, False);
            if (managed)
                return true;
        }
        return false;
    }

    QTemporaryFile m_displayFile;
    QProcess m_xvfb;
    QProcess m_wm;
    QString m_display;
};

} // namespace brintovale::test
