#pragma once
#include <QString>
#include <map>
#include <string>

namespace brintovale::qwen3 {

struct QuantizationSpec {
    int bits = 0; // 0 = not quantised
    int groupSize = 64;
};

struct AudioEncoderConfig {
    int dModel = 896;
    int layers = 18;
    int heads = 14;
    int ffnDim = 3584;
    int melBins = 128;
    int outputDim = 1024;
    int convChannels = 480;
    int nWindow = 50;
    int nWindowInfer = 800;
    int maxSourcePositions = 1500;
};

struct TextDecoderConfig {
    int hidden = 1024;
    int layers = 28;
    int intermediate = 3072;
    int heads = 16;
    int kvHeads = 8;
    int headDim = 128;
    int vocabSize = 151936;
    double rmsEps = 1e-6;
    double ropeTheta = 1000000.0;
    bool tieEmbeddings = true;
};

// The model folder's config.json: the thinker's audio and text settings, the
// special ids and the quantization block (with any per-module overrides).
struct Qwen3AsrConfig {
    QString modelType;
    bool forcedAligner = false;
    AudioEncoderConfig audio;
    TextDecoderConfig text;
    int audioTokenId = 151676;
    int audioStartTokenId = 151669;
    int audioEndTokenId = 151670;
    int timestampTokenId = 151705;
    int timestampSegmentTimeMs = 80;
    int classifyNum = 0;
    QuantizationSpec quantization;
    std::map<std::string, QuantizationSpec> quantizationOverrides;

    // The quantisation settings for a module path such as "model.layers.3.mlp.down_proj".
    QuantizationSpec quantizationFor(const std::string &module) const;

    static bool parse(const QByteArray &json, Qwen3AsrConfig *out, QString *error);
    static bool load(const QString &path, Qwen3AsrConfig *out, QString *error);
};

} // namespace brintovale::qwen3
