#pragma once
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// The answer window's request bookkeeping, as the window result surface uses it.
class AnswerWindowLedger {
public:
    struct PendingRequest {
        bool wasPresented = false;
        int order = 0;
    };
    virtual ~AnswerWindowLedger() = default;
    virtual void showSuccessfulResult(const QString &answer, const QUuid &requestID, bool completionValidated) = 0;
    virtual void cancelPendingRequest(const std::optional<QUuid> &requestID) = 0;
    // Removes and returns the pending entry of the request.
    virtual std::optional<PendingRequest> takePendingRequest(const QUuid &requestID) = 0;
    virtual std::optional<int> displayedRequestOrder() const = 0;
    virtual void setDisplayedRequest(const QUuid &requestID, int order) = 0;
    virtual void showResult(const QString &text, bool isAgentFailure, const std::optional<QString> &submittedText,
                            bool bringToFront) = 0;
};

} // namespace brintovale
