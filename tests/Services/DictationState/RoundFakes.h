/*
 * Keeps everything in memory and lets a test script each answer and hold it back. The run store
 * gives each consumable value out once. The durability and executor fakes count or record a call
 * before they wait, so a test can see that work is pending, change the script and then let it go
 * on.
 */
#pragma once
#include "CoroTestSupport.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRound.h"
#include "Services/DictationState/DictationRoundDurability.h"
#include "Services/DictationState/DictationRoundExecuting.h"
#include "Services/DictationState/RecorderRunStoring.h"

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

// Fakes of the recorder's run store and of the round coordinator's two ports.
namespace brintovale {

class FakeRunStore : public RecorderRunStoring {
public:
    RecordingRunMetadata meta;
    int clears = 0;
    RecordingRunMetadata currentRunMetadata() const override { return meta; }
    // The exchange leaves nullopt behind, so a second call gets nothing until a test sets the
    // value again. The two consume methods below work the same way.
    std::optional<ContinuousInstant> consumeStopInstant() override { return std::exchange(meta.stopInstant, std::nullopt); }
    std::optional<QUuid> consumeVocabularySourceEventID() override
    {
        return std::exchange(meta.vocabularySourceEventID, std::nullopt);
    }
    std::shared_ptr<TwoStageDictationHandoff> consumePreparedDictation() override { return std::exchange(prepared, nullptr); }
    // Resets all of meta but leaves prepared alone; that goes only through
    // consumePreparedDictation.
    void clearDeliveredRunMetadata() override
    {
        ++clears;
        meta = {};
    }
    std::shared_ptr<TwoStageDictationHandoff> prepared;
};

// Any non-null pointer stands for a prepared result; the forwarder never looks inside.
inline std::shared_ptr<TwoStageDictationHandoff> fakePrepared()
{
    // The address is not a real object, so the deleter must do nothing; the default one would call
    // delete on it.
    return std::shared_ptr<TwoStageDictationHandoff>(reinterpret_cast<TwoStageDictationHandoff *>(0x1), [](auto *) {});
}

class FakeDurability : public DictationRoundDurability {
public:
    std::set<quint64> missing;
    std::shared_ptr<bool> held = std::make_shared<bool>(false);
    int checks = 0;
    QCoro::Task<std::optional<DictationRoundDurabilityReceipt>> confirmDurable(DictationRound round) override
    {
        ++checks;
        auto wait = test::whileHeld(held);
        co_await std::move(wait);
        // Looked up after the wait, so a token added to missing while the check is held still
        // counts.
        if (missing.count(round.token.rawValue))
            co_return std::nullopt;
        co_return DictationRoundDurabilityReceipt{round.artifact.url, QUuid::createUuid()};
    }
};

class FakeExecutor : public DictationRoundExecuting {
public:
    std::vector<quint64> started;
    std::vector<DictationRound> startedRounds;
    std::vector<QUuid> cancelled;
    std::map<quint64, std::shared_ptr<bool>> holds;
    std::map<quint64, DictationResult> results;
    bool emitTerminal = true;
    int running = 0;
    int maxRunning = 0;

    // Must be called before the round with this token executes, as execute looks for the flag
    // once. The caller keeps the returned pointer and sets it to false to let the round go on.
    std::shared_ptr<bool> hold(quint64 token)
    {
        auto h = std::make_shared<bool>(true);
        holds[token] = h;
        return h;
    }
    QCoro::Task<DictationRoundExecution> execute(DictationRound round, EventCallback onEvent) override
    {
        const quint64 t = round.token.rawValue;
        started.push_back(t);
        startedRounds.push_back(round);
        // Keeps the peak: two overlapping rounds give 2, two in sequence give 1.
        maxRunning = std::max(maxRunning, ++running);
        onEvent(DictationEvent::progress(0.1));
        if (auto it = holds.find(t); it != holds.end()) {
            auto wait = test::whileHeld(it->second);
            co_await std::move(wait);
        }
        // Read after the hold, so the result can be chosen while the round is waiting. Without an
        // entry the round completes.
        DictationResult result = results.count(t) ? results.at(t) : DictationResult::completed({});
        if (emitTerminal)
            onEvent(DictationEvent::terminal(result));
        // Lowered after the terminal event, so a handler of that event still sees this round as
        // running.
        --running;
        co_return DictationRoundExecution{result, emitTerminal};
    }
    // Only records the request; a held round stays held until its flag is cleared.
    void cancel(const DictationRound &round) override { cancelled.push_back(round.operationID); }
};

} // namespace brintovale
