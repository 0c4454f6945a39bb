/*
 * Moves recording rounds through a bounded waiting line with one reserved place and one running
 * place. A round enters through reserve, joins the back of the line on commit, is taken from the
 * front by activateNext and leaves through finish; requestCancel can end it early. The phase in
 * m_entries has to agree with m_queuedOrder, m_reservedRound and m_activeRound, so each transition
 * updates them together.
 */
#include "Services/DictationState/DictationRoundQueue.h"

#include <algorithm>
#include <cstdlib>

namespace brintovale {

DictationRoundQueue::DictationRoundQueue(int capacity) : m_capacity(capacity)
{
    Q_ASSERT_X(capacity >= 1, "DictationRoundQueue", "capacity must be at least 1");
    // Q_ASSERT_X is compiled out of release builds, so this check still stops a queue that could
    // never admit a round.
    if (capacity < 1)
        std::abort();
}

DictationRoundQueue::Admission DictationRoundQueue::reserve()
{
    // A second reservation is refused this way even when the queue is also full.
    if (m_reservedRound)
        return {Admission::Kind::alreadyReserved, *m_reservedRound, 0, 0};
    // Rounds in every phase count, including the running one: with capacity 3, one active and two
    // queued rounds refuse a fourth.
    if (int(m_entries.size()) >= m_capacity)
        return {Admission::Kind::full, {}, m_capacity, int(m_entries.size())};
    ++m_nextTokenValue;
    ++m_nextSequence;
    const RoundToken token{m_nextTokenValue};
    m_entries[token] = Entry{m_nextSequence, Phase::reserved};
    m_reservedRound = token;
    return {Admission::Kind::reserved, token, 0, 0};
}

DictationRoundQueue::CommitResult DictationRoundQueue::commit(RoundToken token)
{
    auto it = m_entries.find(token);
    if (it == m_entries.end())
        return {CommitResult::Kind::notFound, 0};
    if (it->second.phase != Phase::reserved || !m_reservedRound || *m_reservedRound != token)
        return {CommitResult::Kind::notReserved, 0};
    // Taken before the push, so it is the number of waiting rounds ahead; the active round is not
    // counted. The first to join an empty line gets 0.
    const int position = int(m_queuedOrder.size());
    it->second.phase = Phase::queued;
    m_queuedOrder.push_back(token);
    m_reservedRound.reset();
    return {CommitResult::Kind::queued, position};
}

DictationRoundQueue::CancelResult DictationRoundQueue::requestCancel(RoundToken token)
{
    auto it = m_entries.find(token);
    if (it == m_entries.end())
        return {CancelResult::Kind::notFound, {}};
    switch (it->second.phase) {
    case Phase::reserved:
        m_entries.erase(it);
        if (m_reservedRound == token)
            m_reservedRound.reset();
        return {CancelResult::Kind::removedReserved, token};
    case Phase::queued:
        m_entries.erase(it);
        m_queuedOrder.erase(std::remove(m_queuedOrder.begin(), m_queuedOrder.end(), token), m_queuedOrder.end());
        return {CancelResult::Kind::removedQueued, token};
    case Phase::active:
        // The entry and m_activeRound stay in place, so a cancelling round keeps its capacity and
        // blocks activateNext until finish is called.
        it->second.phase = Phase::cancelling;
        return {CancelResult::Kind::cancellingActive, token};
    case Phase::cancelling:
        return {CancelResult::Kind::alreadyCancelling, token};
    }
    return {CancelResult::Kind::notFound, {}};
}

std::optional<DictationRoundQueue::RoundToken> DictationRoundQueue::activateNext()
{
    if (m_activeRound || m_queuedOrder.empty())
        return std::nullopt;
    const RoundToken token = m_queuedOrder.front();
    m_queuedOrder.erase(m_queuedOrder.begin());
    m_entries[token].phase = Phase::active;
    m_activeRound = token;
    return token;
}

DictationRoundQueue::FinishResult DictationRoundQueue::finish(RoundToken token, Completion completion)
{
    auto it = m_entries.find(token);
    if (it == m_entries.end())
        return {FinishResult::Kind::notFound, {}, completion, false, Phase::reserved};
    // Copied before the erase invalidates the iterator; the result still needs it to tell whether
    // a cancel was pending.
    const Phase phase = it->second.phase;
    if (!m_activeRound || *m_activeRound != token || (phase != Phase::active && phase != Phase::cancelling))
        return {FinishResult::Kind::notActive, token, completion, false, phase};
    m_entries.erase(it);
    m_activeRound.reset();
    return {FinishResult::Kind::finished, token, completion, phase == Phase::cancelling, phase};
}

std::optional<DictationRoundQueue::Phase> DictationRoundQueue::phase(RoundToken token) const
{
    auto it = m_entries.find(token);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second.phase;
}

} // namespace brintovale
