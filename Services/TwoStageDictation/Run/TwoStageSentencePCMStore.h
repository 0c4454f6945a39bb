#pragma once
#include "Services/TwoStageDictation/SentenceRefinement.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace brintovale {

// The audio of closed sentences, kept for their refinement; bounded in samples.
class TwoStageSentencePCMStore {
public:
    class Overflow : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit TwoStageSentencePCMStore(int limit) : m_limit(limit) {}

    // Throws Overflow when the bank would exceed its limit or the id is taken.
    void insert(std::vector<float> samples, const SentenceRefinementTask::ID &id);
    // Throws std::out_of_range for an unknown id.
    std::shared_ptr<const std::vector<float>> samples(const SentenceRefinementTask::ID &id) const;
    void release(const SentenceRefinementTask::ID &id);
    int count() const;

private:
    mutable std::mutex m_lock;
    const int m_limit;
    int m_count = 0;
    std::map<SentenceRefinementTask::ID, std::shared_ptr<const std::vector<float>>> m_chunks;
};

} // namespace brintovale
