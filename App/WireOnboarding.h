#pragma once

namespace brintovale {

class AppDelegate;
class MainWindow;
class MainWindowViewModel;

// The walkthrough in the running application: the one step machine, the
// onboarding window over the main window (shown exactly while it is active),
// the getting-started page, and the delivery guidance's restart. Called once,
// when the main window is built.
void attachOnboarding(AppDelegate &delegate, MainWindow &window, MainWindowViewModel &pages);

} // namespace brintovale
