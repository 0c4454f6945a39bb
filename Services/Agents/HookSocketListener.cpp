/*
 * Accepts local connections on a Unix socket and passes each decoded event to onEvent. start()
 * sets up the socket and a wake descriptor, then launches serve(), which waits on both and gives
 * one connection at a time to handleConnection(). stop() signals the wake descriptor, joins the
 * thread and only then closes the descriptors. start() and stop() share m_mutex, and onEvent runs
 * on the serving thread, so a handler must not call stop(), which would wait for its own thread.
 */
#include "Services/Agents/HookSocketListener.h"

#include "Services/Agents/AgentSystemLog.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace brintovale {

namespace {

const AgentSystemLog &hookSocketListenerHookLog()
{
    static const AgentSystemLog l(QStringLiteral("AgentHookServer"));
    return l;
}

constexpr int kReadChunk = 8192;

} // namespace

QString HookSocketListener::defaultSocketPath()
{
    // Qt makes sure the folder exists, belongs to the user and is 0700.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + u'/' + QLatin1String(socketFileName);
}

HookSocketListener::HookSocketListener(QString socketPath) : m_socketPath(std::move(socketPath)), m_expectedUid(getuid())
{
}

HookSocketListener::~HookSocketListener() { stop(); }

// Asks the kernel who is at the other end, so the answer does not depend on anything the client
// sends. A failed lookup or an answer of unexpected size counts as a refusal.
bool HookSocketListener::peerIsUser(int fd, uid_t expectedUid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == expectedUid;
}

// Calling it while already listening changes nothing and returns true. Each failure after socket()
// closes the new descriptor and leaves m_listenFD at -1, so a later call can try again.
bool HookSocketListener::start()
{
    std::lock_guard lock(m_mutex);
    if (m_listenFD >= 0)
        return true;
    const QByteArray path = QFile::encodeName(m_socketPath);
    sockaddr_un addr{};
    // The extra byte is the terminating zero: with Linux's 108-byte sun_path, a path may have at
    // most 107 bytes.
    if (path.size() + 1 > qsizetype(sizeof addr.sun_path)) {
        // A cut path would bind under a name no client uses.
        hookSocketListenerHookLog().error(QStringLiteral("Hook socket path too long: %1").arg(m_socketPath));
        return false;
    }
    ::unlink(path.constData()); // a socket file of an earlier run would block the bind
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        hookSocketListenerHookLog().error(QStringLiteral("socket() failed: %1").arg(errno));
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()) + 1);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) != 0) {
        hookSocketListenerHookLog().error(QStringLiteral("bind() failed: %1").arg(errno));
        ::close(fd);
        return false;
    }
    ::chmod(path.constData(), 0600);
    // Clients cannot connect before listen(), so the file mode set above is in place by the time
    // the first one can.
    if (::listen(fd, 5) != 0) {
        hookSocketListenerHookLog().error(QStringLiteral("listen() failed: %1").arg(errno));
        ::close(fd);
        return false;
    }
    // Both descriptors must be stored before the thread starts, because serve() copies them into
    // its poll set once.
    m_wakeFD = ::eventfd(0, EFD_CLOEXEC);
    m_listenFD = fd;
    m_thread = std::thread([this] { serve(); });
    hookSocketListenerHookLog().info(QStringLiteral("Hook socket listening on %1").arg(m_socketPath));
    return true;
}

void HookSocketListener::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) {
        // An eventfd takes an 8-byte number. serve() never reads it back, so the descriptor stays
        // readable until the loop notices it, even if a connection is being handled at the time.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFD, &one, sizeof one);
        m_thread.join();
    }
    if (m_listenFD >= 0) {
        ::close(m_listenFD);
        m_listenFD = -1;
        ::unlink(QFile::encodeName(m_socketPath).constData());
    }
    if (m_wakeFD >= 0) {
        ::close(m_wakeFD);
        m_wakeFD = -1;
    }
}

// Waits without a time limit, so only the wake descriptor or a poll error ends the loop. The wake
// descriptor is checked first: once stop() has signalled, a waiting connection is no longer
// accepted.
void HookSocketListener::serve()
{
    pollfd fds[2] = {{m_listenFD, POLLIN, 0}, {m_wakeFD, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            const int conn = ::accept4(m_listenFD, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            handleConnection(conn);
            ::close(conn);
        }
    }
}

void HookSocketListener::handleConnection(int fd)
{
    if (!peerIsUser(fd, m_expectedUid)) {
        ucred cred{};
        socklen_t len = sizeof cred;
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        hookSocketListenerHookLog().error(QStringLiteral("Refused hook connection from uid %1 pid %2").arg(cred.uid).arg(cred.pid));
        return;
    }
    // Limits each wait for data to one second. Connections share one thread, so a silent client
    // would otherwise block later clients and the join in stop().
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    QByteArray message;
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            message.append(buffer, n);
        if (n < kReadChunk)
            break;
    }
    if (message.isEmpty())
        return;
    auto decoded = AgentHookEvent::decode(message);
    if (auto *error = std::get_if<QString>(&decoded)) {
        hookSocketListenerHookLog().error(QStringLiteral("Decode failed: %1").arg(*error));
        return;
    }
    if (onEvent)
        onEvent(std::get<AgentHookEvent>(decoded));
}

} // namespace brintovale
