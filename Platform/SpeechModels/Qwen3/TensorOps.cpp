/*
 * CPU arithmetic for the network: matrix products spread over a thread pool, and norms,
 * activations and softmax run on the calling thread. linear() sends one or two input rows to
 * linearRow(), offers larger affine products to an int8 kernel, and otherwise expands the weights
 * to float one panel at a time. linearMany() tries the int8 kernel on several products of one
 * input together before falling back to linear(). Matrices are row-major without padding, and
 * parallel tasks write separate parts of the output, so they need no locks.
 */
#include "Platform/SpeechModels/Qwen3/TensorOps.h"

#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <algorithm>
#include <cmath>

namespace brintovale::qwen3::ops {

namespace {
constexpr int kPanelRows = compute::kPanelWidth;
constexpr int kRowBlock = 96; // activation rows per pass over a panel (keeps them in cache)

// One buffer per thread that grows but does not shrink. It still holds data from earlier use, and
// a second call on the same thread returns the same storage.
std::vector<float> &scratch(size_t n)
{
    thread_local std::vector<float> buf;
    if (buf.size() < n)
        buf.resize(n);
    return buf;
}
// Separate from scratch() because transposing a panel reads that buffer while writing this one.
std::vector<float> &scratchT(size_t n)
{
    thread_local std::vector<float> buf;
    if (buf.size() < n)
        buf.resize(n);
    return buf;
}
} // namespace

// X is M rows of K values, w is N by K, and Y receives M rows of N. The bias has N values or is
// null.
void linear(compute::ThreadPool &pool, const WeightMatrix &w, const float *X, int M, float *Y, const float *bias)
{
    const int N = w.rows, K = w.cols;
    if (M <= 0)
        return;
    if (M <= 2) {
        for (int m = 0; m < M; ++m)
            linearRow(pool, X + size_t(m) * K, {{&w, Y + size_t(m) * N, bias}});
        return;
    }
    // A false result means the kernel did not take the product, and the float path below does it
    // instead.
    if (w.format == WeightMatrix::Format::Affine && kernels::affineGemmInt8(pool, w, X, M, Y, bias))
        return;
    const int panels = (N + kPanelRows - 1) / kPanelRows;
    const bool transposedForm = compute::prefersTransposedPanel();
    const int rowBlocks = (M + kRowBlock - 1) / kRowBlock;
    // Few panels but many rows (e.g. conv stems): split the rows too so every
    // worker has work, at the price of widening a panel more than once.
    const int splits = panels >= pool.size() * 3 ? 1 : std::min(rowBlocks, (pool.size() * 3 + panels - 1) / panels);
    // With 8 workers, 4 panels and 1000 rows there are 11 row blocks, so splits = min(11, 27 / 4)
    // = 6 and each takes 167 rows, the last 165. That makes 24 tasks, three per worker.
    const int rowsPerSplit = (M + splits - 1) / splits;
    pool.parallelFor(int64_t(panels) * splits, [&](int64_t task) {
        const int p = int(task / splits), s = int(task % splits);
        // The last panel may be narrower than the rest, hence nb. A task owns output columns n0 to
        // n0 + nb in rows m0 to m1, which no other task touches.
        const int n0 = p * kPanelRows, nb = std::min(kPanelRows, N - n0);
        const int m0 = s * rowsPerSplit, m1 = std::min(M, m0 + rowsPerSplit);
        auto &buf = scratch(size_t(kPanelRows) * K);
        for (int i = 0; i < nb; ++i)
            kernels::dequantRow(w, n0 + i, buf.data() + size_t(i) * K);
        // Transposed once per panel, then reused by every row block. The form
        // does not depend on how many rows there are, so a row's result is the
        // same whether its prompt is run at once or in pieces.
        const bool transposed = transposedForm;
        if (transposed) {
            auto &t = scratchT(size_t(kPanelRows) * K);
            compute::transposePanel(buf.data(), nb, K, t.data());
        }
        for (int mb = m0; mb < m1; mb += kRowBlock) {
            const int mc = std::min(kRowBlock, m1 - mb);
            // Asking for size 0 returns this thread's transposed panel as filled above, without
            // resizing it.
            if (transposed)
                compute::gemmPanelT(X + size_t(mb) * K, mc, K, scratchT(0).data(), nb, K, Y + size_t(mb) * N + n0, N);
            else
                compute::gemmPanel(X + size_t(mb) * K, mc, K, buf.data(), nb, K, Y + size_t(mb) * N + n0, N);
            if (bias)
                for (int m = mb; m < mb + mc; ++m)
                    for (int i = 0; i < nb; ++i)
                        Y[size_t(m) * N + n0 + i] += bias[n0 + i];
        }
    });
}

void linearMany(compute::ThreadPool &pool, const float *X, int M, std::initializer_list<RowProduct> products)
{
    // One or two rows are left to linear(), which has a row path for them; four is the size of the
    // table below.
    if (M > 2 && products.size() <= 4) {
        kernels::AffineProduct prepared[4];
        int n = 0;
        for (const RowProduct &p : products)
            prepared[n++] = {p.w, p.y, p.bias};
        if (kernels::affineGemmInt8(pool, X, M, prepared, n))
            return;
    }
    for (const RowProduct &p : products)
        linear(pool, *p.w, X, M, p.y, p.bias);
}

// Multiplies one input row by several matrices in a single parallel run, so the pool is started
// once instead of once per product.
void linearRow(compute::ThreadPool &pool, const float *x, std::initializer_list<RowProduct> products)
{
    constexpr int kMaxProducts = 4;
    struct Prepared {
        const RowProduct *p;
        const float *xin;
        const float *xsum;
        int64_t firstChunk;
    } prepared[kMaxProducts];
    // These belong to the calling thread. Workers must reach them through the pointers in
    // prepared, since naming a thread_local inside the task would give each worker its own,
    // unfilled copy.
    thread_local std::vector<float> xpBuf[kMaxProducts], xsBuf[kMaxProducts];
    std::vector<const RowProduct *> extra;
    int count = 0, totalRows = 0;
    int64_t chunks = 0;
    for (const RowProduct &p : products)
        totalRows += p.w->rows;
    // About four chunks per worker over all products together.
    const int64_t grain = std::max<int64_t>(8, (totalRows / (pool.size() * 4)) & ~int64_t(1));
    for (const RowProduct &p : products) {
        if (count == kMaxProducts) {
            extra.push_back(&p); // more than the table holds: run after this loop
            continue;
        }
        const WeightMatrix &w = *p.w;
        Prepared &q = prepared[count];
        q.p = &p;
        q.xin = x;
        q.xsum = nullptr;
        if (w.format == WeightMatrix::Format::Affine) {
            // Products with the same layout share one prepared input.
            int same = -1;
            // The input x is common to all products, so its prepared form depends only on the
            // bits, group size and column count compared here. Several matches share the same
            // pointers, so it does not matter which is kept.
            for (int j = 0; j < count; ++j) {
                const WeightMatrix &o = *prepared[j].p->w;
                if (o.format == WeightMatrix::Format::Affine && o.bits == w.bits && o.groupSize == w.groupSize
                    && o.cols == w.cols)
                    same = j;
            }
            if (same >= 0) {
                q.xin = prepared[same].xin;
                q.xsum = prepared[same].xsum;
            } else {
                xpBuf[count].resize(size_t(w.cols));
                xsBuf[count].resize(size_t(w.groups()));
                kernels::prepareAffineInput(x, w.cols, w.groupSize, w.bits, xpBuf[count].data(), xsBuf[count].data());
                q.xin = xpBuf[count].data();
                q.xsum = xsBuf[count].data();
            }
        }
        q.firstChunk = chunks;
        // With 3000 rows in total and 8 workers, grain is 3000 / 32 = 93, made even as 92. A
        // product of 1000 rows then takes 11 chunks, the last covering rows 920 to 999.
        chunks += (w.rows + grain - 1) / grain;
        ++count;
    }
    pool.parallelFor(chunks, [&](int64_t c) {
        // Finds the product owning chunk c by walking back from the last one; the first starts at
        // chunk 0, which ends the walk. With starts 0, 11 and 22 and grain 92, chunk 15 belongs to
        // the second product and begins at its row 4 * 92 = 368.
        int k = count - 1;
        while (prepared[k].firstChunk > c)
            --k;
        const Prepared &q = prepared[k];
        const int r0 = int((c - q.firstChunk) * grain);
        const int r1 = std::min(q.p->w->rows, int(r0 + grain));
        kernels::matvecRows(*q.p->w, q.xin, q.xsum, r0, r1, q.p->y + r0);
        if (q.p->bias)
            for (int r = r0; r < r1; ++r)
                q.p->y[r] += q.p->bias[r];
    });
    // Waits until the shared run is over, because each nested call fills the same per-thread input
    // buffers again from slot 0.
    for (const RowProduct *p : extra)
        linearRow(pool, x, {*p});
}

// Works in place, one row at a time, with sums in double to limit rounding. The variance is
// divided by cols, so a row of 1 and 3 has mean 2 and variance 1 and becomes about -1 and 1 before
// gamma and beta. For a constant row, a positive eps keeps the root above zero and the result is
// beta.
void layerNorm(float *x, int rows, int cols, const float *gamma, const float *beta, float eps)
{
    for (int r = 0; r < rows; ++r) {
        float *v = x + size_t(r) * cols;
        double mean = 0;
        for (int i = 0; i < cols; ++i)
            mean += v[i];
        mean /= cols;
        double var = 0;
        for (int i = 0; i < cols; ++i) {
            const double d = v[i] - mean;
            var += d * d;
        }
        var /= cols;
        const float inv = float(1.0 / std::sqrt(var + eps));
        const float mu = float(mean);
        for (int i = 0; i < cols; ++i)
            v[i] = (v[i] - mu) * inv * gamma[i] + beta[i];
    }
}

// Scales by the root mean square without subtracting a mean. Each row is summed before it is
// written, so out may be x itself. A row of 3 and 4 gives 25 / 2 = 12.5 and, with gamma 1, about
// 0.85 and 1.13.
void rmsNorm(const float *x, float *out, int rows, int cols, const float *gamma, float eps)
{
    for (int r = 0; r < rows; ++r) {
        const float *v = x + size_t(r) * cols;
        float *o = out + size_t(r) * cols;
        // Eight partial sums side by side, added up in a fixed order: the
        // compiler keeps them in vector registers, where one running sum is a
        // chain of dependent adds (a decoding step's norms stand between its
        // stages, with every worker waiting), and every form gives the same bits.
        double lanes[8] = {};
        int i = 0;
        for (; i + 8 <= cols; i += 8)
            for (int k = 0; k < 8; ++k)
                lanes[k] += double(v[i + k]) * v[i + k];
        // Fewer than eight values are left, so k stays inside lanes. With 11 columns, values 8 to
        // 10 go to lanes 0 to 2.
        for (int k = 0; i < cols; ++i, ++k)
            lanes[k] += double(v[i]) * v[i];
        const double ss = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        const float inv = float(1.0 / std::sqrt(ss / cols + eps));
        for (int i = 0; i < cols; ++i)
            o[i] = v[i] * inv * gamma[i];
    }
}

// The exact GELU, x times the normal distribution function, not the tanh approximation. The
// constant is 1 / sqrt(2); an input of 1 gives about 0.841.
void geluErf(float *x, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// Adds the bias and applies the same curve as geluErf() in one pass over the data. A null bias
// counts as zero.
void addBiasGelu(float *x, int rows, int cols, const float *bias)
{
    for (int r = 0; r < rows; ++r) {
        float *v = x + size_t(r) * cols;
        for (int i = 0; i < cols; ++i) {
            const float t = v[i] + (bias ? bias[i] : 0.f);
            v[i] = 0.5f * t * (1.0f + std::erf(t * 0.70710678118654752f));
        }
    }
}

// Subtracting the maximum makes the largest exponent 0, so large inputs do not overflow: 1000 and
// 1001 become about 0.368 and 1, with sum 1.368. The log of the original sum is *max plus the log
// of the result. Needs n >= 1, as x[0] is read first.
double expShifted(float *x, int n, float *max)
{
    float mx = x[0];
    for (int i = 1; i < n; ++i)
        mx = std::max(mx, x[i]);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    *max = mx;
    return sum;
}

// Finite inputs give a sum of at least 1, so the reciprocal is at most 1. The inputs 1000 and 1001
// end as about 0.269 and 0.731.
void softmax(float *x, int n)
{
    float mx;
    const float inv = float(1.0 / expShifted(x, n, &mx));
    for (int i = 0; i < n; ++i)
        x[i] *= inv;
}

// The gate goes through SiLU, g times sigmoid(g), and then scales up: g = 2 and up = 3 give about
// 1.762 * 3 = 5.28. Both inputs are read before the write at each index, so out may be either of
// them.
void swiglu(const float *gate, const float *up, float *out, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        const float g = gate[i];
        out[i] = g / (1.0f + std::exp(-g)) * up[i];
    }
}

} // namespace brintovale::qwen3::ops
