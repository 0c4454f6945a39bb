#pragma once
#include "Services/DictationState/DictationResult.h"

#include <qcoro/qcorotask.h>
#include <functional>

namespace brintovale {

struct DictationEvent;
struct DictationRound;

struct DictationRoundExecution {
    DictationResult result;
    bool emittedTerminal = false; // a terminal event passed through the callback
};

// Runs one round; the production implementation runs it through the dictation session.
class DictationRoundExecuting {
public:
    using EventCallback = std::function<void(const DictationEvent &)>;
    virtual ~DictationRoundExecuting() = default;
    // Never fails; every failure arrives as the execution's result.
    virtual QCoro::Task<DictationRoundExecution> execute(DictationRound round, EventCallback onEvent) = 0;
    virtual void cancel(const DictationRound &round) = 0;
};

} // namespace brintovale
