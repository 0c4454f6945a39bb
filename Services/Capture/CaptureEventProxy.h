#pragma once
#include "Services/Capture/CaptureGeneration.h"
#include "Services/Capture/DictationCapturing.h"
#include "Services/Capture/AudioRecorder.h"

namespace brintovale {

// The delegate installed on each capture session: it tags every report with its
// capture's generation, so late reports of an older capture are recognised.
class CaptureEventProxy : public DictationCaptureSessionDelegate {
public:
    CaptureEventProxy(AudioRecorder *recorder, CaptureGeneration generation);
    CaptureGeneration generation() const { return m_generation; }

    void captureSessionDidCaptureSamples(const std::vector<float> &samples) override;
    void captureSessionDidMeasureLevel(float level) override;
    void captureSessionDidFinish(const QString &url) override;
    void captureSessionDidFail(const CaptureFailure &failure) override;

private:
    AudioRecorder::WeakRef m_recorder;
    CaptureGeneration m_generation;
};

} // namespace brintovale
