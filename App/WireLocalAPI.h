#pragma once
class QObject;

namespace brintovale {

class AppDelegate;

// What the "AI Agent" page draws, over the application's local API; null when the API is not wired.
QObject *createAgentConnectionPageModel(AppDelegate &app, QObject *parent);

} // namespace brintovale
