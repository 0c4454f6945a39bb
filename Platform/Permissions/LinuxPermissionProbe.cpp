#include "Platform/Permissions/PermissionProbe.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Audio/PulseAudioHardware.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Input/SyntheticKeyboard.h"
#include "Platform/Workspace/X11Display.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace brintovale {

namespace {

// An X connection of its own for one question; none on a pure Wayland session.
// Qt draws on a Wayland compositor: the X server (XWayland) only speaks for X windows.
bool waylandClient() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

template <typename F> bool withDisplay(F &&ask)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    Display *d = X11Display::open();
    if (!d)
        return false;
    const bool answer = ask(d);
    X11Display::close(d);
    return answer;
}

class LinuxPermissionProbe final : public PermissionProbe {
public:
    bool microphoneAvailable() override
    {
        PulseAudioHardware hardware;
        QString source;
        return hardware.defaultInputDevice(source) == 0 && !source.isEmpty();
    }

    // Trusted as the delivery path sees it: the bus is up and accessibility is on.
    // Asked on the main thread (a window being built), a connection still being made
    // counts as not yet: the bus may take its whole time-out to answer.
    bool accessibilityAvailable() override
    {
        if (!isMainThread())
            return Accessibility::shared().isTrusted();
        Accessibility *connected = Accessibility::sharedIfConnected();
        return connected && connected->isTrusted();
    }
    // Turns accessibility on for the session, so applications export their fields.
    bool requestAccessibility() override { return Accessibility::shared().requestTrust(); }

    bool inputMonitoringAvailable() override
    {
        // No client sees global keys there: the desktop's bindings run our command.
        if (waylandClient())
            return false;
        return withDisplay([](Display *d) {
            int opcode = 0, event = 0, error = 0;
            if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error))
                return false;
            int major = 2, minor = 0;
            return XIQueryVersion(d, &major, &minor) == Success && major >= 2;
        });
    }

    bool eventPostingAvailable() override
    {
        if (waylandClient()) // the compositor's virtual keyboard, where it has one
            return SyntheticKeyboard::shared().canPost();
        return withDisplay([](Display *d) {
            int event = 0, error = 0, major = 0, minor = 0;
            return XTestQueryExtension(d, &event, &error, &major, &minor) == True;
        });
    }

    bool keyringAvailable() override
    {
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        if (!names)
            return false;
        const QString secrets = QStringLiteral("org.freedesktop.secrets");
        if (names->isServiceRegistered(secrets))
            return true;
        const QDBusReply<QStringList> activatable = names->call(QStringLiteral("ListActivatableNames"));
        return activatable.isValid() && activatable.value().contains(secrets);
    }
};

} // namespace

std::shared_ptr<PermissionProbe> PermissionProbe::system() { return std::make_shared<LinuxPermissionProbe>(); }

} // namespace brintovale
