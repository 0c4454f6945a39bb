/*
 * Plays the recorder on a pseudo-terminal: a background thread reads the master, parses the bytes,
 * stores the frames and answers a hello, while the test sends and inspects from its own thread.
 * One mutex guards the master descriptor, the identity and the received frames; the stop and
 * reading flags are atomic.
 */
#include "tests/Services/RecorderDevice/SimulatedRecorder.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace brintovale::test {

SimulatedRecorder::SimulatedRecorder()
{
    // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt
    // binary frames.
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    // Not inherited by the application under test: its copy would keep the
    // master open, and closing ours would then be no unplug.
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_path = QString::fromLocal8Bit(name);
    m_thread = std::thread([this] { loop(); });
}

SimulatedRecorder::~SimulatedRecorder()
{
    // The loop has to end before the descriptors close; its waits are 10 or 20 ms, so the join is
    // short.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    unplug();
    if (m_slave >= 0)
        ::close(m_slave);
}

void SimulatedRecorder::setIdentity(const QByteArray &identity)
{
    std::lock_guard g(m_mutex);
    m_identity = identity;
}

void SimulatedRecorder::sendRaw(const QByteArray &bytes)
{
    std::lock_guard g(m_mutex);
    if (m_master < 0)
        return;
    // A write may take just part of the bytes. The lock is held to the end, so a hello reply
    // cannot land inside another frame.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return;
        done += n;
    }
}

void SimulatedRecorder::send(const DravikFrame &frame) { sendRaw(*DravikProtocol::encode(frame)); }

void SimulatedRecorder::unplug()
{
    std::lock_guard g(m_mutex);
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

std::vector<DravikFrame> SimulatedRecorder::received() const
{
    std::lock_guard g(m_mutex);
    return m_received;
}

std::vector<DravikFrame> SimulatedRecorder::receivedOfType(quint8 type) const
{
    // received() takes the lock and returns a copy; locking here as well would deadlock.
    std::vector<DravikFrame> out;
    for (const DravikFrame &f : received())
        if (f.type == type)
            out.push_back(f);
    return out;
}

void SimulatedRecorder::loop()
{
    // Lives across reads, so a frame split between two of them is still completed.
    DravikParser parser;
    while (!m_stop) {
        int fd;
        {
            // Only the descriptor is copied under the lock; holding it through poll would keep
            // senders waiting.
            std::lock_guard g(m_mutex);
            fd = m_master;
        }
        if (fd < 0 || !m_reading) {
            ::usleep(10000);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        for (const DravikFrame &f : parser.append(QByteArray(buffer, n))) {
            // Copied out because send() takes the same mutex, which is not recursive.
            QByteArray identity;
            {
                std::lock_guard g(m_mutex);
                m_received.push_back(f);
                identity = m_identity;
            }
            if (f.type == DravikFrame::hello && !identity.isEmpty()) {
                DravikFrame hello;
                hello.type = DravikFrame::hello;
                hello.payload = identity;
                send(hello);
            }
        }
    }
}

// Cuts the samples into numbered frames, the last one possibly shorter: 700 samples at 320 give
// 320, 320 and 60, with offsets 0, 320 and 640. perFrame must be above zero or the loop would not
// advance. No samples give no frames.
std::vector<DravikFrame> audioFrames(quint32 runID, const std::vector<qint16> &samples, int perFrame)
{
    std::vector<DravikFrame> out;
    quint32 offset = 0;
    for (size_t start = 0; start < samples.size(); start += size_t(perFrame)) {
        const size_t n = std::min(samples.size() - start, size_t(perFrame));
        DravikFrame f;
        f.type = DravikFrame::audio;
        f.runID = runID;
        f.sequence = quint32(out.size());
        f.sampleOffset = offset;
        for (size_t i = 0; i < n; ++i) {
            // Unsigned, so the shift yields the plain high byte: -2 is 0xFFFE and goes out as FE
            // FF.
            const auto u = quint16(samples[start + i]);
            f.payload.append(char(u & 0xFF));
            f.payload.append(char(u >> 8));
        }
        offset += quint32(n);
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace brintovale::test
