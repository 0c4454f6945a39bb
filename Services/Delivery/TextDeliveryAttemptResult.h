#pragma once
#include "Services/DictationState/RealtimeDictationDeliveryMethod.h"

namespace brintovale {

// What the delivery ladder achieved.
struct TextDeliveryAttemptResult {
    // The rung by which the text is taken to have arrived; clipboardOnly when none was confirmed.
    RealtimeDictationDeliveryMethod method = RealtimeDictationDeliveryMethod::clipboardOnly;
    // The clipboard read back equal to the text after the write.
    bool clipboardVerified = false;
    // A paste keystroke was posted, or the scripted paste ran with exit status 0.
    bool pasteKeystrokeSent = false;

    bool operator==(const TextDeliveryAttemptResult &) const = default;
};

} // namespace brintovale
