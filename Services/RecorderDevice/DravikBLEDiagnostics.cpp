/*
 * Gathers timing evidence for a Bluetooth link and renders it as short bracketed lines. The trace
 * maps a running event number onto a fixed array, and the handshake record formats its flags on
 * request. The main-queue probe runs a timer thread whose ticks post a callback to the
 * application's event loop; the wait until that callback runs is the measurement. The probe's
 * changing state is guarded by one mutex, released before posting or joining. The trace has no
 * lock, so its callers must serialize access themselves.
 */
#include "Services/RecorderDevice/DravikBLEDiagnostics.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <unistd.h>

namespace brintovale {

namespace {

constexpr quint32 kDiagnosticMax32 = std::numeric_limits<quint32>::max();

quint32 diagnosticSaturated(quint64 v) { return v > kDiagnosticMax32 ? kDiagnosticMax32 : quint32(v); }
// Counters stop at 4294967295 instead of wrapping, so a huge count cannot read as a small one.
void diagnosticBump(quint32 &v) { if (v < kDiagnosticMax32) ++v; }
QString diagnosticFlag(bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); }
// A question mark means the value was not observed, which differs from an observed false.
QString diagnosticFlag(const std::optional<bool> &v) { return v ? diagnosticFlag(*v) : QStringLiteral("?"); }

} // namespace

quint64 dravikUptimeNanoseconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1000000000ull + quint64(ts.tv_nsec);
}

// Testing the order first keeps the unsigned subtraction from wrapping. The 32-bit ceiling is
// reached after about 4295 seconds, a little over 71 minutes.
quint32 dravikMicroseconds(quint64 from, quint64 to) { return to <= from ? 0 : diagnosticSaturated((to - from) / 1000); }

// --- trace ---------------------------------------------------------------------

DravikAudioTrace::DravikAudioTrace(quint64 originNanoseconds) : m_origin(originNanoseconds) {}

void DravikAudioTrace::record(quint8 code, quint64 a, quint64 b, quint64 c)
{
    record(code, a, b, c, dravikUptimeNanoseconds());
}

void DravikAudioTrace::record(quint8 code, quint64 a, quint64 b, quint64 c, quint64 now)
{
    if (m_frozen || code >= codeCount)
        return;
    diagnosticBump(m_counts[code]);
    const quint32 c32 = diagnosticSaturated(c);
    m_maxima[code] = std::max(m_maxima[code], c32);
    // The optional marks whether a first value was seen, so a first measurement of 0 is kept and
    // later ones do not replace it.
    if (code == 7 && !m_firstOwner)
        m_firstOwner = c32;
    if (code == 5 && !m_firstHandler)
        m_firstHandler = c32;
    if (code == 11 && !m_firstAccept)
        m_firstAccept = c32;
    // Events 0 to 15 have slots of their own and later ones go round the other 112: event 127
    // lands in slot 127, and event 128 returns to slot 16, replacing event 16.
    const quint64 slot = m_total < quint64(keptCount) ? m_total : keptCount + (m_total - keptCount) % (slotCount - keptCount);
    m_events[size_t(slot)] = Event{dravikMicroseconds(m_origin, now), code, diagnosticSaturated(a), diagnosticSaturated(b), c32};
    if (m_total < std::numeric_limits<quint64>::max())
        ++m_total;
}

// The slot rule must match the one in record(). An n that has been overwritten yields the newer
// event in its slot, so callers may ask only for retained numbers.
const DravikAudioTrace::Event &DravikAudioTrace::event(quint64 n) const
{
    const quint64 slot = n < quint64(keptCount) ? n : keptCount + (n - keptCount) % (slotCount - keptCount);
    return m_events[size_t(slot)];
}

QString DravikAudioTrace::summary() const
{
    // A first value that was not recorded prints as 0, the same as a measured 0; the matching
    // count or maximum helps tell them apart.
    return QStringLiteral("[AT N%1 F%2 AQ%3 AS%4 AC%5 SQ%6 SS%7 SC%8 OM%9 HM%10 AM%11 WM%12 OF%13 HF%14 AF%15 Z%16]")
        .arg(m_counts[2]).arg(m_counts[3]).arg(m_counts[8]).arg(m_counts[14]).arg(m_counts[15])
        .arg(m_counts[1]).arg(m_counts[12]).arg(m_counts[13])
        .arg(m_maxima[7]).arg(m_maxima[5]).arg(m_maxima[11]).arg(m_maxima[10])
        .arg(m_firstOwner.value_or(0)).arg(m_firstHandler.value_or(0)).arg(m_firstAccept.value_or(0))
        .arg(dropped());
}

QStringList DravikAudioTrace::chunks(quint64 generation, quint32 snapshot, quint8 stream) const
{
    // Retained: the first 16 and then the newest ones still in the ring.
    QStringList events;
    const auto add = [&](quint64 n) {
        const Event &e = event(n);
        events << QStringLiteral("%1:%2:%3:%4:%5:%6").arg(n).arg(e.t).arg(e.code).arg(e.a).arg(e.b).arg(e.c);
    };
    const quint64 head = std::min<quint64>(m_total, keptCount);
    for (quint64 n = 0; n < head; ++n)
        add(n);
    const quint64 ring = slotCount - keptCount;
    // Starting no lower than head avoids listing a kept event twice. With 200 events the loops
    // give 0 to 15 and 88 to 199; with 20 they give 0 to 15 and 16 to 19.
    for (quint64 n = std::max<quint64>(head, m_total > ring ? m_total - ring : 0); n < m_total; ++n)
        add(n);
    // Eight events go on a line, rounded up: 20 events need 3 lines. An empty trace still yields
    // one line, so its header reaches the log.
    const qsizetype lines = std::max<qsizetype>(1, (events.size() + 7) / 8);
    QStringList out;
    for (qsizetype i = 0; i < lines; ++i)
        out << QStringLiteral("[PT P%1 G%2 S%3 K%4 C%5/%6 N%7 E %8]")
                   .arg(qint64(::getpid()))
                   .arg(generation)
                   .arg(snapshot)
                   .arg(int(stream))
                   .arg(i + 1)
                   .arg(lines)
                   .arg(m_total)
                   .arg(events.mid(i * 8, 8).join(u','));
    return out;
}

// --- handshake -----------------------------------------------------------------

QString DravikHandshakeObservations::summary(bool pending, bool wire, bool deviceHello, bool negotiated) const
{
    // Each arg() call fills the lowest placeholders still left, so the arguments must follow the
    // numbering across all the chained calls.
    return QStringLiteral("[HS S%1/%2 C%3/%4 N%5/%6 I%7/%8 V%9 H%10 P%11 W%12 Q%13 T%14 D%15 DH%16 E%17]")
               .arg(diagnosticFlag(serviceRequest), diagnosticFlag(serviceCallback), diagnosticFlag(characteristicRequest), diagnosticFlag(characteristicCallback),
                    diagnosticFlag(notifyRequest), diagnosticFlag(notifyCallback), diagnosticFlag(initialNotifying), diagnosticFlag(callbackNotifying))
               .arg(int(notifyCount))
               .arg(int(helloCount))
               .arg(diagnosticFlag(pending), diagnosticFlag(wire), diagnosticFlag(negotiateQueued), diagnosticFlag(negotiateSubmitted), diagnosticFlag(negotiateCompleted),
                    diagnosticFlag(deviceHello), diagnosticFlag(negotiated))
           + QStringLiteral(" [GC O%1 R%2 T%3 WR%4 WW%5 X%6]")
                 .arg(diagnosticFlag(capabilitiesObserved))
                 .arg(rxProperties)
                 .arg(txProperties)
                 .arg(maxResponse)
                 .arg(maxCommand)
                 .arg(int(invalidations));
}

// --- main-queue probe ----------------------------------------------------------

QString DravikMainQueueProbe::Snapshot::summary() const
{
    return QStringLiteral("[ML P%1 C%2 B%3 U%4 M%5 TA%6 TL%7 E%8 MA%9 TLA%10]")
        .arg(posted).arg(completed).arg(pending ? 1 : 0).arg(pendingAge).arg(maxCompleted)
        .arg(tickAge).arg(maxTickLate).arg(elapsed).arg(mainMaxAt).arg(tickMaxAt);
}

DravikMainQueueProbe::DravikMainQueueProbe(quint64 intervalNanoseconds, std::optional<quint64> originNanoseconds)
    : m_interval(std::clamp<quint64>(intervalNanoseconds, 1000000ull, 1000000000ull)),
      m_origin(originNanoseconds.value_or(dravikUptimeNanoseconds()))
{
}

DravikMainQueueProbe::~DravikMainQueueProbe() { stop(); }

void DravikMainQueueProbe::start()
{
    std::unique_lock lock(m_lock);
    // A running timer or an already frozen snapshot makes this a no-op.
    if (m_timer.joinable() || m_frozen)
        return;
    m_active = true;
    ++m_generation;
    const quint64 now = dravikUptimeNanoseconds();
    m_nextTick = now + m_interval;
    m_lastTick = now;
    m_timerStop = false;
    // The timer holds no strong reference: a probe released meanwhile is stopped and joined.
    m_timer = std::thread([this] {
        std::unique_lock l(m_lock);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(m_interval);
        while (!m_timerStop) {
            if (m_wake.wait_until(l, deadline, [this] { return m_timerStop; }))
                break;
            // Advancing from the previous deadline rather than from now keeps the wake-ups from
            // drifting. The lock is released next because tick() takes it itself.
            deadline += std::chrono::nanoseconds(m_interval);
            l.unlock();
            tick(dravikUptimeNanoseconds());
            l.lock();
        }
    });
}

// Takes the held lock and returns with it released: the timer thread needs the mutex to leave its
// wait, so joining under it would deadlock. Moving the thread out first leaves a concurrent caller
// nothing to join.
void DravikMainQueueProbe::joinTimer(std::unique_lock<std::mutex> &lock)
{
    std::thread timer = std::move(m_timer);
    m_timerStop = true;
    lock.unlock();
    m_wake.notify_all();
    if (timer.joinable())
        timer.join();
}

void DravikMainQueueProbe::stop()
{
    std::unique_lock lock(m_lock);
    m_active = false;
    ++m_generation;
    joinTimer(lock);
}

DravikMainQueueProbe::Snapshot DravikMainQueueProbe::freeze()
{
    std::unique_lock lock(m_lock);
    if (m_frozen)
        return *m_frozen;
    // Taken before the probe is deactivated, and copied to a local because joinTimer() gives up
    // the lock before the return. Later calls get this same snapshot.
    m_frozen = snapshotLocked(dravikUptimeNanoseconds());
    const Snapshot frozen = *m_frozen;
    m_active = false;
    ++m_generation;
    joinTimer(lock);
    return frozen;
}

DravikMainQueueProbe::Snapshot DravikMainQueueProbe::snapshot()
{
    std::lock_guard lock(m_lock);
    return m_frozen ? *m_frozen : snapshotLocked(dravikUptimeNanoseconds());
}

// Ages are worked out on a copy at the time of asking, so a callback still stuck in the queue
// shows as a growing pendingAge. The caller must hold m_lock.
DravikMainQueueProbe::Snapshot DravikMainQueueProbe::snapshotLocked(quint64 now) const
{
    Snapshot s = m_state;
    s.pending = m_pendingAt.has_value();
    s.pendingAge = m_pendingAt ? dravikMicroseconds(*m_pendingAt, now) : 0;
    s.tickAge = m_lastTick ? dravikMicroseconds(m_lastTick, now) : 0;
    s.elapsed = dravikMicroseconds(m_origin, now);
    return s;
}

void DravikMainQueueProbe::tick(quint64 now)
{
    std::unique_lock lock(m_lock);
    if (!m_active)
        return;
    if (now > m_nextTick) {
        const quint32 late = dravikMicroseconds(m_nextTick, now);
        if (late > m_state.maxTickLate) {
            m_state.maxTickLate = late;
            m_state.tickMaxAt = dravikMicroseconds(m_origin, now);
        }
    }
    // Moves to the first grid point after now. With a 100 ms interval, a tick due at 100 that runs
    // at 250 is 150 ms late and the next is due at 300; catch-up ticks before then are not counted
    // as late.
    if (now >= m_nextTick)
        m_nextTick += m_interval * ((now - m_nextTick) / m_interval + 1);
    m_lastTick = now;
    // While a callback is outstanding no other is posted, so a blocked main thread does not
    // collect a backlog of probes.
    if (m_pendingAt)
        return;
    m_pendingAt = now;
    diagnosticBump(m_state.posted);
    const quint64 token = m_generation;
    lock.unlock();
    post(token);
}

void DravikMainQueueProbe::post(quint64 token)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    std::weak_ptr<DravikMainQueueProbe> weak = weak_from_this();
    QMetaObject::invokeMethod(
        app,
        [weak, token] {
            // Read before any lock is taken, so waiting for the mutex does not count as
            // main-thread delay.
            const quint64 at = dravikUptimeNanoseconds();
            if (auto self = weak.lock())
                self->enteredMain(token, at);
        },
        Qt::QueuedConnection);
}

void DravikMainQueueProbe::enteredMain(quint64 token, quint64 at)
{
    std::lock_guard lock(m_lock);
    // The token rejects callbacks queued before a stop() or freeze(), since both advance the
    // generation.
    if (!m_active || token != m_generation || !m_pendingAt)
        return;
    const quint32 wait = dravikMicroseconds(*m_pendingAt, at);
    if (wait > m_state.maxCompleted) {
        m_state.maxCompleted = wait;
        m_state.mainMaxAt = dravikMicroseconds(m_origin, at);
    }
    diagnosticBump(m_state.completed);
    m_pendingAt.reset();
}

} // namespace brintovale
