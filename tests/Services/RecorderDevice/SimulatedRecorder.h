#pragma once
// A USB recorder on the master side of a pseudo-terminal: the application's
// serial worker opens the slave path as it would open "/dev/ttyACM0". The
// recorder answers the host hello, records what the host writes, and sends
// whatever the test asks; closing the master is an unplug.
#include "Services/RecorderDevice/DravikProtocol.h"

#include <QString>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace brintovale::test {

class SimulatedRecorder {
public:
    SimulatedRecorder();
    ~SimulatedRecorder();
    bool isOpen() const { return m_master >= 0; }
    QString path() const { return m_path; }

    // The identity sent in answer to the host hello; empty: no answer.
    void setIdentity(const QByteArray &identity);
    void send(const DravikFrame &frame);
    void sendRaw(const QByteArray &bytes);
    // Stops draining what the host writes (the host's writes then stall).
    void stopReading() { m_reading = false; }
    void unplug();

    std::vector<DravikFrame> received() const;
    std::vector<DravikFrame> receivedOfType(quint8 type) const;
    int countOfType(quint8 type) const { return int(receivedOfType(type).size()); }

private:
    void loop();
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    QByteArray m_identity = "AI-DRAVIK/1";
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reading{true};
    mutable std::mutex m_mutex;
    std::vector<DravikFrame> m_received;
    std::thread m_thread;
};

// 16-bit samples as frames of the run: `audio` of 320 samples each.
std::vector<DravikFrame> audioFrames(quint32 runID, const std::vector<qint16> &samples, int perFrame = 320);

} // namespace brintovale::test
