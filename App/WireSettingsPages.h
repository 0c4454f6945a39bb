#pragma once
#include <QString>
#include <functional>
#include <optional>

class QObject;

namespace brintovale {

class AppDelegate;
class MainWindowViewModel;

// Plugs the model settings and AI settings pages into the main window's routing table.
// recordingSettings: makes the recording settings page's model, the root of the
// dictate and translate page.
void wireSettingsPages(MainWindowViewModel &vm, AppDelegate &delegate,
                       std::function<QObject *(QObject *parent)> recordingSettings);

// The shipped sample recording the cloud recogniser's test runs on: the one the
// model health check uses, found where it is installed.
std::optional<QString> cloudRecognitionSample();

} // namespace brintovale
