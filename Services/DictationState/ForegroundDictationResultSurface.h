#pragma once
#include <QString>
#include <QUuid>

namespace brintovale {

// The projection's way to the Ask Anything answer window. The request
// identifier of an Ask Anything run is its recording's source event.
class ForegroundDictationResultSurface {
public:
    virtual ~ForegroundDictationResultSurface() = default;
    virtual void askShowSuccess(const QString &answer, const QUuid &requestID, bool completionValidated) = 0;
    virtual void askShowFailure(const QString &text, const QUuid &requestID, bool isAgentFailure) = 0;
    virtual void askCancel(const QUuid &requestID) = 0;
};

} // namespace brintovale
