#pragma once
#include <QPointer>

class QQuickView;

namespace brintovale {

// The one model health-check window of the application; a closed window is
// never reused, the next showWindow() builds a new one over the same results.
class DiagnosticWindowController {
public:
    static DiagnosticWindowController &shared();
    void showWindow();
    QQuickView *window() const { return m_window; }

private:
    QPointer<QQuickView> m_window;
};

} // namespace brintovale
