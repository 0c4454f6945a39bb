#include "Services/DictationState/WindowResultSurface.h"

#include "Services/DictationState/AnswerWindowLedger.h"

namespace brintovale {

WindowResultSurface::WindowResultSurface(std::shared_ptr<AnswerWindowLedger> window) : m_window(std::move(window)) {}

void WindowResultSurface::askShowSuccess(const QString &answer, const QUuid &requestID, bool completionValidated)
{
    if (m_window)
        m_window->showSuccessfulResult(answer, requestID, completionValidated);
}

void WindowResultSurface::askShowFailure(const QString &text, const QUuid &requestID, bool isAgentFailure)
{
    if (!m_window)
        return;
    const auto entry = m_window->takePendingRequest(requestID);
    if (!entry)
        return;
    // A request older than the one on screen is forgotten, not shown.
    const auto displayed = m_window->displayedRequestOrder();
    if (displayed ? entry->order < *displayed : entry->order < 0)
        return;
    m_window->showResult(text, isAgentFailure, std::nullopt, true);
    m_window->setDisplayedRequest(requestID, entry->order);
}

void WindowResultSurface::askCancel(const QUuid &requestID)
{
    if (m_window)
        m_window->cancelPendingRequest(requestID);
}

} // namespace brintovale
