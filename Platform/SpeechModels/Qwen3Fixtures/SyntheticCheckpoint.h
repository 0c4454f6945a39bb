#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brintovale::qwen3 {

// Writes a random Qwen3-ASR checkpoint folder (config.json, model.safetensors in
// the converter's tensor layout, a small byte-level vocabulary) and keeps, when
// asked, the fp32 weights the file really encodes (after bf16 rounding and
// quantisation) so an independent reference can run the same network.
struct SyntheticSpec {
    int audioDModel = 32, audioLayers = 2, audioHeads = 4, audioFfn = 64, melBins = 16, convChannels = 8;
    int nWindow = 5, nWindowInfer = 20;
    int hidden = 32, textLayers = 2, intermediate = 64, heads = 4, kvHeads = 2, headDim = 16;
    int vocab = 151936;
    int bits = 4;          // text linears and embedding; 0 = bf16
    int groupSize = 32;
    bool quantizeAudio = false; // quantise the encoder's linears too
    bool aligner = false;       // untied lm_head of classifyNum rows
    int classifyNum = 64;
    uint32_t seed = 1;
    float weightScale = 0.08f;
    bool keepWeights = true;
    // An ASR checkpoint that also carries an lm_head of vocab rows (its own
    // random values, so a loader that reads it can be told apart).
    bool extraLmHead = false;
    // The chat template's words ("system", "user", "assistant") one token
    // each, as a trained vocabulary has them: the prompt then has the length
    // a real checkpoint gives it (each word is otherwise one token a letter).
    bool chatWords = false;
    // Dense tensors written with one value throughout, by name.
    std::map<std::string, float> fill;
};

class SyntheticCheckpoint {
public:
    // Returns false and fills error on failure.
    bool write(const QString &dir, const SyntheticSpec &shape, QString *error);
    // The fp32 weights the checkpoint encodes, by tensor base name (e.g.
    // "model.layers.0.mlp.up_proj.weight"); conv kernels as [out][kH][kW][in].
    const std::map<std::string, std::vector<float>> &weights() const { return m_weights; }

    // Affine quantiser in the MLX storage format: codes packed lowest bits first
    // into uint32 words, one scale and bias per group (min/max, no zero snapping).
    static void quantize(const float *w, int rows, int cols, int bits, int groupSize, std::vector<uint32_t> *packed,
                         std::vector<float> *scales, std::vector<float> *biases);
    static uint16_t toBf16(float f);
    static float fromBf16(uint16_t h);

    static QString configJson(const SyntheticSpec &shape);

private:
    std::map<std::string, std::vector<float>> m_weights;
};

} // namespace brintovale::qwen3
