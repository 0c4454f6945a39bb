#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"

#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/SafetensorsFile.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace brintovale::qwen3 {

namespace {

float halfToFloat(uint16_t h, bool bf16)
{
    if (bf16) {
        uint32_t u = uint32_t(h) << 16;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    WeightMatrix one;
    one.format = WeightMatrix::Format::F16;
    one.rows = 1;
    one.cols = 1;
    one.data = reinterpret_cast<const uint8_t *>(&h);
    float f = 0;
    kernels::dequantRow(one, 0, &f);
    return f;
}

bool toFloats(const TensorView &t, std::vector<float> *out)
{
    const int64_t n = t.elements();
    out->resize(size_t(n));
    switch (t.type) {
    case TensorType::F32: std::memcpy(out->data(), t.data, size_t(n) * 4); return true;
    case TensorType::BF16:
    case TensorType::F16:
        for (int64_t i = 0; i < n; ++i) {
            uint16_t v;
            std::memcpy(&v, t.data + 2 * i, 2);
            (*out)[size_t(i)] = halfToFloat(v, t.type == TensorType::BF16);
        }
        return true;
    default: return false;
    }
}

QString shapeText(const std::vector<int64_t> &s)
{
    QStringList parts;
    for (auto d : s)
        parts << QString::number(d);
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

int convOut(int len) { return len <= 0 ? 0 : (len - 1) / 2 + 1; }
int convOut3(int len) { return convOut(convOut(convOut(len))); }

// Looks tensors up across the checkpoint's files, with or without the
// "thinker." prefix of the unconverted checkpoints.
class TensorStore {
public:
    explicit TensorStore(const std::vector<std::unique_ptr<SafetensorsFile>> &files) : m_files(files) {}
    const TensorView *find(const std::string &name) const
    {
        for (const auto &f : m_files) {
            if (auto *t = f->find(name))
                return t;
            if (auto *t = f->find("thinker." + name))
                return t;
        }
        return nullptr;
    }
    bool vector(const std::string &name, int n, std::vector<float> *out, QString *error) const
    {
        const TensorView *t = find(name);
        if (!t)
            return fail(error, QStringLiteral("missing tensor %1").arg(QString::fromStdString(name)));
        if (t->shape.size() != 1 || t->shape[0] != n || !toFloats(*t, out))
            return fail(error, QStringLiteral("tensor %1 is %2 %3, expected a float vector of %4")
                                   .arg(QString::fromStdString(name), QLatin1String(tensorTypeName(t->type)),
                                        shapeText(t->shape))
                                   .arg(n));
        return true;
    }
    bool matrix(const std::string &base, int rows, int cols, WeightMatrix *w, QString *error) const
    {
        const std::string wn = base + ".weight";
        const TensorView *t = find(wn);
        if (!t)
            return fail(error, QStringLiteral("missing tensor %1").arg(QString::fromStdString(wn)));
        const QString desc = QStringLiteral("tensor %1 is %2 %3")
                                 .arg(QString::fromStdString(wn), QLatin1String(tensorTypeName(t->type)),
                                      shapeText(t->shape));
        w->rows = rows;
        w->cols = cols;
        w->data = t->data;
        if (const TensorView *s = find(base + ".scales")) {
            const TensorView *b = find(base + ".biases");
            if (!b)
                return fail(error, QStringLiteral("missing tensor %1.biases").arg(QString::fromStdString(base)));
            if (t->type != TensorType::U32 || t->shape.size() != 2 || t->shape[0] != rows)
                return fail(error, desc + QStringLiteral(", expected packed U32 [%1, …]").arg(rows));
            const int64_t packed = t->shape[1];
            if ((packed * 32) % cols != 0)
                return fail(error, desc + QStringLiteral(", which does not pack %1 inputs").arg(cols));
            const int bits = int(packed * 32 / cols);
            if (s->shape.size() != 2 || s->shape[0] != rows || s->shape[1] <= 0 || cols % s->shape[1] != 0
                || b->shape != s->shape)
                return fail(error, QStringLiteral("scales/biases of %1 have the wrong shape %2")
                                       .arg(QString::fromStdString(base), shapeText(s->shape)));
            const int group = int(cols / s->shape[1]);
            if (bits != 4 && bits != 8)
                return fail(error, QStringLiteral("%1 uses %2-bit quantisation; only 4 and 8 bits are supported")
                                       .arg(QString::fromStdString(base))
                                       .arg(bits));
            if (group != 32 && group != 64 && group != 128)
                return fail(error, QStringLiteral("%1 uses quantisation groups of %2")
                                       .arg(QString::fromStdString(base))
                                       .arg(group));
            if (!toFloats(*s, &w->scales) || !toFloats(*b, &w->biases))
                return fail(error, QStringLiteral("scales of %1 are not floating point").arg(QString::fromStdString(base)));
            w->format = WeightMatrix::Format::Affine;
            w->bits = bits;
            w->groupSize = group;
            return true;
        }
        if (t->shape.size() != 2 || t->shape[0] != rows || t->shape[1] != cols)
            return fail(error, desc + QStringLiteral(", expected [%1,%2]").arg(rows).arg(cols));
        switch (t->type) {
        case TensorType::F32: w->format = WeightMatrix::Format::F32; return true;
        case TensorType::F16: w->format = WeightMatrix::Format::F16; return true;
        case TensorType::BF16: w->format = WeightMatrix::Format::BF16; return true;
        default: return fail(error, desc + QStringLiteral(", expected a floating-point type"));
        }
    }
    bool linear(const std::string &base, int rows, int cols, bool withBias, Qwen3AsrModel::Linear *l,
                QString *error) const
    {
        if (!matrix(base, rows, cols, &l->w, error))
            return false;
        if (withBias || find(base + ".bias"))
            return vector(base + ".bias", rows, &l->bias, error);
        l->bias.clear();
        return true;
    }
    // 3×3 conv kernels, stored (out, kH, kW, in) by the converter or (out, in, kH, kW)
    // in the original checkpoints; kept as fp32 [out][kH][kW][in].
    bool conv(const std::string &base, int out, int in, Qwen3AsrModel::Linear *l, std::vector<float> *owned,
              QString *error) const
    {
        const std::string wn = base + ".weight";
        const TensorView *t = find(wn);
        if (!t)
            return fail(error, QStringLiteral("missing tensor %1").arg(QString::fromStdString(wn)));
        std::vector<float> raw;
        const bool mlx = t->shape == std::vector<int64_t>{out, 3, 3, in};
        const bool torch = t->shape == std::vector<int64_t>{out, in, 3, 3};
        if ((!mlx && !torch) || !toFloats(*t, &raw))
            return fail(error, QStringLiteral("tensor %1 is %2 %3, expected a float [%4,3,3,%5] kernel")
                                   .arg(QString::fromStdString(wn), QLatin1String(tensorTypeName(t->type)),
                                        shapeText(t->shape))
                                   .arg(out)
                                   .arg(in));
        owned->resize(raw.size());
        if (mlx && (!torch || in == 1)) {
            *owned = std::move(raw);
        } else {
            for (int o = 0; o < out; ++o)
                for (int c = 0; c < in; ++c)
                    for (int k = 0; k < 9; ++k)
                        (*owned)[(size_t(o) * 9 + k) * in + c] = raw[(size_t(o) * in + c) * 9 + k];
        }
        l->w.format = WeightMatrix::Format::F32;
        l->w.rows = out;
        l->w.cols = 9 * in;
        l->w.data = reinterpret_cast<const uint8_t *>(owned->data());
        return vector(base + ".bias", out, &l->bias, error);
    }

private:
    static bool fail(QString *error, const QString &why)
    {
        if (error)
            *error = why;
        return false;
    }
    const std::vector<std::unique_ptr<SafetensorsFile>> &m_files;
};

std::vector<float> &scratch(int slot, size_t n)
{
    thread_local std::vector<float> bufs[2];
    if (bufs[slot].size() < n)
        bufs[slot].resize(n);
    return bufs[slot];
}

} // namespace

Qwen3AsrModel::~Qwen3AsrModel() = default;

int Qwen3AsrModel::audioTokenCount(int frames, int nWindow)
{
    if (frames <= 0)
        return 0;
    const int chunk = 2 * nWindow;
    return convOut3(chunk) * (frames / chunk) + convOut3(frames % chunk);
}

int Qwen3AsrModel::audioTokenCount(int frames) const { return audioTokenCount(frames, m_config.audio.nWindow); }

std::unique_ptr<Qwen3AsrModel> Qwen3AsrModel::load(const QString &dirPath, QString *error, const LoadProgress &progress)
{
    std::unique_ptr<Qwen3AsrModel> m(new Qwen3AsrModel);
    const QDir dir(dirPath);
    if (!Qwen3AsrConfig::load(dir.filePath(QStringLiteral("config.json")), &m->m_config, error))
        return nullptr;
    QStringList shards;
    const QString index = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    if (QFile::exists(index) && !QFile::exists(dir.filePath(QStringLiteral("model.safetensors")))) {
        QFile f(index);
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("%1: cannot read").arg(index);
            return nullptr;
        }
        const QJsonObject map = QJsonDocument::fromJson(f.readAll()).object().value(QLatin1String("weight_map")).toObject();
        std::set<QString> names;
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QString name = it.value().toString();
            // Shard names come from the file; keep them inside the model folder.
            if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
                || name.startsWith(QLatin1Char('.'))) {
                if (error)
                    *error = QStringLiteral("%1: bad shard name \"%2\"").arg(index, name);
                return nullptr;
            }
            names.insert(name);
        }
        for (const auto &n : names)
            shards << dir.filePath(n);
    } else {
        shards << dir.filePath(QStringLiteral("model.safetensors"));
    }
    for (const auto &path : shards) {
        auto f = std::make_unique<SafetensorsFile>();
        if (!f->open(path, error))
            return nullptr;
        m->m_files.push_back(std::move(f));
    }
    if (!m->build(error, progress))
        return nullptr;
    return m;
}

bool Qwen3AsrModel::build(QString *error, const LoadProgress &progress)
{
    const TensorStore st(m_files);
    if (progress)
        progress(0.2, QStringLiteral("Loading audio encoder weights..."));
    const auto &a = m_config.audio;
    const auto &t = m_config.text;
    const int C = a.convChannels, D = a.dModel;
    m_ownedWeights.resize(3);
    if (!st.conv("audio_tower.conv2d1", C, 1, &m_conv1, &m_ownedWeights[0], error)
        || !st.conv("audio_tower.conv2d2", C, C, &m_conv2, &m_ownedWeights[1], error)
        || !st.conv("audio_tower.conv2d3", C, C, &m_conv3, &m_ownedWeights[2], error)
        || !st.linear("audio_tower.conv_out", D, C * (a.melBins / 8), false, &m_convOut, error))
        return false;
    m_encLayers.resize(size_t(a.layers));
    for (int i = 0; i < a.layers; ++i) {
        const std::string p = "audio_tower.layers." + std::to_string(i) + ".";
        auto &L = m_encLayers[size_t(i)];
        if (!st.vector(p + "self_attn_layer_norm.weight", D, &L.ln1g, error)
            || !st.vector(p + "self_attn_layer_norm.bias", D, &L.ln1b, error)
            || !st.vector(p + "final_layer_norm.weight", D, &L.ln2g, error)
            || !st.vector(p + "final_layer_norm.bias", D, &L.ln2b, error)
            || !st.linear(p + "self_attn.q_proj", D, D, false, &L.q, error)
            || !st.linear(p + "self_attn.k_proj", D, D, false, &L.k, error)
            || !st.linear(p + "self_attn.v_proj", D, D, false, &L.v, error)
            || !st.linear(p + "self_attn.out_proj", D, D, false, &L.o, error)
            || !st.linear(p + "fc1", a.ffnDim, D, false, &L.fc1, error)
            || !st.linear(p + "fc2", D, a.ffnDim, false, &L.fc2, error))
            return false;
    }
    if (!st.vector("audio_tower.ln_post.weight", D, &m_lnPostG, error)
        || !st.vector("audio_tower.ln_post.bias", D, &m_lnPostB, error)
        || !st.linear("audio_tower.proj1", D, D, false, &m_proj1, error)
        || !st.linear("audio_tower.proj2", a.outputDim, D, false, &m_proj2, error))
        return false;

    if (progress)
        progress(0.5, QStringLiteral("Loading text decoder weights..."));
    const int H = t.hidden;
    if (!st.matrix("model.embed_tokens", t.vocabSize, H, &m_embed, error))
        return false;
    m_decLayers.resize(size_t(t.layers));
    for (int i = 0; i < t.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        auto &L = m_decLayers[size_t(i)];
        if (!st.vector(p + "input_layernorm.weight", H, &L.inNorm, error)
            || !st.vector(p + "post_attention_layernorm.weight", H, &L.postNorm, error)
            || !st.vector(p + "self_attn.q_norm.weight", t.headDim, &L.qNorm, error)
            || !st.vector(p + "self_attn.k_norm.weight", t.headDim, &L.kNorm, error)
            || !st.linear(p + "self_attn.q_proj", t.heads * t.headDim, H, false, &L.q, error)
            || !st.linear(p + "self_attn.k_proj", t.kvHeads * t.headDim, H, false, &L.k, error)
            || !st.linear(p + "self_attn.v_proj", t.kvHeads * t.headDim, H, false, &L.v, error)
            || !st.linear(p + "self_attn.o_proj", H, t.heads * t.headDim, false, &L.o, error)
            || !st.linear(p + "mlp.gate_proj", t.intermediate, H, false, &L.gate, error)
            || !st.linear(p + "mlp.up_proj", t.intermediate, H, false, &L.up, error)
            || !st.linear(p + "mlp.down_proj", H, t.intermediate, false, &L.down, error))
            return false;
    }
    if (!st.vector("model.norm.weight", H, &m_finalNorm, error))
        return false;
    if (const TensorView *lm = st.find("lm_head.weight")) {
        const int rows = int(lm->shape.empty() ? 0 : lm->shape[0]);
        const int expected = m_config.forcedAligner && m_config.classifyNum > 0 ? m_config.classifyNum : t.vocabSize;
        if (rows != expected && !(m_config.forcedAligner && rows > 0 && rows <= t.vocabSize)) {
            if (error)
                *error = QStringLiteral("lm_head.weight has %1 rows, expected %2").arg(rows).arg(expected);
            return false;
        }
        if (!st.matrix("lm_head", rows, H, &m_lmHead, error))
            return false;
        m_head = &m_lmHead;
    } else {
        if (m_config.forcedAligner) {
            if (error)
                *error = QStringLiteral("the aligner checkpoint has no lm_head.weight");
            return false;
        }
        m_head = &m_embed;
    }

    // Sinusoidal positions of the encoder: first half sin, second half cos.
    const int half = D / 2;
    const double step = std::log(10000.0) / std::max(1, half - 1);
    m_positions.assign(size_t(a.maxSourcePositions) * D, 0.f);
    for (int p = 0; p < a.maxSourcePositions; ++p)
        for (int i = 0; i < half; ++i) {
            const double v = p * std::exp(-step * i);
            m_positions[size_t(p) * D + i] = float(std::sin(v));
            m_positions[size_t(p) * D + half + i] = float(std::cos(v));
        }
    m_ropeInvFreq.resize(size_t(t.headDim / 2));
    for (int i = 0; i < t.headDim / 2; ++i)
        m_ropeInvFreq[size_t(i)] = float(std::pow(t.ropeTheta, -2.0 * i / t.headDim));
    return true;
}

void Qwen3AsrModel::convLayer(ThreadPool &pool, const float *in, int H, int W, int C, const Linear &conv, float *out,
                              int *HoOut, int *WoOut) const
{
    // 3×3, stride 2, padding 1 over channels-last [H][W][C], as im2col + GEMM.
    const int Ho = convOut(H), Wo = convOut(W);
    const int K = 9 * C;
    auto &cols = scratch(0, size_t(Ho) * Wo * K);
    pool.parallelRanges(Ho, 1, [&](int64_t h0, int64_t h1) {
        for (int64_t ho = h0; ho < h1; ++ho)
            for (int wo = 0; wo < Wo; ++wo) {
                float *dst = cols.data() + (size_t(ho) * Wo + wo) * K;
                for (int kh = 0; kh < 3; ++kh)
                    for (int kw = 0; kw < 3; ++kw) {
                        const int hi = int(ho) * 2 - 1 + kh, wi = wo * 2 - 1 + kw;
                        float *d = dst + (kh * 3 + kw) * C;
                        if (hi < 0 || hi >= H || wi < 0 || wi >= W)
                            std::memset(d, 0, size_t(C) * 4);
                        else
                            std::memcpy(d, in + (size_t(hi) * W + wi) * C, size_t(C) * 4);
                    }
            }
    });
    const int rows = Ho * Wo, N = conv.w.rows;
    ops::linear(pool, conv.w, cols.data(), rows, out, nullptr);
    pool.parallelRanges(rows, 64, [&](int64_t r0, int64_t r1) {
        ops::addBiasGelu(out + size_t(r0) * N, int(r1 - r0), N, conv.bias.data());
    });
    *HoOut = Ho;
    *WoOut = Wo;
}

std::vector<float> Qwen3AsrModel::encodeAudio(ThreadPool &pool, const float *mel, int frames) const
{
    const auto &a = m_config.audio;
    const int D = a.dModel, C = a.convChannels, F = a.melBins;
    const int chunk = 2 * a.nWindow;
    const int N = audioTokenCount(frames);
    std::vector<float> x(size_t(N) * D);
    if (N == 0)
        return {};
    // Every chunk is padded to the longest one, as the batch of the reference is.
    const int padLen = frames >= chunk ? chunk : frames;
    const int chunks = (frames + chunk - 1) / chunk;
    std::vector<float> in(size_t(F) * padLen), b1, b2, b3, flat;
    int row = 0;
    for (int c = 0; c < chunks; ++c) {
        const int start = c * chunk, len = std::min(chunk, frames - start);
        std::fill(in.begin(), in.end(), 0.f);
        for (int f = 0; f < F; ++f)
            std::memcpy(in.data() + size_t(f) * padLen, mel + size_t(f) * frames + start, size_t(len) * 4);
        int H1, W1, H2, W2, H3, W3;
        b1.resize(size_t(convOut(F)) * convOut(padLen) * C);
        convLayer(pool, in.data(), F, padLen, 1, m_conv1, b1.data(), &H1, &W1);
        b2.resize(size_t(convOut(H1)) * convOut(W1) * C);
        convLayer(pool, b1.data(), H1, W1, C, m_conv2, b2.data(), &H2, &W2);
        b3.resize(size_t(convOut(H2)) * convOut(W2) * C);
        convLayer(pool, b2.data(), H2, W2, C, m_conv3, b3.data(), &H3, &W3);
        const int valid = std::min(W3, convOut3(len));
        // Per time step, channel-major: index = channel * H3 + frequency.
        flat.resize(size_t(valid) * C * H3);
        for (int tt = 0; tt < valid; ++tt)
            for (int ch = 0; ch < C; ++ch)
                for (int f = 0; f < H3; ++f)
                    flat[size_t(tt) * C * H3 + size_t(ch) * H3 + f] = b3[(size_t(f) * W3 + tt) * C + ch];
        float *dst = x.data() + size_t(row) * D;
        ops::linear(pool, m_convOut.w, flat.data(), valid, dst, m_convOut.biasOrNull());
        for (int tt = 0; tt < valid; ++tt)
            for (int i = 0; i < D; ++i)
                dst[size_t(tt) * D + i] += m_positions[size_t(tt) * D + i];
        row += valid;
    }

    // Bidirectional attention inside windows of whole chunks.
    const int window = std::max(1, convOut3(padLen) * std::max(1, a.nWindowInfer / chunk));
    const int heads = a.heads, hd = D / heads;
    const float scale = 1.0f / std::sqrt(float(hd));
    std::vector<float> h(x.size()), q(x.size()), k(x.size()), v(x.size()), att(x.size()), ffn(size_t(N) * a.ffnDim);
    const int windows = (N + window - 1) / window;
    for (const auto &L : m_encLayers) {
        std::memcpy(h.data(), x.data(), x.size() * 4);
        pool.parallelRanges(N, 8, [&](int64_t r0, int64_t r1) {
            ops::layerNorm(h.data() + r0 * D, int(r1 - r0), D, L.ln1g.data(), L.ln1b.data(), 1e-5f);
        });
        ops::linear(pool, L.q.w, h.data(), N, q.data(), L.q.biasOrNull());
        ops::linear(pool, L.k.w, h.data(), N, k.data(), L.k.biasOrNull());
        ops::linear(pool, L.v.w, h.data(), N, v.data(), L.v.biasOrNull());
        pool.parallelFor(int64_t(windows) * heads, [&](int64_t task) {
            const int w = int(task / heads), hh = int(task % heads);
            const int w0 = w * window, w1 = std::min(N, w0 + window);
            auto &sc = scratch(1, size_t(w1 - w0));
            for (int i = w0; i < w1; ++i) {
                const float *qi = q.data() + size_t(i) * D + hh * hd;
                for (int j = w0; j < w1; ++j)
                    sc[size_t(j - w0)] = kernels::dot(qi, k.data() + size_t(j) * D + hh * hd, hd) * scale;
                ops::softmax(sc.data(), w1 - w0);
                float *o = att.data() + size_t(i) * D + hh * hd;
                std::fill(o, o + hd, 0.f);
                for (int j = w0; j < w1; ++j)
                    kernels::axpy(sc[size_t(j - w0)], v.data() + size_t(j) * D + hh * hd, o, hd);
            }
        });
        ops::linear(pool, L.o.w, att.data(), N, h.data(), L.o.biasOrNull());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
        std::memcpy(h.data(), x.data(), x.size() * 4);
        pool.parallelRanges(N, 8, [&](int64_t r0, int64_t r1) {
            ops::layerNorm(h.data() + r0 * D, int(r1 - r0), D, L.ln2g.data(), L.ln2b.data(), 1e-5f);
        });
        ops::linear(pool, L.fc1.w, h.data(), N, ffn.data(), nullptr);
        pool.parallelRanges(N, 4, [&](int64_t r0, int64_t r1) {
            ops::addBiasGelu(ffn.data() + r0 * a.ffnDim, int(r1 - r0), a.ffnDim, L.fc1.biasOrNull());
        });
        ops::linear(pool, L.fc2.w, ffn.data(), N, h.data(), L.fc2.biasOrNull());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
    }
    pool.parallelRanges(N, 8, [&](int64_t r0, int64_t r1) {
        ops::layerNorm(x.data() + r0 * D, int(r1 - r0), D, m_lnPostG.data(), m_lnPostB.data(), 1e-5f);
    });
    ops::linear(pool, m_proj1.w, x.data(), N, h.data(), nullptr);
    pool.parallelRanges(N, 8, [&](int64_t r0, int64_t r1) {
        ops::addBiasGelu(h.data() + r0 * D, int(r1 - r0), D, m_proj1.biasOrNull());
    });
    std::vector<float> out(size_t(N) * a.outputDim);
    ops::linear(pool, m_proj2.w, h.data(), N, out.data(), m_proj2.biasOrNull());
    return out;
}

void Qwen3AsrModel::embedToken(int token, float *out) const
{
    token = std::clamp(token, 0, m_embed.rows - 1);
    kernels::dequantRow(m_embed, token, out);
}

Qwen3AsrModel::KvCache Qwen3AsrModel::newCache(int capacity) const
{
    const auto &t = m_config.text;
    KvCache c;
    c.capacity = capacity;
    c.k.resize(size_t(t.layers));
    c.v.resize(size_t(t.layers));
    for (int l = 0; l < t.layers; ++l) {
        c.k[size_t(l)].assign(size_t(t.kvHeads) * capacity * t.headDim, 0.f);
        c.v[size_t(l)].assign(size_t(t.kvHeads) * capacity * t.headDim, 0.f);
    }
    return c;
}

void Qwen3AsrModel::decode(ThreadPool &pool, KvCache &cache, const float *input, int T, float *out) const
{
    const auto &t = m_config.text;
    const int H = t.hidden, hd = t.headDim, nh = t.heads, nkv = t.kvHeads;
    const int qDim = nh * hd, kvDim = nkv * hd;
    const int cap = cache.capacity, past = cache.length;
    if (T <= 0)
        return;
    if (past + T > cap) {
        // Grow the cache, keeping what is there.
        const int newCap = std::max(past + T, cap * 2);
        for (int l = 0; l < t.layers; ++l)
            for (auto *store : {&cache.k[size_t(l)], &cache.v[size_t(l)]}) {
                std::vector<float> grown(size_t(nkv) * newCap * hd, 0.f);
                for (int kv = 0; kv < nkv; ++kv)
                    std::memcpy(grown.data() + size_t(kv) * newCap * hd, store->data() + size_t(kv) * cap * hd,
                                size_t(past) * hd * 4);
                *store = std::move(grown);
            }
        cache.capacity = newCap;
    }
    const int capacity = cache.capacity;
    const float eps = float(t.rmsEps);
    const float scale = 1.0f / std::sqrt(float(hd));
    const int halfDim = hd / 2;
    std::vector<float> x(input, input + size_t(T) * H), h(size_t(T) * H), q(size_t(T) * qDim), k(size_t(T) * kvDim),
        v(size_t(T) * kvDim), att(size_t(T) * qDim), g(size_t(T) * t.intermediate), u(size_t(T) * t.intermediate);
    // cos/sin per new position
    std::vector<float> cs(size_t(T) * halfDim), sn(size_t(T) * halfDim);
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < halfDim; ++j) {
            const double ang = double(past + i) * m_ropeInvFreq[size_t(j)];
            cs[size_t(i) * halfDim + j] = float(std::cos(ang));
            sn[size_t(i) * halfDim + j] = float(std::sin(ang));
        }
    auto rope = [&](float *vec, int i) {
        const float *c = cs.data() + size_t(i) * halfDim, *s = sn.data() + size_t(i) * halfDim;
        for (int j = 0; j < halfDim; ++j) {
            const float a = vec[j], b = vec[j + halfDim];
            vec[j] = a * c[j] - b * s[j];
            vec[j + halfDim] = b * c[j] + a * s[j];
        }
    };
    for (int l = 0; l < t.layers; ++l) {
        const auto &L = m_decLayers[size_t(l)];
        ops::rmsNorm(x.data(), h.data(), T, H, L.inNorm.data(), eps);
        if (T == 1) {
            ops::linearRow(pool, h.data(), {{&L.q.w, q.data(), L.q.biasOrNull()}, {&L.k.w, k.data(), L.k.biasOrNull()},
                                            {&L.v.w, v.data(), L.v.biasOrNull()}});
        } else {
            ops::linear(pool, L.q.w, h.data(), T, q.data(), L.q.biasOrNull());
            ops::linear(pool, L.k.w, h.data(), T, k.data(), L.k.biasOrNull());
            ops::linear(pool, L.v.w, h.data(), T, v.data(), L.v.biasOrNull());
        }
        float *kc = cache.k[size_t(l)].data();
        float *vc = cache.v[size_t(l)].data();
        for (int i = 0; i < T; ++i) {
            for (int hh = 0; hh < nh; ++hh) {
                float *qh = q.data() + size_t(i) * qDim + hh * hd;
                ops::rmsNorm(qh, qh, 1, hd, L.qNorm.data(), eps);
                rope(qh, i);
            }
            for (int kv = 0; kv < nkv; ++kv) {
                float *kh = k.data() + size_t(i) * kvDim + kv * hd;
                ops::rmsNorm(kh, kh, 1, hd, L.kNorm.data(), eps);
                rope(kh, i);
                std::memcpy(kc + (size_t(kv) * capacity + past + i) * hd, kh, size_t(hd) * 4);
                std::memcpy(vc + (size_t(kv) * capacity + past + i) * hd, v.data() + size_t(i) * kvDim + kv * hd,
                            size_t(hd) * 4);
            }
        }
        const int group = nh / nkv;
        pool.parallelFor(int64_t(nh) * T, [&](int64_t task) {
            const int hh = int(task % nh), i = int(task / nh);
            const int kv = hh / group, len = past + i + 1;
            auto &sc = scratch(1, size_t(len));
            const float *qh = q.data() + size_t(i) * qDim + hh * hd;
            const float *kb = kc + size_t(kv) * capacity * hd;
            const float *vb = vc + size_t(kv) * capacity * hd;
            for (int j = 0; j < len; ++j)
                sc[size_t(j)] = kernels::dot(qh, kb + size_t(j) * hd, hd) * scale;
            ops::softmax(sc.data(), len);
            float *o = att.data() + size_t(i) * qDim + hh * hd;
            std::fill(o, o + hd, 0.f);
            for (int j = 0; j < len; ++j)
                kernels::axpy(sc[size_t(j)], vb + size_t(j) * hd, o, hd);
        });
        ops::linear(pool, L.o.w, att.data(), T, h.data(), L.o.biasOrNull());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
        ops::rmsNorm(x.data(), h.data(), T, H, L.postNorm.data(), eps);
        if (T == 1) {
            ops::linearRow(pool, h.data(), {{&L.gate.w, g.data()}, {&L.up.w, u.data()}});
        } else {
            ops::linear(pool, L.gate.w, h.data(), T, g.data(), nullptr);
            ops::linear(pool, L.up.w, h.data(), T, u.data(), nullptr);
        }
        pool.parallelRanges(int64_t(T) * t.intermediate, 4096, [&](int64_t b, int64_t e) {
            ops::swiglu(g.data() + b, u.data() + b, g.data() + b, e - b);
        });
        ops::linear(pool, L.down.w, g.data(), T, h.data(), nullptr);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
    }
    cache.length = past + T;
    ops::rmsNorm(x.data(), out, T, H, m_finalNorm.data(), eps);
}

void Qwen3AsrModel::head(ThreadPool &pool, const float *hidden, int rows, float *logits) const
{
    ops::linear(pool, *m_head, hidden, rows, logits, nullptr);
}

} // namespace brintovale::qwen3
