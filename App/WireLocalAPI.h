#pragma once
class QWidget;

namespace brintovale {

class AppDelegate;

// The "AI Agent" page over the application's local API; null when the API is not wired.
QWidget *createAgentConnectionPage(AppDelegate &app);

} // namespace brintovale
