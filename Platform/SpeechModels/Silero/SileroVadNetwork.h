#pragma once
#include <QString>
#include <memory>
#include <span>
#include <vector>

namespace brintovale::onnx {
class OnnxModelFile;
}

namespace brintovale::silero {

// The 16 kHz branch of the Silero voice-activity network (version 5): each 512-sample
// chunk, preceded by the last 64 samples of the chunk before it, goes through a
// short-time Fourier transform written as a convolution (256-tap frames, hop 128),
// four convolution + ReLU stages, an LSTM cell of 128 whose state carries over to the
// next chunk, a ReLU, a 1x1 convolution and a sigmoid: one speech probability per chunk.
class SileroVadNetwork {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kChunkSamples = 512;
    static constexpr int kContextSamples = 64;
    static constexpr int kHidden = 128;

    // Reads the weights from an ONNX export of the network: Silero's own file (both
    // branches in an If, the weights as Constant nodes) or any file whose initializers
    // or constants carry the same names with the 16 kHz shapes. Null with a reason
    // when the file is unreadable or lacks a weight of the right shape.
    static std::unique_ptr<SileroVadNetwork> load(const QString &path, QString *error);
    // The same over a file already parsed (path names it in the reason).
    static std::unique_ptr<SileroVadNetwork> fromFile(const onnx::OnnxModelFile &file, const QString &path, QString *error);

    // The speech probability of every 512-sample chunk of samples (16 kHz; a last
    // partial chunk is padded with zeros), from a fresh state.
    std::vector<float> probabilities(std::span<const float> samples) const;

    // The LSTM's state between two chunks.
    struct State {
        float h[kHidden] = {};
        float c[kHidden] = {};
    };
    // Chunks [firstChunk, firstChunk + count) of samples, going on from state (which
    // is left after the last of them); each chunk's context is read from samples.
    void run(std::span<const float> samples, size_t firstChunk, size_t count, State &state, float *out) const;

    struct Weights {
        std::vector<float> basis;             // [258][256]
        std::vector<float> conv[4];           // [out][3 * in], taps outermost within a row
        std::vector<float> convBias[4];
        std::vector<float> inputGates;        // [512][128]
        std::vector<float> recurrentGates;    // [512][128]
        std::vector<float> gateBias;          // [512], both LSTM biases summed
        std::vector<float> outputWeight;      // [128]
        float outputBias = 0;
    };
    explicit SileroVadNetwork(Weights weights) : m_w(std::move(weights)) {}

private:
    Weights m_w;
};

} // namespace brintovale::silero
