#pragma once
#include <QString>

namespace brintovale::test {

// Whether the accessibility bus, asked as a screen reader asks it, says that the
// object named `name` of the application with process id `pid` holds the focus in
// that application's active window. This is what the application under test finds
// when it looks for the field to deliver into. (It asks libatspi from the calling
// thread: not for a test process that runs the platform's own accessibility client.)
bool accessibleFocusIs(qint64 pid, const QString &name);
// Waits until it is so (the deadline stretched by timeScale()).
bool waitForAccessibleFocus(qint64 pid, const QString &name, int timeoutMs = 10000);
// Waits until an editable field of that application (whichever) holds the focus in
// its active window.
bool waitForEditableFocus(qint64 pid, int timeoutMs = 10000);
// Waits until an editable field of a dialog of that application (a file chooser's name
// field) holds the focus in its active window, ready for what the user types.
bool waitForDialogFieldFocus(qint64 pid, int timeoutMs = 10000);
// For a failure's message: every window the accessibility bus calls active, with its
// application's name and process id ("none" when there is none).
QString activeWindows();

} // namespace brintovale::test
