#include "Platform/Audio/AudioResampler.h"
#include <QString>
#include <algorithm>
#include <cmath>
#include <soxr.h>

namespace brintovale {

AudioResampler::AudioResampler(double inputRate, quint32 inputChannels)
    : m_inputRate(inputRate), m_inputChannels(inputChannels)
{
    if (!(std::isfinite(inputRate) && inputRate > 0) || inputChannels == 0) {
        m_error = "invalid input format";
        return;
    }
    if (inputRate == targetRate) {
        m_passThrough = true;
        return;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    m_soxr = soxr_create(inputRate, targetRate, 1, &error, &io, &quality, nullptr);
    if (error) {
        m_error = error;
        m_soxr = nullptr;
    }
}

AudioResampler::~AudioResampler()
{
    if (m_soxr) soxr_delete(m_soxr);
}

QString AudioResampler::errorString() const
{
    return m_error ? QString::fromUtf8(m_error) : QString();
}

qint64 AudioResampler::outputCapacity(double inputRate, qint64 frames)
{
    return static_cast<qint64>(std::floor(targetRate / std::max(inputRate, 1.0) * static_cast<double>(frames))) + 32;
}

bool AudioResampler::process(const float *interleaved, qint64 frames, std::vector<float> &out)
{
    if (!isValid() || frames <= 0) return isValid();
    const float *mono = interleaved;
    if (m_inputChannels > 1) {
        m_mono.resize(static_cast<size_t>(frames));
        const float scale = 1.0f / static_cast<float>(m_inputChannels);
        for (qint64 i = 0; i < frames; ++i) {
            float sum = 0;
            const float *frame = interleaved + i * m_inputChannels;
            for (quint32 c = 0; c < m_inputChannels; ++c) sum += frame[c];
            m_mono[static_cast<size_t>(i)] = sum * scale;
        }
        mono = m_mono.data();
    }
    if (m_passThrough) {
        out.insert(out.end(), mono, mono + frames);
        return true;
    }
    const size_t start = out.size();
    const qint64 capacity = outputCapacity(m_inputRate, frames);
    out.resize(start + static_cast<size_t>(capacity));
    size_t done = 0;
    const soxr_error_t error =
        soxr_process(m_soxr, mono, static_cast<size_t>(frames), nullptr, out.data() + start, capacity, &done);
    if (error) {
        m_error = error;
        out.resize(start);
        return false;
    }
    out.resize(start + done);
    return true;
}

bool AudioResampler::drain(std::vector<float> &out)
{
    if (!m_soxr) return isValid();
    for (;;) {
        const size_t start = out.size();
        out.resize(start + 1024);
        size_t done = 0;
        const soxr_error_t error = soxr_process(m_soxr, nullptr, 0, nullptr, out.data() + start, 1024, &done);
        out.resize(start + done);
        if (error) return false;
        if (done == 0) return true;
    }
}

} // namespace brintovale
