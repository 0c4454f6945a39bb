/*
 * Banks the samples of each sentence under its task id and keeps a running total that insert
 * raises, release lowers and one mutex guards together with the map.
 */
#include "Services/TwoStageDictation/Run/TwoStageSentencePCMStore.h"

namespace brintovale {

void TwoStageSentencePCMStore::insert(std::vector<float> samples, const SentenceRefinementTask::ID &id)
{
    std::lock_guard guard(m_lock);
    if (m_chunks.count(id))
        throw Overflow("Sentence audio stored twice");
    // Added in 64 bits so the sum cannot wrap an int; filling the store exactly to the limit is
    // allowed.
    if (qint64(m_count) + qint64(samples.size()) > m_limit)
        throw Overflow("Sentence audio store is full");
    m_count += int(samples.size());
    m_chunks.emplace(id, std::make_shared<const std::vector<float>>(std::move(samples)));
}

std::shared_ptr<const std::vector<float>> TwoStageSentencePCMStore::samples(const SentenceRefinementTask::ID &id) const
{
    std::lock_guard guard(m_lock);
    const auto it = m_chunks.find(id);
    if (it == m_chunks.end())
        throw std::out_of_range("No stored audio for this sentence");
    return it->second;
}

void TwoStageSentencePCMStore::release(const SentenceRefinementTask::ID &id)
{
    std::lock_guard guard(m_lock);
    const auto it = m_chunks.find(id);
    if (it == m_chunks.end())
        return;
    m_count -= int(it->second->size());
    // Only the store's share ends here: a reader that already holds the pointer keeps its samples.
    m_chunks.erase(it);
}

int TwoStageSentencePCMStore::count() const
{
    std::lock_guard guard(m_lock);
    return m_count;
}

} // namespace brintovale
