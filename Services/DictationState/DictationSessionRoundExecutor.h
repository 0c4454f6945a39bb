#pragma once
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/DictationRoundExecuting.h"

#include <functional>

namespace brintovale {

class DictationSessionRunning;

// Runs a committed round as one request through the dictation session.
class DictationSessionRoundExecutor final : public DictationRoundExecuting {
public:
    // Asked anew for every round and every cancellation; may answer nothing.
    using SessionProvider = std::function<DictationSessionRunning *()>;
    explicit DictationSessionRoundExecutor(SessionProvider sessionProvider);

    QCoro::Task<DictationRoundExecution> execute(DictationRound round, EventCallback onEvent) override;
    void cancel(const DictationRound &round) override;

    static DictationRequest request(const DictationRound &round);

private:
    SessionProvider m_sessionProvider;
};

} // namespace brintovale
