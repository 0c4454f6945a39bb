#include "Platform/SpeechModels/Silero/SileroVadNetwork.h"
#include "Platform/SpeechModels/Onnx/OnnxModelFile.h"
#include "Platform/SpeechModels/Compute/Gemm.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <string>

namespace brintovale::silero {


namespace {

constexpr int kFrames = 4;           // STFT frames per chunk: (576 + 64 - 256) / 128 + 1
constexpr int kFrameTaps = 256;
constexpr int kHop = 128;
constexpr int kBins = 129;
constexpr int kPadded = SileroVadNetwork::kContextSamples + SileroVadNetwork::kChunkSamples + 64;
constexpr int kGates = 4 * SileroVadNetwork::kHidden;
constexpr int kBlockChunks = 256;    // chunks whose input projection is one product

// Channels of the four convolution stages and their strides.
constexpr int kConvIn[4] = {kBins, 128, 64, 64};
constexpr int kConvOut[4] = {128, 64, 64, 128};

// Y[m][n] = X[m] . W[n] (+ bias[n]) through the engine's panel kernel, 16 rows of W at a time.
void dense(const float *X, int M, int ldx, const float *W, int N, int K, const float *bias, float *Y, int ldy)
{
    for (int n0 = 0; n0 < N; n0 += compute::kPanelWidth) {
        const int nb = std::min(compute::kPanelWidth, N - n0);
        compute::gemmPanel(X, M, ldx, W + size_t(n0) * size_t(K), nb, K, Y + n0, ldy);
    }
    if (bias)
        for (int m = 0; m < M; ++m)
            for (int n = 0; n < N; ++n)
                Y[size_t(m) * size_t(ldy) + size_t(n)] += bias[n];
}

void reluRows(float *y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] = std::max(y[i], 0.f);
}

float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

QString shapeText(const std::vector<int64_t> &dims)
{
    QStringList parts;
    for (int64_t d : dims)
        parts << QString::number(d);
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

struct Want {
    const char *suffix;
    std::vector<int64_t> dims;
};

} // namespace

std::unique_ptr<SileroVadNetwork> SileroVadNetwork::load(const QString &path, QString *error)
{
    onnx::OnnxModelFile file;
    if (!file.open(path, error))
        return nullptr;
    return fromFile(file, path, error);
}

std::unique_ptr<SileroVadNetwork> SileroVadNetwork::fromFile(const onnx::OnnxModelFile &file, const QString &path, QString *error)
{
    auto refuse = [&](const QString &why) {
        if (error)
            *error = path + QStringLiteral(": ") + why;
        return nullptr;
    };

    // The 16 kHz branch is the one whose transform has 256 taps; its other weights share
    // its name prefix (the 8 kHz branch's LSTM has the same shapes, so shapes alone
    // cannot tell the branches apart).
    const std::string basisSuffix = "stft.forward_basis_buffer";
    const std::vector<int64_t> basisDims{2 * kBins, 1, kFrameTaps};
    std::string prefix;
    const onnx::OnnxTensor *basis = nullptr;
    for (const auto &[name, tensor] : file.weights()) {
        if (name.size() >= basisSuffix.size() &&
            name.compare(name.size() - basisSuffix.size(), basisSuffix.size(), basisSuffix) == 0 &&
            tensor->dims == basisDims && tensor->dataType == onnx::OnnxDataType::Float) {
            basis = tensor;
            prefix = name.substr(0, name.size() - basisSuffix.size());
            break;
        }
    }
    if (!basis)
        return refuse(QStringLiteral("no 16 kHz Fourier basis (%1 of shape [258, 1, 256]): not a Silero voice-activity model")
                          .arg(QString::fromStdString(basisSuffix)));

    // Each weight's shape is the published network's, checked before a value is read;
    // the first refusal names the weight and both shapes.
    QString misshapen;
    auto take = [&](const Want &want, std::vector<float> *out) -> bool {
        const auto *t = file.findWeight(prefix + want.suffix);
        if (!t || t->dims != want.dims || t->dataType != onnx::OnnxDataType::Float ||
            int64_t(t->floats.size()) != t->elements()) {
            if (t && misshapen.isEmpty() && t->dims != want.dims)
                misshapen = QStringLiteral(" (%1 has shape %2 where the network needs %3)")
                                .arg(QString::fromStdString(prefix + want.suffix), shapeText(t->dims), shapeText(want.dims));
            return false;
        }
        *out = t->floats;
        return true;
    };

    Weights w;
    w.basis = basis->floats;
    const Want convWants[4][2] = {
        {{"encoder.0.reparam_conv.weight", {128, kBins, 3}}, {"encoder.0.reparam_conv.bias", {128}}},
        {{"encoder.1.reparam_conv.weight", {64, 128, 3}}, {"encoder.1.reparam_conv.bias", {64}}},
        {{"encoder.2.reparam_conv.weight", {64, 64, 3}}, {"encoder.2.reparam_conv.bias", {64}}},
        {{"encoder.3.reparam_conv.weight", {128, 64, 3}}, {"encoder.3.reparam_conv.bias", {128}}},
    };
    for (int s = 0; s < 4; ++s) {
        std::vector<float> raw;
        if (!take(convWants[s][0], &raw) || !take(convWants[s][1], &w.convBias[s]))
            return refuse(QStringLiteral("missing or misshapen weight %1").arg(QLatin1String(convWants[s][0].suffix)) + misshapen);
        // [out][in][tap] -> [out][tap][in]: a row then matches three consecutive frames.
        const int in = kConvIn[s], out = kConvOut[s];
        w.conv[s].resize(size_t(out) * 3 * size_t(in));
        for (int o = 0; o < out; ++o)
            for (int i = 0; i < in; ++i)
                for (int k = 0; k < 3; ++k)
                    w.conv[s][(size_t(o) * 3 + size_t(k)) * size_t(in) + size_t(i)] =
                        raw[(size_t(o) * size_t(in) + size_t(i)) * 3 + size_t(k)];
    }
    std::vector<float> biasIh, biasHh, outW, outB;
    if (!take({"decoder.rnn.weight_ih", {kGates, kHidden}}, &w.inputGates) ||
        !take({"decoder.rnn.weight_hh", {kGates, kHidden}}, &w.recurrentGates) ||
        !take({"decoder.rnn.bias_ih", {kGates}}, &biasIh) || !take({"decoder.rnn.bias_hh", {kGates}}, &biasHh))
        return refuse(QStringLiteral("missing or misshapen LSTM weights (decoder.rnn.*)") + misshapen);
    if (!take({"decoder.decoder.2.weight", {1, kHidden, 1}}, &outW) || !take({"decoder.decoder.2.bias", {1}}, &outB))
        return refuse(QStringLiteral("missing or misshapen output weights (decoder.decoder.2.*)") + misshapen);
    w.gateBias.resize(kGates);
    for (int g = 0; g < kGates; ++g)
        w.gateBias[size_t(g)] = biasIh[size_t(g)] + biasHh[size_t(g)];
    w.outputWeight = std::move(outW);
    w.outputBias = outB[0];
    for (const auto *v : {&w.basis, &w.inputGates, &w.recurrentGates, &w.gateBias, &w.outputWeight})
        for (float x : *v)
            if (!std::isfinite(x))
                return refuse(QStringLiteral("a weight is not a finite number"));
    return std::make_unique<SileroVadNetwork>(std::move(w));
}

std::vector<float> SileroVadNetwork::probabilities(std::span<const float> samples) const
{
    std::vector<float> probs((samples.size() + kChunkSamples - 1) / kChunkSamples);
    State state;
    run(samples, 0, probs.size(), state, probs.data());
    return probs;
}

void SileroVadNetwork::run(std::span<const float> samples, size_t firstChunk, size_t count, State &state, float *out) const
{
    if (count == 0)
        return;
    const size_t chunks = firstChunk + count;
    // Per-chunk buffers, each with a zero frame on both sides for the convolutions' padding.
    float padded[kPadded];
    float spectrum[kFrames * 2 * kBins];
    float x0[(kFrames + 2) * kBins];
    float x1[(kFrames + 2) * 128];
    float x2[(2 + 2) * 64];
    float x3[(1 + 2) * 64];
    float y[kFrames * 128];
    std::fill(std::begin(x0), std::end(x0), 0.f);
    std::fill(std::begin(x1), std::end(x1), 0.f);
    std::fill(std::begin(x2), std::end(x2), 0.f);
    std::fill(std::begin(x3), std::end(x3), 0.f);

    std::vector<float> features(size_t(kBlockChunks) * kHidden);
    std::vector<float> inputGates(size_t(kBlockChunks) * kGates);
    float *h = state.h, *c = state.c;
    float gates[kGates], relu[kHidden];

    for (size_t block = firstChunk; block < chunks; block += kBlockChunks) {
        const int inBlock = int(std::min<size_t>(kBlockChunks, chunks - block));
        for (int b = 0; b < inBlock; ++b) {
            // Input: the 64 samples before the chunk (zeros before the start), the chunk
            // (zeros past the end), then a reflection of its last 64 samples.
            const int64_t start = int64_t(block + size_t(b)) * kChunkSamples - kContextSamples;
            for (int i = 0; i < kContextSamples + kChunkSamples; ++i) {
                const int64_t at = start + i;
                padded[i] = at >= 0 && at < int64_t(samples.size()) ? samples[size_t(at)] : 0.f;
            }
            constexpr int edge = kContextSamples + kChunkSamples - 1;
            for (int j = 0; j < 64; ++j)
                padded[edge + 1 + j] = padded[edge - 1 - j];

            dense(padded, kFrames, kHop, m_w.basis.data(), 2 * kBins, kFrameTaps, nullptr, spectrum, 2 * kBins);
            for (int t = 0; t < kFrames; ++t)
                for (int f = 0; f < kBins; ++f) {
                    const float re = spectrum[t * 2 * kBins + f], im = spectrum[t * 2 * kBins + kBins + f];
                    x0[(t + 1) * kBins + f] = std::sqrt(re * re + im * im);
                }

            dense(x0, kFrames, kBins, m_w.conv[0].data(), 128, 3 * kBins, m_w.convBias[0].data(), y, 128);
            reluRows(y, kFrames * 128);
            std::copy(y, y + kFrames * 128, x1 + 128);

            // Stride 2: output frame t reads input frames 2t - 1 .. 2t + 1.
            dense(x1, 2, 2 * 128, m_w.conv[1].data(), 64, 3 * 128, m_w.convBias[1].data(), y, 64);
            reluRows(y, 2 * 64);
            std::copy(y, y + 2 * 64, x2 + 64);

            dense(x2, 1, 2 * 64, m_w.conv[2].data(), 64, 3 * 64, m_w.convBias[2].data(), y, 64);
            reluRows(y, 64);
            std::copy(y, y + 64, x3 + 64);

            float *feature = features.data() + size_t(b) * kHidden;
            dense(x3, 1, 64, m_w.conv[3].data(), 128, 3 * 64, m_w.convBias[3].data(), feature, kHidden);
            reluRows(feature, kHidden);
        }

        dense(features.data(), inBlock, kHidden, m_w.inputGates.data(), kGates, kHidden, m_w.gateBias.data(),
              inputGates.data(), kGates);

        // The recurrence, chunk after chunk (gate order: input, forget, cell, output).
        for (int b = 0; b < inBlock; ++b) {
            dense(h, 1, kHidden, m_w.recurrentGates.data(), kGates, kHidden, nullptr, gates, kGates);
            const float *gx = inputGates.data() + size_t(b) * kGates;
            float logit = m_w.outputBias;
            for (int j = 0; j < kHidden; ++j) {
                const float ig = sigmoid(gates[j] + gx[j]);
                const float fg = sigmoid(gates[kHidden + j] + gx[kHidden + j]);
                const float cg = std::tanh(gates[2 * kHidden + j] + gx[2 * kHidden + j]);
                const float og = sigmoid(gates[3 * kHidden + j] + gx[3 * kHidden + j]);
                c[j] = fg * c[j] + ig * cg;
                h[j] = og * std::tanh(c[j]);
                relu[j] = std::max(h[j], 0.f);
            }
            logit += compute::dot(m_w.outputWeight.data(), relu, kHidden);
            out[block - firstChunk + size_t(b)] = sigmoid(logit);
        }
    }
}

} // namespace brintovale::silero
