#pragma once
#include "Services/Capture/DictationCapturing.h"

namespace brintovale {

// The handheld recorder's capture session as the recorder drives it.
class DravikCapturing : public DictationCapturing {
public:
    // Ends a running capture with a failure that says what was kept (no effect once
    // it is finishing or finished).
    virtual void fail(const QString &message) = 0;
};

} // namespace brintovale
