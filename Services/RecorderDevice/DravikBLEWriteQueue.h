/*
 * Declares the queue between the Bluetooth link and its radio writes. Callers add frames, take one
 * chunk at a time from nextWrite() and report its result under the chunk's id. The queue does no
 * radio work and sets no timers.
 */
#pragma once
#include "Services/RecorderDevice/DravikLink.h"

#include <QUuid>
#include <deque>
#include <optional>

namespace brintovale {

// Serialises the Bluetooth link's control writes: one chunk in flight, stop and
// acknowledgement frames ahead of the rest, heartbeats coalesced.
class DravikBLEWriteQueue {
public:
    static constexpr int capacity = 16;
    // The two places above capacity are open to stop and acknowledgement frames.
    static constexpr int hardLimit = 18;

    struct Write {
        QUuid id;
        QByteArray data;
        std::optional<DravikFrame> completesFrameIfSubmitted;
        quint8 frameType = 0;
        quint32 frameSequence = 0;
        bool bestEffortTheme = false;
    };

    bool enqueue(const DravikFrame &frame, DravikLink::Completion completion);
    bool enqueueTheme(const DravikFrame &frame, int maximumLength, DravikLink::Completion completion);
    bool rejectThemeWrite(const QUuid &id);
    std::optional<Write> nextWrite(int maximumLength);
    bool didWrite(const QUuid &id, bool succeeded);
    void cancel();

    bool isCancelled() const { return m_cancelled; }
    // Counts the partly sent command as well, so it uses up capacity until its last chunk is
    // confirmed.
    int held() const { return int(m_pending.size()) + (m_active ? 1 : 0); }
    bool hasWriteInFlight() const { return m_inFlight.has_value(); }

private:
    // The frame is encoded once on entry; offset is the number of its bytes already confirmed.
    struct Command {
        QUuid id;
        DravikFrame frame;
        QByteArray data;
        qsizetype offset = 0;
        bool bestEffortTheme = false;
        DravikLink::Completion completion;
    };
    struct InFlight {
        QUuid id;
        qsizetype count = 0;
    };
    static bool isAck(const DravikFrame &f);
    static int rank(const DravikFrame &f);

    std::deque<Command> m_pending;
    std::optional<Command> m_active;
    std::optional<InFlight> m_inFlight;
    bool m_cancelled = false;
};

} // namespace brintovale
