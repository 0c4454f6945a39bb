#include "Platform/SpeechModels/Pyannote/SpeakerEmbeddingNetwork.h"

#include "Platform/SpeechModels/Compute/Dispatch.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace brintovale::pyannote {

namespace {

constexpr float kBatchNormEps = 1e-5f;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
constexpr int kPositionsPerBlock = 64;
constexpr int kMaxChannels = 256;

// Winograd F(4x4, 3x3): output tiles of 4x4 from input tiles of 6x6, with the
// interpolation points 0, ±1, ±2 and infinity. Bᵀ = [4 0 -5 0 1 0; 0 -4 -4 1 1 0;
// 0 4 -4 -1 1 0; 0 -2 -1 2 1 0; 0 2 -1 -2 1 0; 0 4 0 -5 0 1] and
// Aᵀ = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1] are written out in
// inputLine and outputLine.
constexpr int kOut = 4;
constexpr int kTile = 6;
constexpr double kG[kTile][3] = {
    {1.0 / 4, 0, 0}, {-1.0 / 6, -1.0 / 6, -1.0 / 6}, {-1.0 / 6, 1.0 / 6, -1.0 / 6},
    {1.0 / 24, 1.0 / 12, 1.0 / 6}, {1.0 / 24, -1.0 / 12, 1.0 / 6}, {0, 0, 1}};

struct Reader {
    const TensorMap &tensors;
    QString *error;
    bool ok = true;

    const NamedTensor *find(const std::string &name) const
    {
        const auto it = tensors.find(name);
        return it == tensors.end() ? nullptr : &it->second;
    }
    const NamedTensor *get(const std::string &name, std::vector<int64_t> shape)
    {
        const NamedTensor *t = find(name);
        if (!t) {
            fail(QStringLiteral("the weight %1 is missing").arg(QString::fromStdString(name)));
            return nullptr;
        }
        // The shapes of the published architecture, checked before a value is read.
        if (t->shape != shape || int64_t(t->values.size()) != t->elements()) {
            fail(QString::fromStdString(shapeMismatch(name, t->shape, shape)));
            return nullptr;
        }
        return t;
    }
    void fail(const QString &why)
    {
        if (ok && error)
            *error = why;
        ok = false;
    }
};

// Bᵀ applied across six channel vectors (one line of a tile), n channels each.
__attribute__((always_inline)) inline void inputLine(const float *const x[kTile], float *const r[kTile], int n)
{
    // The lines read and written never overlap.
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
        const float x0 = x[0][k], x1 = x[1][k], x2 = x[2][k], x3 = x[3][k], x4 = x[4][k], x5 = x[5][k];
        r[0][k] = 4 * x0 - 5 * x2 + x4;
        r[1][k] = -4 * x1 - 4 * x2 + x3 + x4;
        r[2][k] = 4 * x1 - 4 * x2 - x3 + x4;
        r[3][k] = -2 * x1 - x2 + 2 * x3 + x4;
        r[4][k] = 2 * x1 - x2 - 2 * x3 + x4;
        r[5][k] = 4 * x1 - 5 * x3 + x5;
    }
}

// Aᵀ applied across six channel vectors, four out.
__attribute__((always_inline)) inline void outputLine(const float *const m[kTile], float *const o[kOut], int n)
{
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
        const float m0 = m[0][k], m1 = m[1][k], m2 = m[2][k], m3 = m[3][k], m4 = m[4][k], m5 = m[5][k];
        const float a = m1 + m2, b = m1 - m2, c = m3 + m4, e = m3 - m4;
        o[0][k] = m0 + a + c;
        o[1][k] = b + 2 * e;
        o[2][k] = a + 4 * c;
        o[3][k] = b + 8 * e + m5;
    }
}

// A 3x3 convolution of one channel, zero-padded, [H][W] in, [H][W][Co] out:
// each output position's channels are nine multiply-adds of one input each.
__attribute__((always_inline)) inline void stemBody(const float *taps, const float *bias, int Co, const float *in, int H,
                                                    int W, float *out, bool relu)
{
    for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w) {
            float *y = out + (size_t(h) * W + w) * Co;
            for (int o = 0; o < Co; ++o)
                y[o] = bias[o];
            for (int kh = 0; kh < 3; ++kh) {
                const int hi = h + kh - 1;
                if (hi < 0 || hi >= H)
                    continue;
                for (int kw = 0; kw < 3; ++kw) {
                    const int wi = w + kw - 1;
                    if (wi < 0 || wi >= W)
                        continue;
                    const float x = in[size_t(hi) * W + wi];
                    const float *t = taps + size_t(kh * 3 + kw) * Co;
#pragma GCC ivdep
                    for (int o = 0; o < Co; ++o)
                        y[o] += x * t[o];
                }
            }
            if (relu)
                for (int o = 0; o < Co; ++o)
                    y[o] = std::max(y[o], 0.f);
        }
}

__attribute__((target("avx2,fma"))) void stemAvx2(const float *taps, const float *bias, int Co, const float *in, int H,
                                                   int W, float *out, bool relu)
{
    stemBody(taps, bias, Co, in, H, W, out, relu);
}

void stemBaseline(const float *taps, const float *bias, int Co, const float *in, int H, int W, float *out, bool relu)
{
    stemBody(taps, bias, Co, in, H, W, out, relu);
}

} // namespace

EmbeddingPrecision embeddingPrecisionFromEnvironment()
{
    return qgetenv("BRINTOVALE_DIARIZATION_PRECISION") == "reference" ? EmbeddingPrecision::Reference
                                                                       : EmbeddingPrecision::Fast;
}

void SpeakerEmbeddingNetwork::Conv::multiply(const float *X, int M, int ldx, float *Y, int ldy) const
{
    if (!wq.empty())
        wq.multiply(X, M, ldx, Y, ldy);
    else
        w.multiply(X, M, ldx, Y, ldy);
}

std::unique_ptr<SpeakerEmbeddingNetwork> SpeakerEmbeddingNetwork::fromTensors(const TensorMap &tensors, QString *error,
                                                                            Precision precision)
{
    std::unique_ptr<SpeakerEmbeddingNetwork> net(new SpeakerEmbeddingNetwork);
    // Integer products only where they are the faster form (see QuantizedMatrix).
    const bool fast = precision == Precision::Fast && compute::activeIsa() == compute::Isa::Scalar;
    Reader r{tensors, error};

    // A convolution and the batch norm after it, folded: w' = w * g / sqrt(v + eps),
    // b' = beta + (b - mean) * g / sqrt(v + eps).
    auto conv = [&](const std::string &convName, const std::string &bnName, int in, int out, int kernel, int stride) {
        Conv c;
        c.in = in;
        c.out = out;
        c.kernel = kernel;
        c.stride = stride;
        const NamedTensor *w = r.get(convName + ".weight", {out, in, kernel, kernel});
        if (!w)
            return c;
        std::vector<float> scale(size_t(out), 1.f), bias(size_t(out), 0.f);
        if (r.find(convName + ".bias")) {
            const NamedTensor *b = r.get(convName + ".bias", {out});
            if (!b)
                return c;
            bias = b->values;
        }
        if (r.find(bnName + ".weight")) {
            const NamedTensor *g = r.get(bnName + ".weight", {out}), *beta = r.get(bnName + ".bias", {out});
            const NamedTensor *mean = r.get(bnName + ".running_mean", {out}), *var = r.get(bnName + ".running_var", {out});
            if (!g || !beta || !mean || !var)
                return c;
            for (int o = 0; o < out; ++o) {
                scale[size_t(o)] = g->values[size_t(o)] / std::sqrt(var->values[size_t(o)] + kBatchNormEps);
                bias[size_t(o)] = beta->values[size_t(o)] + (bias[size_t(o)] - mean->values[size_t(o)]) * scale[size_t(o)];
            }
        }
        const int taps = kernel * kernel;
        std::vector<float> packed(size_t(out) * taps * in);
        for (int o = 0; o < out; ++o)
            for (int i = 0; i < in; ++i)
                for (int t = 0; t < taps; ++t)
                    packed[size_t(o) * taps * in + size_t(t) * in + i] =
                        w->values[(size_t(o) * in + i) * taps + t] * scale[size_t(o)];
        const bool winograd = kernel == 3 && stride == 1 && in > 1;
        if (fast && in > 1) {
            if (!winograd)
                c.wq = compute::QuantizedMatrix(packed.data(), out, taps * in, bias);
        } else {
            c.w = compute::PackedMatrix(packed.data(), out, taps * in, bias);
        }
        if (in == 1 && kernel == 3 && stride == 1) {
            c.taps.resize(size_t(taps) * out);
            for (int o = 0; o < out; ++o)
                for (int t = 0; t < taps; ++t)
                    c.taps[size_t(t) * out + o] = packed[size_t(o) * taps + t];
            c.bias = bias;
        }
        if (winograd) {
            // U = G g Gᵀ per (out, in) pair.
            std::vector<std::vector<float>> u(kTile * kTile, std::vector<float>(size_t(out) * in));
            for (int o = 0; o < out; ++o)
                for (int i = 0; i < in; ++i) {
                    double g[3][3], t[kTile][3];
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b)
                            g[a][b] = double(w->values[(size_t(o) * in + i) * 9 + size_t(a * 3 + b)]) * scale[size_t(o)];
                    for (int a = 0; a < kTile; ++a)
                        for (int b = 0; b < 3; ++b)
                            t[a][b] = kG[a][0] * g[0][b] + kG[a][1] * g[1][b] + kG[a][2] * g[2][b];
                    for (int a = 0; a < kTile; ++a)
                        for (int b = 0; b < kTile; ++b)
                            u[size_t(a * kTile + b)][size_t(o) * in + size_t(i)] =
                                float(t[a][0] * kG[b][0] + t[a][1] * kG[b][1] + t[a][2] * kG[b][2]);
                }
            for (int k = 0; k < kTile * kTile; ++k)
                if (fast)
                    c.winogradQ.emplace_back(u[size_t(k)].data(), out, in);
                else
                    c.winograd.emplace_back(u[size_t(k)].data(), out, in);
            c.bias = bias;
        }
        return c;
    };

    net->m_stem = conv("resnet.conv1", "resnet.bn1", 1, 32, 3, 1);
    const int blocks[4] = {3, 4, 6, 3};
    int in = 32;
    for (int layer = 0; layer < 4; ++layer) {
        const int planes = 32 << layer;
        for (int i = 0; i < blocks[layer]; ++i) {
            const int stride = (i == 0 && layer > 0) ? 2 : 1;
            const std::string p = "resnet.layer" + std::to_string(layer + 1) + "." + std::to_string(i) + ".";
            Block b;
            b.conv1 = conv(p + "conv1", p + "bn1", in, planes, 3, stride);
            b.conv2 = conv(p + "conv2", p + "bn2", planes, planes, 3, 1);
            b.hasShortcut = stride != 1 || in != planes;
            if (b.hasShortcut)
                b.shortcut = conv(p + "shortcut.0", p + "shortcut.1", in, planes, 1, stride);
            net->m_blocks.push_back(std::move(b));
            in = planes;
        }
    }
    net->m_featureSize = 256 * (KaldiFbank::kBins / 8);
    if (const NamedTensor *w = r.get("resnet.seg_1.weight", {kDimension, 2 * net->m_featureSize})) {
        const NamedTensor *b = r.get("resnet.seg_1.bias", {kDimension});
        if (b)
            net->m_projection = compute::PackedMatrix(w->values.data(), kDimension, 2 * net->m_featureSize, b->values);
    }
    if (!r.ok)
        return nullptr;
    return net;
}

void SpeakerEmbeddingNetwork::convolve(const Conv &c, const float *in, int H, int W, float *out, int *HoOut, int *WoOut,
                                       bool relu, const float *residual, float *scratch) const
{
    if (!c.taps.empty() && !residual) {
        if (compute::activeIsa() != compute::Isa::Scalar)
            stemAvx2(c.taps.data(), c.bias.data(), c.out, in, H, W, out, relu);
        else
            stemBaseline(c.taps.data(), c.bias.data(), c.out, in, H, W, out, relu);
        *HoOut = H;
        *WoOut = W;
        return;
    }
    if (!c.winograd.empty() || !c.winogradQ.empty()) {
        convolveWinograd(c, in, H, W, out, relu, residual, scratch);
        *HoOut = H;
        *WoOut = W;
        return;
    }
    const int s = c.stride;
    const int Ho = (H - 1) / s + 1;
    const int Wo = (W - 1) / s + 1;
    const int C = c.in, Co = c.out;
    if (c.kernel == 1) {
        // A 1x1 convolution reads every s-th position of a row as it lies.
        for (int ho = 0; ho < Ho; ++ho)
            c.multiply(in + size_t(ho) * s * W * C, Wo, s * C, out + size_t(ho) * Wo * Co, Co);
    } else {
        const int K = 9 * C;
        float *const patch = scratch;
        for (int ho = 0; ho < Ho; ++ho)
            for (int w0 = 0; w0 < Wo; w0 += kPositionsPerBlock) {
                const int nb = std::min(kPositionsPerBlock, Wo - w0);
                for (int j = 0; j < nb; ++j) {
                    float *row = patch + size_t(j) * K;
                    const int wo = w0 + j;
                    for (int kh = 0; kh < 3; ++kh) {
                        const int hi = ho * s + kh - 1;
                        for (int kw = 0; kw < 3; ++kw) {
                            const int wi = wo * s + kw - 1;
                            float *dst = row + size_t(kh * 3 + kw) * C;
                            if (hi < 0 || hi >= H || wi < 0 || wi >= W)
                                std::memset(dst, 0, sizeof(float) * size_t(C));
                            else
                                std::memcpy(dst, in + (size_t(hi) * W + wi) * C, sizeof(float) * size_t(C));
                        }
                    }
                }
                c.multiply(patch, nb, K, out + (size_t(ho) * Wo + w0) * Co, Co);
            }
    }
    const size_t n = size_t(Ho) * Wo * Co;
    if (residual)
        for (size_t i = 0; i < n; ++i)
            out[i] += residual[i];
    if (relu)
        for (size_t i = 0; i < n; ++i)
            out[i] = std::max(out[i], 0.f);
    *HoOut = Ho;
    *WoOut = Wo;
}

namespace {

// The Winograd convolution's body, inlined into a copy built for AVX2 and FMA
// (its transforms' loops over channels vectorised for 256-bit registers) and
// one for the baseline, picked by the instruction set in force.
// Tiles per pass. At 32 channels a pass of 12 tiles keeps its transformed
// inputs and products (110 KiB) in the core's second-level cache between the
// transform that writes them and the product that reads them: a fifth less
// time for the first stage than 96 tiles, whose 880 KiB went out to the
// shared cache. Up to 128 channels the block holds about 12 KiB of inputs per
// product (smaller ones measured no faster there); at 256 the 36 transformed
// kernels (9 MiB) are what a pass re-reads, so the last layer takes all of its
// 96 tiles at once.
int winogradBlock(int C)
{
    if (C <= 32)
        return 12;
    return C >= 256 ? 96 : 12 * std::max(1, 3072 / (12 * C));
}

// The floats a Winograd convolution works in: the transformed inputs and the
// products of a pass, one tile's intermediate lines and a line of zeros.
size_t winogradScratch(int C, int Co)
{
    const size_t block = size_t(winogradBlock(C)), T2 = size_t(kTile) * kTile, widest = size_t(std::max(C, Co));
    return T2 * block * (size_t(C) + size_t(Co)) + T2 * widest + widest;
}

template <class Matrix>
__attribute__((always_inline)) inline void winogradBody(const std::vector<Matrix> &u,
                                                        const std::vector<float> &bias, int C, int Co, const float *in,
                                                        int H, int W, float *out, bool relu, const float *residual,
                                                        float *scratch)
{
    // Per tile: V = Bᵀ d B per channel, 36 products V·U, then Y = Aᵀ M A. Every
    // transform combines whole channel vectors, which lie contiguous.
    constexpr int T2 = kTile * kTile;
    const int tilesH = (H + kOut - 1) / kOut, tilesW = (W + kOut - 1) / kOut, tiles = tilesH * tilesW;
    const int block = winogradBlock(C);
    // Every value of v, m and d is written before it is read: left as the last
    // pass left them (zeroing them took more time than the transforms on the
    // first layers). Only the line of zeros standing for the padding is cleared.
    float *const v = scratch, *const m = v + size_t(T2) * block * C, *const d = m + size_t(T2) * block * Co;
    float *const zero = d + size_t(T2) * std::max(C, Co);
    std::fill_n(zero, std::max(C, Co), 0.f);
    for (int t0 = 0; t0 < tiles; t0 += block) {
        const int nt = std::min(block, tiles - t0);
        for (int t = 0; t < nt; ++t) {
            const int th = (t0 + t) / tilesW, tw = (t0 + t) % tilesW;
            const float *x[kTile][kTile];
            for (int a = 0; a < kTile; ++a)
                for (int b = 0; b < kTile; ++b) {
                    const int hi = kOut * th + a - 1, wi = kOut * tw + b - 1;
                    x[a][b] = (hi < 0 || hi >= H || wi < 0 || wi >= W) ? zero : in + (size_t(hi) * W + wi) * C;
                }
            // Bᵀ d down each column, then B along each row into the products' inputs.
            for (int b = 0; b < kTile; ++b) {
                const float *col[kTile];
                float *dst[kTile];
                for (int r = 0; r < kTile; ++r) {
                    col[r] = x[r][b];
                    dst[r] = d + size_t(r * kTile + b) * C;
                }
                inputLine(col, dst, C);
            }
            for (int a = 0; a < kTile; ++a) {
                const float *row[kTile];
                float *dst[kTile];
                for (int q = 0; q < kTile; ++q) {
                    row[q] = d + size_t(a * kTile + q) * C;
                    dst[q] = v + (size_t(a * kTile + q) * block + t) * C;
                }
                inputLine(row, dst, C);
            }
        }
        for (int k = 0; k < T2; ++k)
            u[size_t(k)].multiply(v + size_t(k) * block * C, nt, C, m + size_t(k) * block * Co, Co);
        for (int t = 0; t < nt; ++t) {
            const int th = (t0 + t) / tilesW, tw = (t0 + t) % tilesW;
            // Aᵀ M down each column, then A along each row.
            for (int b = 0; b < kTile; ++b) {
                const float *col[kTile];
                float *dst[kOut];
                for (int r = 0; r < kTile; ++r)
                    col[r] = m + (size_t(r * kTile + b) * block + t) * Co;
                for (int a = 0; a < kOut; ++a)
                    dst[a] = d + size_t(a * kTile + b) * Co;
                outputLine(col, dst, Co);
            }
            float r[kOut][kMaxChannels];
            for (int a = 0; a < kOut; ++a) {
                const int ho = kOut * th + a;
                if (ho >= H)
                    break;
                const float *row[kTile];
                for (int q = 0; q < kTile; ++q)
                    row[q] = d + size_t(a * kTile + q) * Co;
                float *dst[kOut] = {r[0], r[1], r[2], r[3]};
                outputLine(row, dst, Co);
                for (int b = 0; b < kOut; ++b) {
                    const int wo = kOut * tw + b;
                    if (wo >= W)
                        break;
                    float *y = out + (size_t(ho) * W + wo) * Co;
                    const float *res = residual ? residual + (size_t(ho) * W + wo) * Co : nullptr;
#pragma GCC ivdep
                    for (int o = 0; o < Co; ++o) {
                        float value = r[b][o] + bias[size_t(o)];
                        if (res)
                            value += res[o];
                        y[o] = relu ? std::max(value, 0.f) : value;
                    }
                }
            }
        }
    }
}

template <class Matrix>
__attribute__((target("avx2,fma"))) void winogradAvx2(const std::vector<Matrix> &u, const std::vector<float> &bias,
                                                      int C, int Co, const float *in, int H, int W, float *out, bool relu,
                                                      const float *residual, float *scratch)
{
    winogradBody(u, bias, C, Co, in, H, W, out, relu, residual, scratch);
}

template <class Matrix>
void winogradBaseline(const std::vector<Matrix> &u, const std::vector<float> &bias, int C, int Co,
                      const float *in, int H, int W, float *out, bool relu, const float *residual, float *scratch)
{
    winogradBody(u, bias, C, Co, in, H, W, out, relu, residual, scratch);
}

} // namespace

void SpeakerEmbeddingNetwork::convolveWinograd(const Conv &c, const float *in, int H, int W, float *out, bool relu,
                                               const float *residual, float *scratch) const
{
    const bool vector = compute::activeIsa() != compute::Isa::Scalar;
    if (!c.winogradQ.empty()) {
        if (vector)
            winogradAvx2(c.winogradQ, c.bias, c.in, c.out, in, H, W, out, relu, residual, scratch);
        else
            winogradBaseline(c.winogradQ, c.bias, c.in, c.out, in, H, W, out, relu, residual, scratch);
    } else if (vector) {
        winogradAvx2(c.winograd, c.bias, c.in, c.out, in, H, W, out, relu, residual, scratch);
    } else {
        winogradBaseline(c.winograd, c.bias, c.in, c.out, in, H, W, out, relu, residual, scratch);
    }
}

size_t SpeakerEmbeddingNetwork::Conv::scratchFloats() const
{
    if (!winograd.empty() || !winogradQ.empty())
        return winogradScratch(in, out);
    if (kernel == 3 && taps.empty())
        return size_t(kPositionsPerBlock) * 9 * size_t(in);
    return 0;
}

SpeakerEmbeddingNetwork::Frames SpeakerEmbeddingNetwork::frames(const float *samples, int count) const
{
    Workspace own;
    return run(samples, count, own);
}

const SpeakerEmbeddingNetwork::Frames &SpeakerEmbeddingNetwork::run(const float *samples, int count, Workspace &ws,
                                                                    std::vector<double> *layerSeconds) const
{
    Frames &result = ws.output;
    const int T = KaldiFbank::framesFor(count);
    if (T <= 0) {
        result.frames = 0;
        result.values.clear();
        return result;
    }
    if (ws.fbank.size() < size_t(T) * KaldiFbank::kBins)
        ws.fbank.resize(size_t(T) * KaldiFbank::kBins);
    const float *const fbank = ws.fbank.data();
    m_fbank.compute(samples, count, ws.fbank.data());
    // The image is frequency x time with one channel.
    int H = KaldiFbank::kBins, W = T;
    // Each layer writes the whole of its output before the next reads it. The
    // first stage's images are the largest; the shortcuts' image need only hold
    // the largest shortcut's output. A convolution's working arrays go in an
    // image it leaves free (a block's conv1 leaves y, its conv2 whichever of
    // x and sc it does not add), so those images hold the largest of them too:
    // the last stage's Winograd arrays outgrow the shortcuts' image.
    size_t shortcut = 0, scratch = 0;
    for (int b = 0, h = H, w = W; b < int(m_blocks.size()); ++b) {
        const Block &block = m_blocks[size_t(b)];
        h = (h - 1) / block.conv1.stride + 1;
        w = (w - 1) / block.conv1.stride + 1;
        if (block.hasShortcut)
            shortcut = std::max(shortcut, size_t(h) * w * block.conv1.out);
        scratch = std::max({scratch, block.conv1.scratchFloats(), block.conv2.scratchFloats()});
    }
    const size_t largest = std::max(size_t(H) * W * 32, scratch);
    shortcut = std::max(shortcut, scratch);
    float *x = ws.images.get<float>(3 * largest + shortcut), *mid = x + largest, *y = mid + largest, *sc = y + largest;
    for (int t = 0; t < T; ++t)
        for (int f = 0; f < H; ++f)
            mid[size_t(f) * W + t] = fbank[size_t(t) * H + f];
    size_t layer = 0;
    auto timed = [&](const Conv &c, const float *in, int h, int w, float *out, int *ho, int *wo, bool relu,
                     const float *residual, float *scratch) {
        if (!layerSeconds) {
            convolve(c, in, h, w, out, ho, wo, relu, residual, scratch);
            return;
        }
        const double t0 = threadCpuSeconds();
        convolve(c, in, h, w, out, ho, wo, relu, residual, scratch);
        if (layerSeconds->size() <= layer)
            layerSeconds->resize(layer + 1);
        (*layerSeconds)[layer++] += threadCpuSeconds() - t0;
    };
    int Ho, Wo;
    timed(m_stem, mid, H, W, x, &Ho, &Wo, true, nullptr, y);
    for (const Block &b : m_blocks) {
        int H1, W1, H2, W2;
        timed(b.conv1, x, H, W, mid, &H1, &W1, true, nullptr, y);
        const float *residual = x;
        if (b.hasShortcut) {
            int Hs, Ws;
            timed(b.shortcut, x, H, W, sc, &Hs, &Ws, false, nullptr, y);
            residual = sc;
        }
        timed(b.conv2, mid, H1, W1, y, &H2, &W2, true, residual, residual == sc ? x : sc);
        std::swap(x, y);
        H = H2;
        W = W2;
    }
    // [h][w][c] -> [w][c * H + h], the order the pooling's statistics are laid out in.
    const int C = 256;
    result.frames = W;
    result.values.resize(size_t(W) * C * H);
    for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
            for (int c = 0; c < C; ++c)
                result.values[size_t(w) * C * H + size_t(c) * H + h] = x[(size_t(h) * W + w) * C + c];
    return result;
}

void SpeakerEmbeddingNetwork::statistics(const Frames &frames, const float *masks, int maskCount, int maskFrames,
                                         float *stats) const
{
    const int F = m_featureSize, T = frames.frames;
    std::vector<float> weights(static_cast<size_t>(T));
    std::vector<double> sum(static_cast<size_t>(F)), sq(static_cast<size_t>(F));
    // Nearest-neighbour resampling in single precision, as the reference computes its index.
    const float scale = float(maskFrames) / float(T);
    for (int m = 0; m < maskCount; ++m) {
        const float *mask = masks + size_t(m) * maskFrames;
        double v1 = 0, v2 = 0;
        for (int t = 0; t < T; ++t) {
            const int src = std::min(int(std::floor(float(t) * scale)), maskFrames - 1);
            weights[size_t(t)] = mask[src];
            v1 += mask[src];
            v2 += double(mask[src]) * mask[src];
        }
        v1 += 1e-8;
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int t = 0; t < T; ++t) {
            const float w = weights[size_t(t)];
            if (w == 0.f)
                continue;
            const float *x = frames.values.data() + size_t(t) * F;
            for (int f = 0; f < F; ++f)
                sum[size_t(f)] += double(w) * x[f];
        }
        float *out = stats + size_t(m) * 2 * F;
        for (int f = 0; f < F; ++f)
            out[f] = float(sum[size_t(f)] / v1);
        std::fill(sq.begin(), sq.end(), 0.0);
        for (int t = 0; t < T; ++t) {
            const float w = weights[size_t(t)];
            if (w == 0.f)
                continue;
            const float *x = frames.values.data() + size_t(t) * F;
            for (int f = 0; f < F; ++f) {
                const double d = double(x[f]) - out[f];
                sq[size_t(f)] += double(w) * d * d;
            }
        }
        const double denom = v1 - v2 / v1 + 1e-8;
        for (int f = 0; f < F; ++f)
            out[F + f] = float(std::sqrt(sq[size_t(f)] / denom));
    }
}

void SpeakerEmbeddingNetwork::project(const float *stats, int count, float *out) const
{
    m_projection.multiply(stats, count, 2 * m_featureSize, out, kDimension);
}

void SpeakerEmbeddingNetwork::pool(const Frames &frames, const float *masks, int maskCount, int maskFrames, float *out) const
{
    std::vector<float> stats(size_t(maskCount) * 2 * m_featureSize);
    statistics(frames, masks, maskCount, maskFrames, stats.data());
    project(stats.data(), maskCount, out);
}

void SpeakerEmbeddingNetwork::poolAll(const Frames &frames, float *out) const
{
    const int F = m_featureSize, T = frames.frames;
    std::vector<float> stats(size_t(2) * F);
    for (int f = 0; f < F; ++f) {
        double mean = 0;
        for (int t = 0; t < T; ++t)
            mean += frames.values[size_t(t) * F + f];
        mean /= T;
        double sq = 0;
        for (int t = 0; t < T; ++t) {
            const double d = frames.values[size_t(t) * F + f] - mean;
            sq += d * d;
        }
        stats[size_t(f)] = float(mean);
        stats[size_t(F + f)] = T > 1 ? float(std::sqrt(sq / (T - 1))) : std::nanf("");
    }
    project(stats.data(), 1, out);
}

} // namespace brintovale::pyannote
