#pragma once
#include "Services/DictationState/ForegroundDictationResultSurface.h"

#include <memory>

namespace brintovale {

class AnswerWindowLedger;

// The result surface over the shared answer window.
class WindowResultSurface final : public ForegroundDictationResultSurface {
public:
    explicit WindowResultSurface(std::shared_ptr<AnswerWindowLedger> window);

    void askShowSuccess(const QString &answer, const QUuid &requestID, bool completionValidated) override;
    void askShowFailure(const QString &text, const QUuid &requestID, bool isAgentFailure) override;
    void askCancel(const QUuid &requestID) override;

private:
    std::shared_ptr<AnswerWindowLedger> m_window;
};

} // namespace brintovale
