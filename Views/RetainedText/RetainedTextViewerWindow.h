#pragma once
#include "Services/Delivery/RetainedTextRecoveryService.h"

class QWidget;

namespace brintovale {

class RetainedTextViewerContent;

// The one "找回文字" window of the application: a small utility window showing
// a retained text. It never takes the keyboard focus from the application the
// user is working in (the text is selected and copied with the mouse); closing
// it only hides it, and the next show reuses it with its size and position.
namespace RetainedTextViewerWindow {
void show(const RetainedTextRecoveryService::ViewedText &viewed);
// The window and its contents once shown (for the shell and tests).
QWidget *panel();
RetainedTextViewerContent *content();
} // namespace RetainedTextViewerWindow

} // namespace brintovale
