/*
 * Orders and splits the frames sent to the recorder, and converts its identity string into a
 * recording capability. A frame enters through enqueue() or enqueueTheme(), waits in m_pending,
 * moves to m_active when chosen, and leaves nextWrite() in chunks that fit one radio write. The
 * caller must answer each chunk with didWrite(), or rejectThemeWrite() for a theme, before
 * nextWrite() yields another. Completions run after the queue's own state is updated, so they may
 * call back into it. Cancelling is permanent.
 */
#include "Services/RecorderDevice/DravikBLEWriteQueue.h"

namespace brintovale {

namespace {
// The version character follows directly, so a version 2 or 3 identity is 18 + 1 = 19 bytes long.
const QByteArray identityBase("AI-DRAVIK/BLE-IMA/");
// Also true for an empty array.
bool allZero(const QByteArray &b)
{
    for (char c : b)
        if (c != 0) return false;
    return true;
}
} // namespace

// Versions 2 and 3 must match exactly, so extra trailing bytes make them unknown. Version 4 must
// be 19 + 12 = 31 bytes long, and its last 12 bytes become the token. An unknown identity gives no
// capability.
std::optional<DravikBLERecordingCapability> DravikBLERecordingCapability::fromIdentity(const QByteArray &identity)
{
    using K = Kind;
    if (identity == identityBase + '2') return DravikBLERecordingCapability{K::singleRun, {}};
    if (identity == identityBase + '3') return DravikBLERecordingCapability{K::guardedMultiRun, {}};
    const QByteArray v4 = identityBase + '4';
    if (identity.size() == v4.size() + 12 && identity.startsWith(v4)) {
        const QByteArray token = identity.right(12);
        // Both parts of the token, the first 8 bytes and the last 4, need a nonzero byte. Eight
        // zero bytes followed by 00 00 00 01 are refused because the first part is empty of
        // information.
        if (allZero(token.left(8)) || allZero(token.right(4)))
            return std::nullopt;
        return DravikBLERecordingCapability{K::recoverable, token};
    }
    return std::nullopt;
}

// Gives one kind byte and four fixed bytes, then the 12-byte token for a recoverable recorder: 5
// bytes in the first two cases, 17 in the last.
QByteArray DravikBLERecordingCapability::payload() const
{
    const char tail[] = {0x02, 0x40, 0x01, 0x00};
    QByteArray out;
    out.append(char(kind == Kind::singleRun ? 0x04 : kind == Kind::guardedMultiRun ? 0x05 : 0x06));
    // The explicit length keeps the final 0x00, at which a C-string append would stop.
    out.append(tail, 4);
    if (kind == Kind::recoverable)
        out.append(token);
    return out;
}

// The payload has to be exactly the byte 0x01. An acceptedPrefix frame with another payload gets
// no priority and no extra room in the queue.
bool DravikBLEWriteQueue::isAck(const DravikFrame &f)
{
    return f.type == DravikFrame::acceptedPrefix && f.payload == QByteArray(1, char(0x01));
}

// The lower rank goes first. nextWrite() applies its eligibility rules before comparing ranks, so
// an acknowledgement can still have to wait for a stop.
int DravikBLEWriteQueue::rank(const DravikFrame &f)
{
    if (isAck(f)) return 0;
    if (f.type == DravikFrame::stop) return 1;
    if (f.type == DravikFrame::status) return 3;
    return 2;
}

// Returns false when the frame is not queued. The completion is then dropped without being called,
// so the caller has to handle the refusal from the return value.
bool DravikBLEWriteQueue::enqueue(const DravikFrame &frame, DravikLink::Completion completion)
{
    if (m_cancelled) return false;
    if (frame.type == DravikFrame::acceptedPrefix && frame.payload == QByteArray(1, char(0x00))) return false;
    const auto data = DravikProtocol::encode(frame);
    if (!data) return false;
    Command command{QUuid::createUuid(), frame, *data, 0, false, std::move(completion)};
    // Heartbeats without a completion take over the waiting one's place and use no further room,
    // even in a full queue. One with a completion is left alone, since replacing it would leave
    // its sender without an answer.
    if (frame.type == DravikFrame::status && !command.completion) {
        for (Command &c : m_pending)
            if (c.frame.type == DravikFrame::status && !c.completion) {
                c = std::move(command); // the newest heartbeat replaces the waiting one
                return true;
            }
    }
    if (held() < capacity) {
        m_pending.push_back(std::move(command));
        return true;
    }
    // Beyond 16 held commands just stop and acknowledgement frames get in, up to 18. With 16 held,
    // a stop first removes a waiting heartbeat, giving 15 and then 16 again; without a heartbeat
    // to remove, the count becomes 17.
    if (frame.type != DravikFrame::stop && !isAck(frame)) return false;
    if (held() >= hardLimit) return false;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->frame.type == DravikFrame::status && !it->completion) {
            m_pending.erase(it);
            break;
        }
    m_pending.push_back(std::move(command));
    return true;
}

// Accepts a theme only when the queue is idle, the frame belongs to no run and its encoded form
// fits one write. Control frames queued afterwards can still overtake it until it becomes active.
bool DravikBLEWriteQueue::enqueueTheme(const DravikFrame &frame, int maximumLength, DravikLink::Completion completion)
{
    if (m_cancelled || !m_pending.empty() || m_active || frame.type != DravikFrame::theme || frame.runID != 0)
        return false;
    const auto data = DravikProtocol::encode(frame);
    if (!data || data->size() > maximumLength) return false;
    m_pending.push_back(Command{QUuid::createUuid(), frame, *data, 0, true, std::move(completion)});
    return true;
}

// Returns nothing while a chunk is in flight, when no command waits, or once cancelled. An active
// frame is sent to its end before another is chosen, so chunks of two frames never mix.
std::optional<DravikBLEWriteQueue::Write> DravikBLEWriteQueue::nextWrite(int maximumLength)
{
    for (;;) {
        // Checked again on each pass, because the completion of a dropped theme may have cancelled
        // the queue or started another write. A limit of zero would produce an empty chunk that
        // makes no progress.
        if (m_cancelled || m_inFlight || maximumLength <= 0) return std::nullopt;
        if (!m_active) {
            // Keeps each run in order despite the ranks: its frames wait for its pending
            // beginCapture, and its acknowledgement waits for its pending stop. With begin, stop
            // and acknowledgement of run 7 all waiting, they leave in that order although their
            // ranks are 2, 1 and 0. A beginCapture is always eligible, so the rules cannot block
            // each other.
            auto eligible = [this](const Command &c) {
                const DravikFrame &f = c.frame;
                if (f.runID != 0 && f.type != DravikFrame::beginCapture)
                    for (const Command &o : m_pending)
                        if (o.frame.type == DravikFrame::beginCapture && o.frame.runID == f.runID) return false;
                if (isAck(f))
                    for (const Command &o : m_pending)
                        if (o.frame.type == DravikFrame::stop && o.frame.runID == f.runID) return false;
                return true;
            };
            auto best = m_pending.end();
            // The strict comparison keeps the earlier command when ranks are equal, so frames of
            // the same rank leave in the order they arrived.
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
                if (eligible(*it) && (best == m_pending.end() || rank(it->frame) < rank(best->frame))) best = it;
            if (best == m_pending.end()) return std::nullopt;
            m_active = std::move(*best);
            m_pending.erase(best);
        }
        // The write limit may have shrunk since enqueueTheme() checked it. A theme is dropped
        // rather than split, and its completion gets false.
        if (m_active->bestEffortTheme && m_active->data.size() > maximumLength) {
            auto done = std::move(m_active->completion);
            m_active.reset();
            if (done) done(false);
            continue;
        }
        const qsizetype left = m_active->data.size() - m_active->offset;
        const qsizetype count = std::min<qsizetype>(maximumLength, left);
        Write w;
        w.id = QUuid::createUuid();
        w.data = m_active->data.mid(m_active->offset, count);
        // Set on the last chunk alone. A 50-byte frame with a limit of 20 leaves as 20, 20 and 10
        // bytes, and the third chunk carries the frame.
        if (m_active->offset + count >= m_active->data.size()) w.completesFrameIfSubmitted = m_active->frame;
        w.frameType = m_active->frame.type;
        w.frameSequence = m_active->frame.sequence;
        w.bestEffortTheme = m_active->bestEffortTheme;
        m_inFlight = InFlight{w.id, count};
        return w;
    }
}

// The return value tells whether the result belonged to the current chunk, not whether the write
// succeeded. A failed write also returns true, after cancelling the queue and completing all held
// commands with false.
bool DravikBLEWriteQueue::didWrite(const QUuid &id, bool succeeded)
{
    if (!m_inFlight || m_inFlight->id != id || !m_active || m_cancelled) return false;
    const qsizetype count = m_inFlight->count;
    m_inFlight.reset();
    if (!succeeded) {
        cancel();
        return true;
    }
    // The offset moves after a confirmed write, not in nextWrite(), so it counts the bytes known
    // to be written.
    m_active->offset += count;
    if (m_active->offset >= m_active->data.size()) {
        auto done = std::move(m_active->completion);
        m_active.reset();
        if (done) done(true);
    }
    return true;
}

// Gives up the theme in flight without cancelling the queue, unlike didWrite() with a failure.
// Other frames can follow at once.
bool DravikBLEWriteQueue::rejectThemeWrite(const QUuid &id)
{
    if (!m_inFlight || m_inFlight->id != id || !m_active || !m_active->bestEffortTheme) return false;
    m_inFlight.reset();
    auto done = std::move(m_active->completion);
    m_active.reset();
    if (done) done(false);
    return true;
}

// Completions are collected first and called after the queue is empty and marked cancelled. A
// callback that queues another frame is therefore refused, and one that cancels again returns at
// once.
void DravikBLEWriteQueue::cancel()
{
    if (m_cancelled) return;
    m_cancelled = true;
    std::vector<DravikLink::Completion> completions;
    if (m_active) completions.push_back(std::move(m_active->completion));
    for (Command &c : m_pending) completions.push_back(std::move(c.completion));
    m_active.reset();
    m_pending.clear();
    m_inFlight.reset();
    for (auto &c : completions)
        if (c) c(false);
}

} // namespace brintovale
