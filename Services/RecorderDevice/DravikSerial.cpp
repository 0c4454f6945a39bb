#include "Services/RecorderDevice/DravikSerial.h"
#include "Models/L10n.h"

#include "Platform/Core/MainThread.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace brintovale {

namespace {

std::string errorText(DravikSerialError::Case c, int code)
{
    using C = DravikSerialError::Case;
    switch (c) {
    case C::openFailed: return "openFailed(" + std::to_string(code) + ")";
    case C::setupFailed: return "setupFailed(" + std::to_string(code) + ")";
    case C::ioFailed: return "ioFailed(" + std::to_string(code) + ")";
    case C::timeout: return "timeout";
    case C::closed: return "closed";
    }
    return {};
}

qint64 nowNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

DravikSerialError::DravikSerialError(Case c, int code) : std::runtime_error(errorText(c, code)), errorCase(c), code(code) {}

DravikSerial::DravikSerial(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw DravikSerialError(DravikSerialError::Case::openFailed, errno);
    termios attributes{};
    if (::ioctl(fd, TIOCEXCL) != 0 || ::tcgetattr(fd, &attributes) != 0) {
        const int e = errno;
        ::close(fd);
        throw DravikSerialError(DravikSerialError::Case::setupFailed, e);
    }
    ::cfmakeraw(&attributes); // the port keeps its line speed
    if (::tcsetattr(fd, TCSANOW, &attributes) != 0) {
        const int e = errno;
        ::close(fd);
        throw DravikSerialError(DravikSerialError::Case::setupFailed, e);
    }
    m_fd = fd;
}

DravikSerial::~DravikSerial() { close(); }

void DravikSerial::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void DravikSerial::write(const QByteArray &data, int timeoutMilliseconds)
{
    using C = DravikSerialError::Case;
    if (m_fd < 0)
        throw DravikSerialError(C::closed);
    const qint64 deadline = nowNanos() + qint64(std::max(timeoutMilliseconds, 0)) * 1000000;
    qsizetype done = 0;
    while (done < data.size()) {
        const qint64 now = nowNanos();
        if (now >= deadline)
            throw DravikSerialError(C::timeout);
        const qint64 remaining = deadline - now;
        const qint64 ms = std::min<qint64>((remaining + 999999) / 1000000, INT_MAX);
        pollfd p{m_fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, int(ms));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw DravikSerialError(C::ioFailed, errno);
        }
        if (r == 0)
            throw DravikSerialError(C::timeout);
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            throw DravikSerialError(C::ioFailed, EIO);
        const ssize_t n = ::write(m_fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw DravikSerialError(C::ioFailed, errno);
        }
        if (n == 0)
            throw DravikSerialError(C::ioFailed, errno);
        done += n;
    }
}

QByteArray DravikSerial::read(int timeoutMilliseconds)
{
    using C = DravikSerialError::Case;
    if (m_fd < 0)
        throw DravikSerialError(C::closed);
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMilliseconds);
    if (r < 0)
        throw DravikSerialError(C::ioFailed, errno);
    if (r == 0)
        throw DravikSerialError(C::timeout);
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
        throw DravikSerialError(C::ioFailed, EIO);
    char buffer[4096];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n > 0)
        return QByteArray(buffer, qsizetype(n));
    if (n == 0)
        throw DravikSerialError(C::ioFailed, EIO);
    throw DravikSerialError(C::ioFailed, errno);
}

struct DravikSerialWorker::Shared {
    std::mutex lock;
    std::vector<QByteArray> commands;
    bool cancelled = false;
    quint8 status = 0;

    bool isCancelled()
    {
        std::lock_guard g(lock);
        return cancelled;
    }
};

DravikSerialWorker::DravikSerialWorker(QString path) : m_path(std::move(path)), m_shared(std::make_shared<Shared>()) {}

DravikSerialWorker::~DravikSerialWorker()
{
    // A dropped worker never reports again; its thread ends at its next turn.
    std::lock_guard g(m_shared->lock);
    m_shared->cancelled = true;
}

bool DravikSerialWorker::send(const DravikFrame &frame, Completion completion)
{
    if (completion)
        return false; // USB writes report no completion
    const auto data = DravikProtocol::encode(frame);
    if (!data)
        return false;
    std::lock_guard g(m_shared->lock);
    if (m_shared->cancelled || int(m_shared->commands.size()) >= commandCapacity)
        return false;
    m_shared->commands.push_back(*data);
    return true;
}

void DravikSerialWorker::setStatus(quint8 status)
{
    std::lock_guard g(m_shared->lock);
    m_shared->status = status;
}

void DravikSerialWorker::cancel()
{
    std::lock_guard g(m_shared->lock);
    m_shared->cancelled = true;
}

void DravikSerialWorker::start(FrameHandler frameHandler, FailureHandler failedHandler)
{
    if (m_started)
        return;
    m_started = true;
    std::thread([shared = m_shared, path = m_path, frameHandler = std::move(frameHandler),
                 failedHandler = std::move(failedHandler)] {
        using Clock = std::chrono::steady_clock;
        std::optional<QString> failure;
        try {
            DravikSerial port(path);
            DravikFrame hello;
            hello.type = DravikFrame::hello;
            port.write(*DravikProtocol::encode(hello), writeTimeoutMs);
            DravikParser parser;
            qint64 rejectedSeen = 0;
            std::optional<Clock::time_point> lastStatus;
            for (;;) {
                std::vector<QByteArray> commands;
                quint8 status = 0;
                {
                    std::lock_guard g(shared->lock);
                    if (shared->cancelled)
                        return;
                    commands.swap(shared->commands);
                    status = shared->status;
                }
                for (const QByteArray &c : commands)
                    port.write(c, writeTimeoutMs);
                const auto now = Clock::now();
                if (!lastStatus || now - *lastStatus >= std::chrono::milliseconds(500)) {
                    DravikFrame beat;
                    beat.type = DravikFrame::status;
                    beat.payload = QByteArray(1, char(status));
                    port.write(*DravikProtocol::encode(beat), writeTimeoutMs);
                    lastStatus = Clock::now();
                }
                QByteArray bytes;
                try {
                    bytes = port.read(readTimeoutMs);
                } catch (const DravikSerialError &e) {
                    if (e.errorCase == DravikSerialError::Case::timeout)
                        continue;
                    throw;
                }
                const std::vector<DravikFrame> frames = parser.append(bytes);
                if (parser.rejectedFrames() != rejectedSeen) {
                    rejectedSeen = parser.rejectedFrames();
                    throw std::runtime_error("corruptFrame");
                }
                for (const DravikFrame &f : frames)
                    runOnMainBlocking([&] { frameHandler(f); });
            }
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (shared->isCancelled() || !failure)
            return;
        const QString message = L10n::render(QStringLiteral("AI Dravik 连接中断：{0}"), {L10n::translated(*failure)});
        runOnMainBlocking([&] { failedHandler(message); });
    }).detach();
}

QStringList DravikSerialWorker::discoverPortsIn(const QString &devFolder, const QString &byIdFolder)
{
    // A recorder appears twice, as its node and as the by-id link to it; the link's
    // name stays the same across replugging, so it is the one listed.
    QStringList links = QDir(byIdFolder).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    links.sort();
    QStringList linked;
    for (const QString &n : links)
        linked << QFileInfo(QDir(byIdFolder).filePath(n)).canonicalFilePath();
    QStringList out;
    QStringList names = QDir(devFolder).entryList({QStringLiteral("ttyACM*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    names.sort();
    for (const QString &n : names) {
        const QString node = QDir(devFolder).filePath(n);
        if (!linked.contains(QFileInfo(node).canonicalFilePath()))
            out << node;
    }
    for (const QString &n : links)
        out << QDir(byIdFolder).filePath(n);
    return out;
}

QStringList DravikSerialWorker::discoverPorts()
{
    return discoverPortsIn(QStringLiteral("/dev"), QStringLiteral("/dev/serial/by-id"));
}

} // namespace brintovale
