#pragma once
#include <QtGlobal>
#include <vector>

struct soxr;

namespace brintovale {

// Converts interleaved float frames of one input format to 16 kHz mono float.
// One resampler per capture and input format: its filter state carries across
// buffers, so buffer edges leave no artefacts (a converter per buffer would).
class AudioResampler {
public:
    static constexpr double targetRate = 16000.0;

    AudioResampler(double inputRate, quint32 inputChannels);
    ~AudioResampler();
    AudioResampler(const AudioResampler &) = delete;
    AudioResampler &operator=(const AudioResampler &) = delete;

    bool isValid() const { return m_passThrough || m_soxr != nullptr; }
    QString errorString() const;
    double inputRate() const { return m_inputRate; }
    quint32 inputChannels() const { return m_inputChannels; }

    // Appends the converted samples of `frames` input frames to `out`; false on a
    // conversion error (then `out` is unchanged).
    bool process(const float *interleaved, qint64 frames, std::vector<float> &out);
    // The samples still held in the filter, at the end of a capture.
    bool drain(std::vector<float> &out);

    // Largest output of `frames` input frames: floor(16000 / max(rate, 1) * frames) + 32.
    static qint64 outputCapacity(double inputRate, qint64 frames);

private:
    double m_inputRate;
    quint32 m_inputChannels;
    bool m_passThrough = false;
    soxr *m_soxr = nullptr;
    const char *m_error = nullptr;
    std::vector<float> m_mono;
};

} // namespace brintovale
