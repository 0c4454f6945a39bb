#pragma once
#include "Platform/SpeechModels/Compute/PackedMatrix.h"
#include "Platform/SpeechModels/Compute/ScratchBuffer.h"
#include "Platform/SpeechModels/Pyannote/NamedTensor.h"

#include <QString>

#include <memory>
#include <vector>

namespace brintovale::pyannote {

// The speaker-segmentation network of 10 s windows at 16 kHz: a SincNet front
// end (80 parametrised band-pass filters, stride 10, then two 1-D convolutions,
// each stage max-pooled by 3, instance-normalised and leaky-ReLU'd), four
// bidirectional LSTM layers of 128, two linear layers of 128 and a 7-class
// log-softmax: the powerset of three speakers with at most two at once.
class SegmentationNetwork {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kWindowSamples = 160000;
    static constexpr int kFrames = 589;       // output frames of one window
    static constexpr int kFrameStep = 270;    // samples between frames
    static constexpr int kFrameSize = 991;    // samples one frame sees
    static constexpr int kClasses = 7;
    static constexpr int kSpeakers = 3;

    // From a state dictionary under its training names (sincnet.*, lstm.*,
    // linear.*, classifier.*). The band-pass filters come from their learnt
    // cut-offs, or ready made from "sincnet.conv1d.0.filterbank.filters"
    // [80, 1, 251] where an export has already computed them.
    static std::unique_ptr<SegmentationNetwork> fromTensors(const TensorMap &tensors, QString *error);

    // Frames out for a window of n samples (the network takes any length of at
    // least one frame; the pipeline always gives whole windows).
    static int framesFor(int samples);

    // logProbs[b][frame][class] for `count` windows of `samples` samples each,
    // read from windows[b * samples ...]. Runs on the calling thread.
    // With an arena, the pass works in it (growing it where it must) rather than
    // in arrays of its own: a caller that runs many passes keeps one, and may
    // lend the same to other work between passes, since nothing in it is kept.
    void forward(const float *windows, int count, int samples, float *logProbs,
                 compute::ScratchBuffer *arena = nullptr) const;

private:
    SegmentationNetwork() = default;

    struct Norm {
        std::vector<float> weight, bias;
    };
    struct LstmDirection {
        compute::PackedMatrix input;     // [512, in] with both biases
        compute::PackedMatrix recurrent; // [512, 128]
    };
    Norm m_waveNorm;
    compute::PackedMatrix m_sinc;        // [80, 251]
    compute::PackedMatrix m_conv1, m_conv2; // [60, 5 * in] taps outer, channels inner
    Norm m_norm[3];
    LstmDirection m_lstm[4][2];
    compute::PackedMatrix m_linear[2];
    compute::PackedMatrix m_classifier;
};

// Powerset class -> the speakers it holds (bit s set = speaker s active).
constexpr int kPowersetSpeakers[SegmentationNetwork::kClasses] = {0, 1, 2, 4, 3, 5, 6};

} // namespace brintovale::pyannote
