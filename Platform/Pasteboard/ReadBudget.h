#pragma once
#include <QtGlobal>
#include <algorithm>
#include <chrono>

namespace brintovale {

// What one read of another program's clipboard (all its formats, or its text) may still
// spend. Past either limit the clipboard counts as unreadable: an owner that never ends
// its data, or answers hundreds of formats slowly, costs a bounded wait and memory.
struct ReadBudget {
    static constexpr int kLimitMs = 3000;
    static constexpr qsizetype kByteLimit = qsizetype(64) << 20;

    explicit ReadBudget(int answerTimeoutMs) : answerTimeoutMs(answerTimeoutMs) {}

    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    qsizetype bytesLeft = kByteLimit;
    int answerTimeoutMs;
    bool exceeded = false;

    // The next wait: one answer's timeout, or less when the read's time runs out first.
    int waitMs()
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            exceeded = true;
        return int(std::clamp<long long>(left, 0, answerTimeoutMs));
    }
    // A wait that ended without an answer: when the read's time cut it short, that time
    // is what ran out.
    void noAnswerWithin(int waitedMs)
    {
        if (waitedMs < answerTimeoutMs)
            exceeded = true;
    }
    bool take(qsizetype bytes)
    {
        if (bytes > bytesLeft) {
            exceeded = true;
            return false;
        }
        bytesLeft -= bytes;
        return true;
    }
};

} // namespace brintovale
