#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace brintovale {

// The desktop portal's common ground: a method that needs the user or the
// compositor answers later, through a Response signal on a request object whose
// path the caller knows before the call (its bus name and a token of its own),
// so the answer cannot arrive before anyone listens. Sessions are closed through
// their own object.
namespace Portal {

inline constexpr const char *desktopService = "org.freedesktop.portal.Desktop";
inline constexpr const char *desktopPath = "/org/freedesktop/portal/desktop";

// Response codes: 0 success, 1 the user cancelled, 2 anything else.
enum Response : uint { success = 0, cancelled = 1, failed = 2 };

using Done = std::function<void(uint response, const QVariantMap &results)>;

// "/org/freedesktop/portal/desktop/<kind>/<sender>/<token>": the sender is the
// connection's unique name without its colon, dots as underscores.
QString handlePath(const QDBusConnection &bus, const QString &kind, const QString &token);
// A fresh token, a valid object-path element.
QString newToken();

// Calls `method` of `interface` at the portal with `arguments` (an a{sv} options
// map last, which gets the handle token); `done` runs once, on the thread of
// `context`, with the Response or with `failed` when the call itself fails or
// `context` goes first. No time limit: a consent dialog takes what the user takes.
void request(const QDBusConnection &bus, const QString &service, const QString &interface, const QString &method,
             QVariantList arguments, QObject *context, Done done);

// The application id (the basename of our .desktop file) the portal is told
// before the first call on each bus connection (org.freedesktop.host.portal.Registry),
// so its dialogs and permissions name this application. Empty: nothing is told.
// A portal without the interface is used as it is.
void setHostAppId(const QString &appId);
// Tells the portal behind `service` our id once per connection and portal
// instance (a restarted portal is told again); request() and property() call it.
void registerHostApp(const QDBusConnection &bus, const QString &service);

// The systemd unit a line of /proc/<pid>/cgroup names when it is one the desktop
// launches an application in, named after `appId` ("app-…-<id>-….scope",
// "app-…-<id>@….service"), where a portal without the host registry reads our
// id; empty when it is not.
QString appIdScope(const QString &cgroupText, const QString &appId);
// The same for this process.
QString ownAppIdScope(const QString &appId);

// Ends a session (fire and forget).
void closeSession(const QDBusConnection &bus, const QString &service, const QString &sessionHandle);

// An interface's property read synchronously; an invalid variant when the portal
// or the interface is missing. Short time limit: it runs at start-up.
QVariant property(const QDBusConnection &bus, const QString &service, const QString &interface,
                  const QString &name, int timeoutMs = 500);

} // namespace Portal

} // namespace brintovale
