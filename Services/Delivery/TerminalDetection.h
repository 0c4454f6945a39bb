#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Terminals paste with Ctrl+Shift+V (Ctrl+V would reach the program as a
// literal ^V), and a synthetic Ctrl+C there would interrupt the running program.
namespace TerminalDetection {

// How a paste is typed into the front application.
enum class PasteKeys {
    standard,         // Ctrl+V
    terminal,         // Ctrl+Shift+V
    primarySelection, // Shift+Insert, with the text in the primary selection too
};

// Decides from the captured target's accessible role first (absent: nothing
// was captured) and the front window's class second. xterm has no
// Ctrl+Shift+V binding by default, and no accessible tree at all.
PasteKeys pasteKeys(std::optional<bool> targetIsTerminal, const QString &frontWindowClass);
// The same for the front application now; without a captured target the
// focused object's role is read on demand.
PasteKeys pasteKeysForFront(std::optional<bool> targetIsTerminal);

// The focused object is a terminal, or the front window belongs to a known terminal.
bool focusedIsTerminal();
bool isTerminalWindowClass(const QString &windowClass);
// Terminals whose own paste binding reads the primary selection (Shift+Insert).
bool pastesFromPrimarySelection(const QString &windowClass);
} // namespace TerminalDetection

} // namespace brintovale
