/*
 * Declares a value type that tracks rounds by token and answers every request with a result struct
 * instead of an error. A kind in each result says which case applies, and the remaining fields
 * carry meaning only for certain kinds. The structure holds no lock and calls nobody back, so its
 * owner must drive the steps and serialise access.
 */
#pragma once
#include <QString>
#include <QtGlobal>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace brintovale {

// Bookkeeping of continuous-dictation rounds: which tokens exist, their phase,
// the one being recorded, the one running, and the order of the waiting ones.
// A plain value; refusals are result cases and leave the queue unchanged.
class DictationRoundQueue {
public:
    // The first token issued is 1, so a default token with value 0 matches no round. Comparison
    // follows the order of reservation and lets tokens serve as map keys.
    struct RoundToken {
        quint64 rawValue = 0;
        friend auto operator<=>(const RoundToken &, const RoundToken &) = default;
        QString description() const { return QStringLiteral("round#") + QString::number(rawValue); }
    };

    // There is no finished phase: a round that ends is erased, and later requests for its token
    // answer notFound.
    enum class Phase { reserved, queued, active, cancelling };

    struct Admission {
        enum class Kind { reserved, alreadyReserved, full };
        Kind kind = Kind::reserved;
        RoundToken token;     // reserved / alreadyReserved
        int capacity = 0;     // full
        int count = 0;        // full
        friend bool operator==(const Admission &, const Admission &) = default;
    };

    struct CommitResult {
        enum class Kind { queued, notFound, notReserved };
        Kind kind = Kind::notFound;
        // Zero-based place in the waiting line; meaningful only for queued, since refusals also
        // carry 0.
        int position = 0;
        friend bool operator==(const CommitResult &, const CommitResult &) = default;
    };

    struct CancelResult {
        enum class Kind { removedReserved, removedQueued, cancellingActive, alreadyCancelling, notFound };
        Kind kind = Kind::notFound;
        RoundToken token;
        friend bool operator==(const CancelResult &, const CancelResult &) = default;
    };

    enum class Completion { completed, failed, cancelled };

    struct FinishResult {
        enum class Kind { finished, notActive, notFound };
        Kind kind = Kind::notFound;
        RoundToken token;
        Completion completion = Completion::completed; // finished
        // Reported apart from completion, because a round may complete normally after its cancel
        // was requested.
        bool wasCancelling = false;                     // finished
        Phase phase = Phase::reserved;                  // notActive
        friend bool operator==(const FinishResult &, const FinishResult &) = default;
    };

    // capacity must be at least 1.
    explicit DictationRoundQueue(int capacity);

    Admission reserve();
    CommitResult commit(RoundToken token);
    CancelResult requestCancel(RoundToken token);
    std::optional<RoundToken> activateNext();
    FinishResult finish(RoundToken token, Completion completion);

    int capacity() const { return m_capacity; }
    std::optional<RoundToken> activeRound() const { return m_activeRound; }
    std::optional<RoundToken> reservedRound() const { return m_reservedRound; }
    int count() const { return int(m_entries.size()); }
    bool isQueuedOrderEmpty() const { return m_queuedOrder.empty(); }
    // A reference to the live line, front first; copy it before calling anything that changes the
    // queue while iterating.
    const std::vector<RoundToken> &queuedOrder() const { return m_queuedOrder; }
    std::optional<Phase> phase(RoundToken token) const;
    bool contains(RoundToken token) const { return m_entries.count(token) != 0; }

private:
    struct Entry {
        quint64 sequence = 0;
        Phase phase = Phase::reserved;
    };

    int m_capacity;
    // Raised before each use and never lowered, so a cancelled or finished round's token is not
    // handed out again.
    quint64 m_nextTokenValue = 0;
    quint64 m_nextSequence = 0;
    std::map<RoundToken, Entry> m_entries;
    // Holds exactly the tokens whose phase is queued, next to run at the front.
    std::vector<RoundToken> m_queuedOrder;
    // Set from activateNext until finish, also while the round is cancelling.
    std::optional<RoundToken> m_activeRound;
    std::optional<RoundToken> m_reservedRound;
};

} // namespace brintovale
