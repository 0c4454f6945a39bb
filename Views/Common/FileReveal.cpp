/*
 * Hands paths to the desktop's file manager, over the session bus where one is registered there
 * and through the desktop's URL opener otherwise. A true result means the request was accepted,
 * not that a window is on screen.
 */
#include "Views/Common/FileReveal.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace brintovale {

namespace {
QString localPath(const QString &pathOrURL)
{
    // A plain path such as /tmp/a.txt parses as a URL without a scheme, so it passes through
    // unchanged.
    const QUrl url(pathOrURL);
    return url.isLocalFile() ? url.toLocalFile() : pathOrURL;
}
} // namespace

bool FileReveal::revealFile(const QString &pathOrURL)
{
    const QString path = localPath(pathOrURL);
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service)) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           service, QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        // Blocks the caller for at most three seconds; an error or a timeout falls through to
        // opening the folder.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

bool FileReveal::openFolder(const QString &path)
{
    QDir().mkpath(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace brintovale
