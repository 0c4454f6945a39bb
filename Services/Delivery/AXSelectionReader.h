#pragma once
#include "Services/DictationState/DictationCaptureIntent.h"

#include <functional>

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

// A recording start's read. While a clipboard write of ours has lent the keyboard
// focus to its own window the read would find that window: the context then only
// carries a pending read (both fields absent), which runs once the focus is back or
// at the deadline. Answers at once either way; the recording need not wait.
DictationCapturedAskContext captureAtRecordingStart();
DictationCapturedAskContext captureAtRecordingStart(std::function<DictationCapturedAskContext()> read,
                                                    const std::function<bool()> &focusLent, int focusDeadlineMs);
} // namespace AXSelectionReader

} // namespace brintovale
