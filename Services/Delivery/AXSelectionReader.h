#pragma once
#include "Services/DictationState/DictationCaptureIntent.h"

namespace brintovale {

class Accessibility;
class Workspace;

// Reads the focused object's selection through the accessibility service,
// without touching the clipboard, together with the front application's name.
// Main thread; answers at once.
namespace AXSelectionReader {
// Always a context; `selectedText` is absent when the selection cannot be read
// or is empty (no trimming, no length limit).
DictationCapturedAskContext capturePotentialAskContext();
DictationCapturedAskContext capturePotentialAskContext(Accessibility &ax, Workspace &workspace);
} // namespace AXSelectionReader

} // namespace brintovale
