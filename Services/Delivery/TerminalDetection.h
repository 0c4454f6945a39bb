#pragma once
#include <QString>

namespace brintovale {

// Terminals paste with Ctrl+Shift+V, and a synthetic Ctrl+C there would
// interrupt the running program.
namespace TerminalDetection {
// The focused object is a terminal, or the front window belongs to a known terminal.
bool focusedIsTerminal();
bool isTerminalWindowClass(const QString &windowClass);
} // namespace TerminalDetection

} // namespace brintovale
