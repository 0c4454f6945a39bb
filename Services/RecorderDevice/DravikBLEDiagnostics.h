#pragma once
#include <QString>
#include <QStringList>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace brintovale {

// What the Bluetooth link keeps while it runs so that a failed capture can be read
// afterwards from the log: compact, machine-oriented English lines. None of it
// changes what the link does.

// Monotonic nanoseconds, shared by every record below and by the link.
quint64 dravikUptimeNanoseconds();
// Microseconds between two readings, 0 when negative, saturated at 32 bits.
quint32 dravikMicroseconds(quint64 from, quint64 to);

// A fixed-size trace of numbered events: the first 16 kept for good, the newest 112
// in a ring, with per-code counts and maxima. Recording allocates nothing.
class DravikAudioTrace {
public:
    static constexpr int slotCount = 128;
    static constexpr int keptCount = 16;
    static constexpr int codeCount = 18;
    struct Event {
        quint32 t = 0, code = 0, a = 0, b = 0, c = 0;
    };

    explicit DravikAudioTrace(quint64 originNanoseconds = dravikUptimeNanoseconds());
    void record(quint8 code, quint64 a = 0, quint64 b = 0, quint64 c = 0);
    void record(quint8 code, quint64 a, quint64 b, quint64 c, quint64 nowNanoseconds);
    void freeze() { m_frozen = true; }
    bool isFrozen() const { return m_frozen; }
    quint64 origin() const { return m_origin; }
    quint64 total() const { return m_total; }
    quint64 dropped() const { return m_total > quint64(slotCount) ? m_total - slotCount : 0; }
    quint32 count(int code) const { return m_counts[size_t(code)]; }
    QString summary() const;
    QStringList chunks(quint64 generation, quint32 snapshot, quint8 stream) const;

private:
    const Event &event(quint64 sequence) const;

    quint64 m_origin;
    std::array<Event, slotCount> m_events{};
    std::array<quint32, codeCount> m_counts{};
    std::array<quint32, codeCount> m_maxima{};
    std::optional<quint32> m_firstOwner, m_firstHandler, m_firstAccept;
    quint64 m_total = 0;
    bool m_frozen = false;
};

// Which steps of the GATT handshake were asked for and which answered.
struct DravikHandshakeObservations {
    bool serviceRequest = false, serviceCallback = false;
    bool characteristicRequest = false, characteristicCallback = false;
    bool notifyRequest = false, notifyCallback = false;
    std::optional<bool> initialNotifying, callbackNotifying;
    quint8 notifyCount = 0, helloCount = 0;
    bool negotiateQueued = false, negotiateSubmitted = false, negotiateCompleted = false;
    bool capabilitiesObserved = false;
    quint32 rxProperties = 0, txProperties = 0, maxResponse = 0, maxCommand = 0;
    quint8 invalidations = 0;

    QString summary(bool pending, bool wire, bool deviceHello, bool negotiated) const;
};

// How late the main thread runs posted work, and how late a background timer fires:
// one probe outstanding at a time. Released, it stops.
class DravikMainQueueProbe : public std::enable_shared_from_this<DravikMainQueueProbe> {
public:
    struct Snapshot {
        quint32 posted = 0, completed = 0;
        bool pending = false;
        quint32 pendingAge = 0, maxCompleted = 0, tickAge = 0, maxTickLate = 0, elapsed = 0, mainMaxAt = 0, tickMaxAt = 0;
        bool operator==(const Snapshot &) const = default;
        QString summary() const;
    };
    static QString absentSummary() { return QStringLiteral("[ML P0 C0 B0 U0 M0 TA0 TL0 E0]"); }

    // interval is clamped to 1 ms ... 1 s; no origin: now.
    explicit DravikMainQueueProbe(quint64 intervalNanoseconds, std::optional<quint64> originNanoseconds = std::nullopt);
    ~DravikMainQueueProbe();
    DravikMainQueueProbe(const DravikMainQueueProbe &) = delete;
    DravikMainQueueProbe &operator=(const DravikMainQueueProbe &) = delete;

    quint64 interval() const { return m_interval; }
    quint64 origin() const { return m_origin; }
    void start();
    void stop();
    Snapshot freeze();
    Snapshot snapshot();

    // The timer's and the main thread's halves; public for the tests' hand-driven clock.
    void tick(quint64 now);
    void enteredMain(quint64 token, quint64 at);

private:
    Snapshot snapshotLocked(quint64 now) const;
    void joinTimer(std::unique_lock<std::mutex> &lock);
    void post(quint64 token);

    std::mutex m_lock;
    std::condition_variable m_wake;
    quint64 m_interval;
    quint64 m_origin;
    quint64 m_nextTick = 0, m_lastTick = 0;
    std::optional<quint64> m_pendingAt;
    bool m_active = false;
    quint64 m_generation = 0;
    Snapshot m_state;
    std::optional<Snapshot> m_frozen;
    std::thread m_timer;
    bool m_timerStop = false;
};

} // namespace brintovale
