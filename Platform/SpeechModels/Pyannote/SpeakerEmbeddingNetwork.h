#pragma once
#include "Platform/SpeechModels/Compute/PackedMatrix.h"
#include "Platform/SpeechModels/Compute/QuantizedMatrix.h"
#include "Platform/SpeechModels/Compute/ScratchBuffer.h"
#include "Platform/SpeechModels/Pyannote/KaldiFbank.h"
#include "Platform/SpeechModels/Pyannote/NamedTensor.h"

#include <QString>

#include <memory>
#include <vector>

namespace brintovale::pyannote {

// Reference: fp32 products throughout, PyTorch's outputs within 1e-5. Fast:
// what the application runs, the fastest products of the tier in force when
// the weights load: on the portable tier the convolutions after the stem as
// 13-bit integer products (compute::QuantizedMatrix; the stem, the Winograd
// transforms, the pooling and the projection stay fp32), on the vector tiers
// the fp32 products of the reference, which are faster there.
enum class EmbeddingPrecision { Reference, Fast };
// BRINTOVALE_DIARIZATION_PRECISION=reference or fast; fast when unset or
// anything else (for tests and benchmarks, not a user's setting).
EmbeddingPrecision embeddingPrecisionFromEnvironment();

// The speaker-embedding network: the 80-bin fbank, a ResNet34 of basic blocks
// (32, 64, 128, 256 channels; 3, 4, 6, 3 blocks; batch norm folded into the
// convolutions at load), statistics pooling over time weighted by a frame mask,
// and one linear layer to a 256-dimensional embedding.
class SpeakerEmbeddingNetwork {
public:
    static constexpr int kDimension = 256;
    // Shortest audio that gives an embedding (one fbank frame).
    static constexpr int kMinSamples = KaldiFbank::kFrameLength;
    using Precision = EmbeddingPrecision;

    // From a state dictionary under its training names (resnet.conv1.weight,
    // resnet.bn1.*, resnet.layerN.M.{conv1,bn1,conv2,bn2,shortcut.0,shortcut.1}.*,
    // resnet.seg_1.*). Batch norms may be absent where an export folded them
    // into the convolutions, whose biases then come as "<conv>.bias".
    static std::unique_ptr<SpeakerEmbeddingNetwork> fromTensors(const TensorMap &tensors, QString *error,
                                                                Precision precision = Precision::Reference);

    // The network's frame-level output for one stretch of audio: [time][channel
    // * frequency] with `frames` time steps.
    struct Frames {
        std::vector<float> values;
        int frames = 0;
    };
    // Everything a pass writes, kept by a caller that runs many windows (and
    // many files) in a row: the layers' images (a convolution's patches or
    // Winograd arrays in whichever image it leaves free), the fbank and the
    // output. Each only grows, so after the first window a pass maps and
    // touches no fresh page (the first touches had cost about a tenth of a
    // window's time).
    struct Workspace {
        compute::ScratchBuffer images; // four layer images, one after another
        std::vector<float> fbank;
        Frames output;
    };
    // With layerSeconds, the calling thread's CPU time of each convolution in
    // order (the stem, then each block's conv1, shortcut where it has one and
    // conv2) is added to it: a benchmark's breakdown. The result lives in the
    // workspace until its next pass.
    const Frames &run(const float *samples, int count, Workspace &workspace,
                      std::vector<double> *layerSeconds = nullptr) const;
    // The same with a workspace of its own, for a single stretch.
    Frames frames(const float *samples, int count) const;

    // One embedding per weight mask (maskFrames values each, resampled to the
    // output's time steps by nearest neighbour): out[m * kDimension ...].
    void pool(const Frames &frames, const float *masks, int maskCount, int maskFrames, float *out) const;
    // Without a mask: mean and unbiased standard deviation over every frame.
    void poolAll(const Frames &frames, float *out) const;

    // The last layer for many pooled statistics at once (stats [count][5120]).
    void project(const float *stats, int count, float *out) const;
    int statsSize() const { return 2 * m_featureSize; }
    // Statistics only (the projection left to a batched project()).
    void statistics(const Frames &frames, const float *masks, int maskCount, int maskFrames, float *stats) const;

private:
    SpeakerEmbeddingNetwork() = default;

    struct Conv {
        compute::PackedMatrix w; // [out, 9 * in] (or [out, in] for a 1x1), channels inner
        int in = 0, out = 0, kernel = 3, stride = 1;
        // A 3x3 stride-1 convolution also as Winograd F(4x4, 3x3): the 36
        // transformed kernels [out, in] and the bias added after the output transform.
        std::vector<compute::PackedMatrix> winograd;
        std::vector<float> bias;
        // A 3x3 convolution of one input channel (the stem) runs directly:
        // its weights [9][out], tap-major.
        std::vector<float> taps;
        // In the fast mode, w and winograd as integer products instead.
        compute::QuantizedMatrix wq;
        std::vector<compute::QuantizedMatrix> winogradQ;
        void multiply(const float *X, int M, int ldx, float *Y, int ldy) const;
        // The floats convolve() works in beside its input and output.
        size_t scratchFloats() const;
    };
    void convolveWinograd(const Conv &c, const float *in, int H, int W, float *out, bool relu, const float *residual,
                          float *scratch) const;
    struct Block {
        Conv conv1, conv2, shortcut;
        bool hasShortcut = false;
    };
    void convolve(const Conv &c, const float *in, int H, int W, float *out, int *Ho, int *Wo, bool relu,
                  const float *residual, float *scratch) const;

    KaldiFbank m_fbank;
    Conv m_stem;
    std::vector<Block> m_blocks;
    compute::PackedMatrix m_projection;
    int m_featureSize = 0; // channels x frequency rows of the last stage
};

} // namespace brintovale::pyannote
