#include "Platform/Permissions/PermissionProbe.h"

#include "Platform/Audio/PulseAudioHardware.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace brintovale {

namespace {

const QString a11yService = QStringLiteral("org.a11y.Bus");
const QString a11yPath = QStringLiteral("/org/a11y/bus");

// An X connection of its own for one question; none on a pure Wayland session.
template <typename F> bool withDisplay(F &&ask)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    const bool answer = ask(d);
    XCloseDisplay(d);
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

    bool accessibilityAvailable() override
    {
        QDBusInterface bus(a11yService, a11yPath, QStringLiteral("org.a11y.Bus"), QDBusConnection::sessionBus());
        if (!bus.isValid())
            return false;
        const QDBusReply<QString> address = bus.call(QStringLiteral("GetAddress"));
        return address.isValid() && !address.value().isEmpty();
    }

    bool requestAccessibility() override
    {
        QDBusInterface props(a11yService, a11yPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                             QDBusConnection::sessionBus());
        if (props.isValid())
            props.call(QStringLiteral("Set"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
                       QVariant::fromValue(QDBusVariant(true)));
        return accessibilityAvailable();
    }

    bool inputMonitoringAvailable() override
    {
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
