// Times what one worker of the audio encoder runs, on 0.6B shapes, in the
// packed form this CPU runs (AVX-512 BF16, or the 16-bit integer forms
// without it; --float-dot picks another): the products of the layers (143
// rows = 11 s of audio; --rows N for another count, such as the few of a
// streamed recording's partial last block), the second convolution reading
// its input planes through per-tap offsets, and one window's attention for a
// head with bf16 outputs (as the encoder runs it) and with fp32 ones. One
// thread unless --threads, so the figures say what a kernel costs rather than
// how busy the machine is; each product's error against the double sums of
// its operands is printed beside it.
#include "bench/Qwen3/KernelOptions.h"
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Bf16Panels.h"
#include "Platform/SpeechModels/Qwen3/EncoderKernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

template <class F> double bestSeconds(F &&f, int reps)
{
    double best = 1e9;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

std::vector<uint16_t> randomBf16(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> f(n);
    for (auto &v : f)
        v = d(rng);
    std::vector<uint16_t> b(n);
    kernels::toBf16(f.data(), b.data(), int64_t(n));
    return b;
}

float widen(uint16_t h)
{
    const uint32_t u = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The kernel one head's window attention takes (kernels::windowAttentionBf16 for bf16
// outputs, encoder::windowAttention for fp32 ones): the bf16 products only with AVX-512
// BF16, and the AVX-512 fp32 kernel only for fp32 outputs, which it alone writes.
const char *attentionForm(bool bf16Out)
{
    if (bf16Out && kernels::activeFloatDot() == kernels::FloatDot::Avx512Bf16)
        return "AVX-512 BF16 products";
    if (!bf16Out && compute::activeIsa() == compute::Isa::Avx512)
        return "AVX-512 fp32 kernel";
    return compute::activeIsa() == compute::Isa::Scalar ? "scalar" : "AVX2 fp32 kernel";
}

} // namespace

int main(int argc, char **argv)
{
    int threads = 1, layerRows = 143;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) { // the layers' rows: fewer for a partial block
            layerRows = std::max(1, std::atoi(argv[++i]));
        } else if (const int taken = brintovale::bench::takeKernelOption(argc, argv, i)) { // --isa: the tier's packed form
            if (taken < 0)
                return 1;
        } else {
            return brintovale::bench::refuseArgument(argv[0], argv[i],
                                                     "[--isa TIER] [--float-dot FORM] [--threads N] [--rows N]");
        }
    }
    // The packed form this CPU (or the tier forced) runs.
    if (kernels::activeFloatDot() == kernels::FloatDot::Fp32) {
        std::printf("this CPU has no packed float form; the encoder runs its fp32 products\n");
        return 0;
    }
    std::printf("form: %s on %s\n", kernels::floatDotName(kernels::activeFloatDot()),
                compute::isaName(compute::activeIsa()));
    ThreadPool one(threads);
    std::printf("threads: %d\n", threads);
    struct Shape {
        const char *what;
        int M, N, K, segment;
        // The layers' own ends: 1 bias, GELU and bf16 outputs (fc1); 2 bias added
        // into the residual (fc2).
        int end = 0;
    } shapes[] = {{"q/k/v stacked", layerRows, 2688, 896, 0}, {"out_proj", layerRows, 896, 896, 0},
                  {"fc1", layerRows, 3584, 896, 0},           {"fc2", layerRows, 896, 3584, 0},
                  {"conv_out", layerRows, 896, 7680, 0},      {"conv2 (6 chunks, per-tap rows)", 4800, 480, 4320, 480},
                  {"fc1 + bias, GELU, bf16", layerRows, 3584, 896, 0, 1},
                  {"fc2 + bias into the residual", layerRows, 896, 3584, 0, 2}};
    for (const auto &s : shapes) {
        const auto wb = randomBf16(size_t(s.N) * s.K, 1);
        WeightMatrix w;
        w.format = WeightMatrix::Format::BF16;
        w.rows = s.N;
        w.cols = s.K;
        w.data = reinterpret_cast<const uint8_t *>(wb.data());
        const auto packed = kernels::packBf16(w);
        kernels::Bf16Rows rows;
        std::vector<uint16_t> a;
        std::vector<int64_t> rowOff, segOff;
        if (s.segment) {
            // Input planes of 66 x 52 pixels of 480 channels, a 3x3 stride-2 window per output row.
            const int C = s.segment, Pw = 52, img = 66 * Pw * C, Wo = 25, Ho = 32;
            a = randomBf16(size_t(img) * (s.M / (Ho * Wo)), 2);
            for (int m = 0; m < s.M; ++m) {
                const int c = m / (Ho * Wo), ho = m / Wo % Ho, wo = m % Wo;
                rowOff.push_back(int64_t(c) * img + (int64_t(2 * ho) * Pw + 2 * wo) * C);
            }
            for (int kh = 0; kh < 3; ++kh)
                for (int kw = 0; kw < 3; ++kw)
                    segOff.push_back((int64_t(kh) * Pw + kw) * C);
            rows.rowOffsets = rowOff.data();
            rows.segment = C;
            rows.segmentOffsets = segOff.data();
        } else {
            a = randomBf16(size_t(s.M) * s.K, 2);
            rows.lda = s.K;
        }
        rows.base = a.data();
        std::vector<float> y(size_t(s.M) * s.N), bias;
        std::vector<uint16_t> yb;
        kernels::Bf16Out out;
        out.y = y.data();
        out.ldy = s.N;
        if (s.end) {
            const auto b = randomBf16(size_t(s.N), 3);
            for (const uint16_t h : b)
                bias.push_back(widen(h));
            out.bias = bias.data();
        }
        if (s.end == 1) {
            yb.resize(y.size());
            out.y = nullptr;
            out.ybf = yb.data();
            out.gelu = true;
        }
        std::vector<float> residual;
        if (s.end == 2) {
            // Each pass adds to the residual, so every pass starts from the same one.
            const auto r = randomBf16(y.size(), 4);
            for (const uint16_t h : r)
                residual.push_back(widen(h));
            out.accumulate = true;
        }
        const double t = bestSeconds(
            [&] {
                if (s.end == 2)
                    std::copy(residual.begin(), residual.end(), y.begin());
                kernels::gemmBf16(one, *packed, rows, s.M, out);
            },
            5);
        // The outputs' bits, so that two builds of one form can be seen to agree.
        uint64_t hash = 1469598103934665603ull;
        for (const float v : y) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            hash = (hash ^ u) * 1099511628211ull;
        }
        if (s.end) {
            // The outputs' bits (bf16 for fc1); the error below is of the products alone, so it is not taken here.
            if (s.end == 1) {
                hash = 1469598103934665603ull;
                for (const uint16_t v : yb)
                    hash = (hash ^ v) * 1099511628211ull;
            }
            std::printf("%-32s %5d x %4d x %4d: %7.2f ms, %6.1f GMAC/s, outputs %016llx\n", s.what, s.M, s.N, s.K,
                        t * 1e3, double(s.M) * s.N * s.K / t / 1e9, static_cast<unsigned long long>(hash));
            continue;
        }
        // Against the double sums of the same bf16 operands, on every 37th row:
        // the largest difference over the largest output.
        double diff = 0, largest = 1e-30;
        for (int m = 0; m < s.M; m += 37)
            for (int n = 0; n < s.N; ++n) {
                double sum = 0;
                for (int k = 0; k < s.K; ++k) {
                    const int64_t at = s.segment ? rows.rowOffsets[m] + rows.segmentOffsets[k / s.segment] + k % s.segment
                                                 : int64_t(m) * s.K + k;
                    sum += double(widen(a[size_t(at)])) * widen(wb[size_t(n) * s.K + k]);
                }
                diff = std::max(diff, std::abs(sum - y[size_t(m) * s.N + n]));
                largest = std::max(largest, std::abs(sum));
            }
        std::printf("%-32s %5d x %4d x %4d: %7.2f ms, %6.1f GMAC/s, error %.1e, outputs %016llx\n", s.what, s.M, s.N,
                    s.K, t * 1e3, double(s.M) * s.N * s.K / t / 1e9, diff / largest,
                    static_cast<unsigned long long>(hash));
    }

    // One window of 104 rows, one head of 64, in a stacked q/k/v buffer. The encoder
    // asks for bf16 outputs when out_proj is packed, as it is with a packed form, and
    // for fp32 ones only when it is not: the first line times what it runs.
    const int rows = 104, hd = 64, ld = 3 * 896;
    std::vector<float> qkv(size_t(rows) * ld), att(size_t(rows) * 896);
    std::vector<uint16_t> attB(size_t(rows) * 896);
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.f, 1.f);
    for (auto &v : qkv)
        v = d(rng);
    const double tb = bestSeconds(
        [&] {
            kernels::windowAttentionBf16(qkv.data(), qkv.data() + 896, qkv.data() + 1792, ld, rows, hd, 0.125f,
                                         nullptr, attB.data(), 896, 0, rows);
        },
        200);
    const double tf = bestSeconds(
        [&] {
            encoder::windowAttention(qkv.data(), qkv.data() + 896, qkv.data() + 1792, ld, rows, hd, 0.125f,
                                     att.data(), 896, 0, rows);
        },
        200);
    std::printf("attention, one window of %d rows and a head of %d: bf16 out (%s, as the encoder runs it) %.1f us, "
                "fp32 out (%s, out_proj unpacked) %.1f us\n",
                rows, hd, attentionForm(true), tb * 1e6, attentionForm(false), tf * 1e6);
    return 0;
}
