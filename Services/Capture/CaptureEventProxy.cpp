#include "Services/Capture/CaptureEventProxy.h"
#include "Platform/Core/MainThread.h"
#include "Services/Capture/AudioRecorder.h"

namespace brintovale {

CaptureEventProxy::CaptureEventProxy(AudioRecorder *recorder, CaptureGeneration generation)
    : m_recorder(recorder->weakRef()), m_generation(generation)
{
}

void CaptureEventProxy::captureSessionDidCaptureSamples(const std::vector<float> &samples)
{
    const AudioRecorder::WeakRef r = m_recorder;
    const CaptureGeneration g = m_generation;
    runOnMain([r, g, samples] {
        if (auto *rec = r.get()) rec->handleCaptureSamples(g, samples);
    });
}

void CaptureEventProxy::captureSessionDidMeasureLevel(float level)
{
    const AudioRecorder::WeakRef r = m_recorder;
    const CaptureGeneration g = m_generation;
    runOnMain([r, g, level] {
        if (auto *rec = r.get()) rec->handleCaptureLevel(g, level);
    });
}

void CaptureEventProxy::captureSessionDidFinish(const QString &url)
{
    const AudioRecorder::WeakRef r = m_recorder;
    const CaptureGeneration g = m_generation;
    runOnMain([r, g, url] {
        if (auto *rec = r.get()) rec->handleCaptureSessionFinished(g, url);
    });
}

void CaptureEventProxy::captureSessionDidFail(const CaptureFailure &failure)
{
    if (auto *rec = m_recorder.get()) rec->handleCaptureSessionError(m_generation, failure);
}

} // namespace brintovale
