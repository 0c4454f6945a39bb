#pragma once
#include "Models/CaptureFailure.h"
#include <QString>
#include <memory>
#include <vector>

namespace brintovale {

// Receiver of a capture session's reports. Samples and levels arrive on the
// capture thread; finish and failure on the main thread.
class DictationCaptureSessionDelegate {
public:
    virtual ~DictationCaptureSessionDelegate() = default;
    virtual void captureSessionDidCaptureSamples(const std::vector<float> &samples) = 0;
    virtual void captureSessionDidMeasureLevel(float level) = 0;
    virtual void captureSessionDidFinish(const QString &url) = 0;
    virtual void captureSessionDidFail(const CaptureFailure &failure) = 0;
};

// A capture session as the recorder drives it (microphone or handheld recorder).
class DictationCapturing {
public:
    virtual ~DictationCapturing() = default;
    virtual void setDelegate(std::weak_ptr<DictationCaptureSessionDelegate> delegate) = 0;
    virtual void start() = 0; // may throw std::exception with a description
    // True when the finish will be reported to the delegate.
    virtual bool stop() = 0;
    virtual void cancel() = 0;
};

} // namespace brintovale
