#include "ReferenceModel.h"

#include <cmath>

namespace brintovale::qwen3::test {

namespace {
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

void layerNorm(std::vector<float> &x, int rows, int n, const std::vector<float> &g, const std::vector<float> &b)
{
    for (int r = 0; r < rows; ++r) {
        double m = 0, v = 0;
        for (int i = 0; i < n; ++i)
            m += x[size_t(r * n + i)];
        m /= n;
        for (int i = 0; i < n; ++i)
            v += (x[size_t(r * n + i)] - m) * (x[size_t(r * n + i)] - m);
        v /= n;
        for (int i = 0; i < n; ++i)
            x[size_t(r * n + i)] = float((x[size_t(r * n + i)] - m) / std::sqrt(v + 1e-5) * g[size_t(i)] + b[size_t(i)]);
    }
}

std::vector<float> rms(const std::vector<float> &x, int rows, int n, const std::vector<float> &g)
{
    std::vector<float> out(x.size());
    for (int r = 0; r < rows; ++r) {
        double ss = 0;
        for (int i = 0; i < n; ++i)
            ss += double(x[size_t(r * n + i)]) * x[size_t(r * n + i)];
        const double inv = 1.0 / std::sqrt(ss / n + 1e-6);
        for (int i = 0; i < n; ++i)
            out[size_t(r * n + i)] = float(x[size_t(r * n + i)] * inv * g[size_t(i)]);
    }
    return out;
}

int halve(int n) { return (n + 2 - 3) / 2 + 1; }
} // namespace

std::vector<float> ReferenceModel::linear(const std::vector<float> &x, int rows, int in, const std::string &base,
                                          int out, bool bias) const
{
    const auto &m = W(base + ".weight");
    std::vector<float> y(size_t(rows) * out);
    for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double acc = bias ? W(base + ".bias")[size_t(o)] : 0.0;
            for (int i = 0; i < in; ++i)
                acc += double(x[size_t(r) * in + i]) * m[size_t(o) * in + i];
            y[size_t(r) * out + o] = float(acc);
        }
    return y;
}

std::vector<float> ReferenceModel::encode(const std::vector<float> &mel, int frames) const
{
    const int C = s.convChannels, D = s.audioDModel, F = s.melBins;
    const int chunk = 2 * s.nWindow;
    const int nChunks = (frames + chunk - 1) / chunk;
    const int width = frames >= chunk ? chunk : frames;
    std::vector<float> rows; // [n][D]
    int n = 0;
    int fullRows = 0;
    for (int c = 0; c < nChunks; ++c) {
        const int len = std::min(chunk, frames - c * chunk);
        // planes [channel][h][w]
        int H = F, Wd = width, Cin = 1;
        std::vector<float> x(size_t(F) * width, 0.f);
        for (int f = 0; f < F; ++f)
            for (int t = 0; t < len; ++t)
                x[size_t(f) * width + t] = mel[size_t(f) * frames + c * chunk + t];
        for (const char *conv : {"audio_tower.conv2d1", "audio_tower.conv2d2", "audio_tower.conv2d3"}) {
            const auto &k = W(std::string(conv) + ".weight"); // [out][kh][kw][in]
            const auto &b = W(std::string(conv) + ".bias");
            const int Ho = halve(H), Wo = halve(Wd);
            std::vector<float> y(size_t(C) * Ho * Wo);
            for (int o = 0; o < C; ++o)
                for (int i = 0; i < Ho; ++i)
                    for (int j = 0; j < Wo; ++j) {
                        double acc = b[size_t(o)];
                        for (int kh = 0; kh < 3; ++kh)
                            for (int kw = 0; kw < 3; ++kw) {
                                const int hi = 2 * i - 1 + kh, wi = 2 * j - 1 + kw;
                                if (hi < 0 || hi >= H || wi < 0 || wi >= Wd)
                                    continue;
                                for (int ci = 0; ci < Cin; ++ci)
                                    acc += double(k[((size_t(o) * 3 + kh) * 3 + kw) * Cin + ci])
                                        * x[(size_t(ci) * H + hi) * Wd + wi];
                            }
                        y[(size_t(o) * Ho + i) * Wo + j] = float(gelu(acc));
                    }
            x = std::move(y);
            H = Ho;
            Wd = Wo;
            Cin = C;
        }
        fullRows = Wd;
        const int valid = halve(halve(halve(len)));
        std::vector<float> flat(size_t(valid) * C * H);
        for (int t = 0; t < valid; ++t)
            for (int ch = 0; ch < C; ++ch)
                for (int f = 0; f < H; ++f)
                    flat[size_t(t) * C * H + size_t(ch) * H + f] = x[(size_t(ch) * H + f) * Wd + t];
        auto e = linear(flat, valid, C * H, "audio_tower.conv_out", D, false);
        for (int t = 0; t < valid; ++t)
            for (int i = 0; i < D / 2; ++i) {
                const double inc = std::log(10000.0) / (D / 2 - 1);
                const double a = t * std::exp(-inc * i);
                e[size_t(t) * D + i] += float(std::sin(a));
                e[size_t(t) * D + D / 2 + i] += float(std::cos(a));
            }
        rows.insert(rows.end(), e.begin(), e.end());
        n += valid;
    }
    const int window = fullRows * (s.nWindowInfer / chunk);
    const int hd = D / s.audioHeads;
    std::vector<float> x = rows;
    for (int l = 0; l < s.audioLayers; ++l) {
        const std::string p = "audio_tower.layers." + std::to_string(l) + ".";
        auto h = x;
        layerNorm(h, n, D, W(p + "self_attn_layer_norm.weight"), W(p + "self_attn_layer_norm.bias"));
        auto q = linear(h, n, D, p + "self_attn.q_proj", D, true);
        auto k = linear(h, n, D, p + "self_attn.k_proj", D, true);
        auto v = linear(h, n, D, p + "self_attn.v_proj", D, true);
        std::vector<float> att(size_t(n) * D, 0.f);
        for (int i = 0; i < n; ++i) {
            const int w0 = i / window * window, w1 = std::min(n, w0 + window);
            for (int hh = 0; hh < s.audioHeads; ++hh) {
                std::vector<double> sc;
                double mx = -1e300;
                for (int j = w0; j < w1; ++j) {
                    double d = 0;
                    for (int e = 0; e < hd; ++e)
                        d += double(q[size_t(i) * D + hh * hd + e]) * k[size_t(j) * D + hh * hd + e];
                    sc.push_back(d / std::sqrt(double(hd)));
                    mx = std::max(mx, sc.back());
                }
                double sum = 0;
                for (auto &v2 : sc)
                    sum += (v2 = std::exp(v2 - mx));
                for (int j = w0; j < w1; ++j)
                    for (int e = 0; e < hd; ++e)
                        att[size_t(i) * D + hh * hd + e] += float(sc[size_t(j - w0)] / sum * v[size_t(j) * D + hh * hd + e]);
            }
        }
        auto o = linear(att, n, D, p + "self_attn.out_proj", D, true);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += o[i];
        h = x;
        layerNorm(h, n, D, W(p + "final_layer_norm.weight"), W(p + "final_layer_norm.bias"));
        auto f1 = linear(h, n, D, p + "fc1", s.audioFfn, true);
        for (auto &v2 : f1)
            v2 = float(gelu(v2));
        auto f2 = linear(f1, n, s.audioFfn, p + "fc2", D, true);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += f2[i];
    }
    layerNorm(x, n, D, W("audio_tower.ln_post.weight"), W("audio_tower.ln_post.bias"));
    auto p1 = linear(x, n, D, "audio_tower.proj1", D, true);
    for (auto &v2 : p1)
        v2 = float(gelu(v2));
    return linear(p1, n, D, "audio_tower.proj2", s.hidden, true);
}

std::vector<float> ReferenceModel::embed(int token) const
{
    const auto &e = W("model.embed_tokens.weight");
    return std::vector<float>(e.begin() + size_t(token) * s.hidden, e.begin() + size_t(token + 1) * s.hidden);
}

std::vector<float> ReferenceModel::logitsAll(const std::vector<std::vector<float>> &inputs) const
{
    const int T = int(inputs.size()), H = s.hidden, hd = s.headDim;
    std::vector<float> x;
    for (const auto &r : inputs)
        x.insert(x.end(), r.begin(), r.end());
    auto rope = [&](float *v, int pos) {
        for (int i = 0; i < hd / 2; ++i) {
            const double inv = std::pow(1000000.0, -2.0 * i / hd);
            const double c = std::cos(pos * inv), sn = std::sin(pos * inv);
            const double a = v[i], b = v[i + hd / 2];
            v[i] = float(a * c - b * sn);
            v[i + hd / 2] = float(b * c + a * sn);
        }
    };
    for (int l = 0; l < s.textLayers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        auto h = rms(x, T, H, W(p + "input_layernorm.weight"));
        auto q = linear(h, T, H, p + "self_attn.q_proj", s.heads * hd, false);
        auto k = linear(h, T, H, p + "self_attn.k_proj", s.kvHeads * hd, false);
        auto v = linear(h, T, H, p + "self_attn.v_proj", s.kvHeads * hd, false);
        for (int t = 0; t < T; ++t) {
            for (int hh = 0; hh < s.heads; ++hh) {
                std::vector<float> one(q.begin() + (size_t(t) * s.heads + hh) * hd,
                                       q.begin() + (size_t(t) * s.heads + hh + 1) * hd);
                one = rms(one, 1, hd, W(p + "self_attn.q_norm.weight"));
                rope(one.data(), t);
                std::copy(one.begin(), one.end(), q.begin() + (size_t(t) * s.heads + hh) * hd);
            }
            for (int hh = 0; hh < s.kvHeads; ++hh) {
                std::vector<float> one(k.begin() + (size_t(t) * s.kvHeads + hh) * hd,
                                       k.begin() + (size_t(t) * s.kvHeads + hh + 1) * hd);
                one = rms(one, 1, hd, W(p + "self_attn.k_norm.weight"));
                rope(one.data(), t);
                std::copy(one.begin(), one.end(), k.begin() + (size_t(t) * s.kvHeads + hh) * hd);
            }
        }
        std::vector<float> att(size_t(T) * s.heads * hd, 0.f);
        for (int t = 0; t < T; ++t)
            for (int hh = 0; hh < s.heads; ++hh) {
                const int kv = hh * s.kvHeads / s.heads;
                std::vector<double> sc(size_t(t) + 1);
                double mx = -1e300, sum = 0;
                for (int j = 0; j <= t; ++j) {
                    double d = 0;
                    for (int e = 0; e < hd; ++e)
                        d += double(q[(size_t(t) * s.heads + hh) * hd + e]) * k[(size_t(j) * s.kvHeads + kv) * hd + e];
                    sc[size_t(j)] = d / std::sqrt(double(hd));
                    mx = std::max(mx, sc[size_t(j)]);
                }
                for (auto &v2 : sc)
                    sum += (v2 = std::exp(v2 - mx));
                for (int j = 0; j <= t; ++j)
                    for (int e = 0; e < hd; ++e)
                        att[(size_t(t) * s.heads + hh) * hd + e] +=
                            float(sc[size_t(j)] / sum * v[(size_t(j) * s.kvHeads + kv) * hd + e]);
            }
        auto o = linear(att, T, s.heads * hd, p + "self_attn.o_proj", H, false);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += o[i];
        h = rms(x, T, H, W(p + "post_attention_layernorm.weight"));
        auto g = linear(h, T, H, p + "mlp.gate_proj", s.intermediate, false);
        auto u = linear(h, T, H, p + "mlp.up_proj", s.intermediate, false);
        for (size_t i = 0; i < g.size(); ++i)
            g[i] = float(g[i] / (1.0 + std::exp(-double(g[i]))) * u[i]);
        auto d = linear(g, T, s.intermediate, p + "mlp.down_proj", H, false);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += d[i];
    }
    std::vector<float> last(x.end() - H, x.end());
    last = rms(last, 1, H, W("model.norm.weight"));
    const std::string head = s.aligner ? "lm_head" : "model.embed_tokens";
    const int rowsOut = s.aligner ? s.classifyNum : s.vocab;
    return linear(last, 1, H, head, rowsOut, false);
}

} // namespace brintovale::qwen3::test
