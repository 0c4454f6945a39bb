/*
 * Elects one process per socket path through an exclusive file lock and lets the others pass it a
 * message over that socket. claim() takes the lock before it removes or creates the socket file,
 * so two launches cannot undo each other's. On the primary, acceptConnections() collects bytes per
 * connection up to a newline, answers "ok" and then emits messageReceived(); send() is the other
 * end of that exchange. A non-null m_server marks the socket as ours to remove.
 */
#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include "Platform/Logging/AppLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog l(QStringLiteral("SingleInstance"));
    return l;
}

// A folder only we can enter: ours, not a link, mode 0700.
bool isPrivateFolder(const QString &path)
{
    // lstat() looks at the link itself, so a link to a private folder fails S_ISDIR below instead
    // of passing for its target.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // Only the bits of group and others are tested: 0750 & 077 leaves 050 and is refused, 0700
    // leaves 0.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The kernel recorded these credentials when the peer connected; they are not data the peer sends.
// If they cannot be read, the peer counts as another user.
bool peerIsSameUser(QLocalSocket *socket)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::getuid();
}

} // namespace

SingleInstanceChannel::SingleInstanceChannel(QString socketPath, QObject *parent)
    : QObject(parent), m_path(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath))
{
}

SingleInstanceChannel::~SingleInstanceChannel()
{
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(m_path);
    }
    // After the socket has gone, so the next primary finds no stale one of ours.
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

// Clearing m_server makes a second call, and later the destructor, skip the socket. Accepted
// sockets are children of the server, so deleting it also ends connections whose message is still
// incomplete.
void SingleInstanceChannel::stopListening()
{
    if (!m_server)
        return;
    m_server->close();
    QLocalServer::removeServer(m_path);
    delete m_server;
    m_server = nullptr;
}

QString SingleInstanceChannel::defaultSocketPath()
{
    const QString name = QStringLiteral("brintovale-%1.sock").arg(::getuid());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return runtime + QLatin1Char('/') + name;
    const QString folder = QDir::tempPath() + QStringLiteral("/brintovale-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    // The result of mkdir() is not needed: whether the folder is new, existed before or could not
    // be made, this check decides. An empty path makes claim() return unavailable.
    if (!isPrivateFolder(folder))
        return QString();
    return folder + QLatin1Char('/') + name;
}

SingleInstanceChannel::Role SingleInstanceChannel::claim()
{
    if (m_path.isEmpty()) {
        log().warning(QStringLiteral("no private folder for the instance socket; running without one"));
        return Role::unavailable;
    }
    // Whoever holds the lock is the primary. Without it two launches at the same
    // moment each found no listener, each removed the other's socket and listened.
    // Not inherited by the processes we start, so none of them keeps it after us.
    m_lockFd = ::open(QFile::encodeName(m_path + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                      0600);
    if (m_lockFd < 0) {
        log().warning(QStringLiteral("instance lock not available: %1").arg(QString::fromLocal8Bit(::strerror(errno))));
        return Role::unavailable;
    }
    // The holder listens a moment after it took the lock; until then (or when it
    // ends without listening) we ask again.
    QElapsedTimer waited;
    waited.start();
    while (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            log().warning(QStringLiteral("instance lock not available: %1").arg(QString::fromLocal8Bit(::strerror(errno))));
            ::close(m_lockFd);
            m_lockFd = -1;
            return Role::unavailable;
        }
        QLocalSocket probe;
        probe.connectToServer(m_path);
        // The probe sends nothing, so the primary just sees it disconnect. The limit is checked
        // after the attempt, so the wait can run past it by about one round: a probe of up to 200
        // ms and the 20 ms pause.
        if (probe.waitForConnected(200) || waited.elapsed() > primaryListensWithinMs) {
            ::close(m_lockFd);
            m_lockFd = -1;
            return Role::secondary;
        }
        QThread::msleep(20);
    }
    // Ours now: a socket file left by a crashed instance goes.
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        log().warning(QStringLiteral("instance socket not available: %1").arg(m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        return Role::unavailable;
    }
    ::chmod(QFile::encodeName(m_path).constData(), 0600);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChannel::acceptConnections);
    return Role::primary;
}

void SingleInstanceChannel::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!peerIsSameUser(socket)) {
            log().warning(QStringLiteral("instance socket: connection of another user refused"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        QPointer<QLocalSocket> guard(socket);
        auto *timeout = new QTimer(socket);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, socket, [guard, buffer] {
            if (!guard)
                return;
            log().warning(QStringLiteral("instance socket: no whole message within %1 s of connecting (%2 bytes); dropped")
                              .arg(messageWithinMs / 1000)
                              .arg(buffer->size()));
            guard->abort();
        });
        // Runs from the accept and is not restarted by arriving bytes, so a slow trickle gains no
        // time. As a child of the socket, the timer goes with it.
        timeout->start(messageWithinMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (buffer->size() > maxMessageBytes) {
                log().warning(QStringLiteral("instance socket: message too long; dropped"));
                buffer->clear();
                socket->abort();
                return;
            }
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0)
                return;
            const QByteArray message = buffer->left(end);
            buffer->clear();
            // Answered before the signal, so a slow receiver of messageReceived() does not make
            // the sender time out. The "ok" therefore says that the message arrived, not that it
            // was acted on.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT messageReceived(message);
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

SingleInstanceChannel::Sent SingleInstanceChannel::send(const QByteArray &message, int timeoutMs)
{
    // The primary's limit of 65536 bytes counts the newline: 65535 bytes and the newline just fit,
    // so 65536 are refused here. A newline inside would end the message early.
    if (message.size() >= maxMessageBytes || message.contains('\n'))
        return Sent::noAnswer;
    // timeoutMs bounds each wait on its own: with 2000, connecting, writing and each wait for the
    // answer may take 2 s.
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(timeoutMs))
        return Sent::noInstance;
    socket.write(message + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return Sent::noAnswer;
    while (!socket.canReadLine()) {
        // Still connected after the wait means the primary is only late; on a closed connection no
        // answer will follow.
        if (!socket.waitForReadyRead(timeoutMs))
            return socket.state() == QLocalSocket::ConnectedState ? Sent::unanswered : Sent::noAnswer;
    }
    return socket.readLine().trimmed() == "ok" ? Sent::handed : Sent::noAnswer;
}

} // namespace brintovale
