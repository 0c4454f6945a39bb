// Compiled with -O3; the AVX2 and AVX-512 functions carry target attributes so
// that only they use those instructions, and they run only when cpuid says so.
#include "Platform/SpeechModels/Compute/Gemm.h"

#include "Platform/SpeechModels/Compute/Dispatch.h"

#include <cstddef>

#include "Platform/SpeechModels/Compute/Avx2Helpers.h"

namespace brintovale::compute {

namespace {

// ---------------------------------------------------------------- scalar

void gemmPanelScalar(const float *X, int M, int ldx, const float *P, int N, int K, float *Y, int ldy)
{
    // Y is overwritten, not added to. A row of P is exactly K floats long, so n * K finds it,
    // while X and Y step by their own strides and may have rows wider than the product uses. The
    // size_t cast comes before each multiplication so that a large offset is not computed in int.
    for (int m = 0; m < M; ++m)
        for (int n = 0; n < N; ++n) {
            float acc = 0;
            const float *a = X + size_t(m) * ldx;
            const float *b = P + size_t(n) * K;
            for (int k = 0; k < K; ++k)
                acc += a[k] * b[k];
            Y[size_t(m) * ldy + n] = acc;
        }
}

float dotScalar(const float *a, const float *b, int n)
{
    // The terms are added one by one in index order, whereas the vector forms sum separate lanes
    // and join them at the end, so the last bits of a result can differ between instruction sets.
    // An n of zero gives 0.
    float acc = 0;
    for (int i = 0; i < n; ++i)
        acc += a[i] * b[i];
    return acc;
}

void axpyScalar(float a, const float *x, float *y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] += a * x[i];
}

#ifdef COMPUTE_X86
// ---------------------------------------------------------------- AVX2 + FMA

template<int MR, int NR>
COMPUTE_AVX2_FN inline void tileAvx2(const float *X, int ldx, const float *P, int K, float *Y, int ldy)
{
    // A 3 x 3 tile holds 9 sums, 3 weight vectors and 1 input vector at a time, 13 of the 16 ymm
    // registers, so the sums need not spill to memory inside the k loop. A larger tile has to be
    // counted the same way.
    __m256 acc[MR][NR];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j)
            acc[i][j] = _mm256_setzero_ps();
    // k outlives the vector loop because the scalar tail starts where that loop stops: for K = 20
    // the vectors take k = 0 and k = 8, and the tail takes 16 to 19.
    int k = 0;
    for (; k + 8 <= K; k += 8) {
        __m256 b[NR];
        for (int j = 0; j < NR; ++j)
            b[j] = _mm256_loadu_ps(P + size_t(j) * K + k);
        for (int i = 0; i < MR; ++i) {
            const __m256 a = _mm256_loadu_ps(X + size_t(i) * ldx + k);
            for (int j = 0; j < NR; ++j)
                acc[i][j] = _mm256_fmadd_ps(a, b[j], acc[i][j]);
        }
    }
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j) {
            // The lanes are collapsed once per output, after the k loop, and the K % 8 leftover
            // products are then added to that single float.
            float v = hsum256(acc[i][j]);
            for (int kk = k; kk < K; ++kk)
                v += X[size_t(i) * ldx + kk] * P[size_t(j) * K + kk];
            Y[size_t(i) * ldy + j] = v;
        }
}

COMPUTE_AVX2_FN void gemmPanelAvx2(const float *X, int M, int ldx, const float *P, int N, int K, float *Y, int ldy)
{
    // Rows go in threes, and so do the columns within each group, with narrower tiles at the
    // edges. M = 7 and N = 16 make two groups of three rows and one single row, each covering
    // columns 0 to 14 in five tiles and column 15 on its own.
    int m = 0;
    for (; m + 3 <= M; m += 3) {
        int n = 0;
        for (; n + 3 <= N; n += 3)
            tileAvx2<3, 3>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
        for (; n < N; ++n)
            tileAvx2<3, 1>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
    }
    for (; m < M; ++m) {
        int n = 0;
        for (; n + 3 <= N; n += 3)
            tileAvx2<1, 3>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
        for (; n < N; ++n)
            tileAvx2<1, 1>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
    }
}

COMPUTE_AVX2_FN float dotAvx2(const float *a, const float *b, int n)
{
    // Two sums that do not depend on each other let one multiply-add start before the previous one
    // has finished; they are joined only after the loops.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    // Runs at most once, since fewer than 16 elements remain. For n = 30 the loop above takes 0 to
    // 15, this one 16 to 23, and the scalar loop 24 to 29.
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float s = hsum256(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

COMPUTE_AVX2_FN void axpyAvx2(float a, const float *x, float *y, int n)
{
    const __m256 va = _mm256_set1_ps(a);
    int i = 0;
    // Each block of x and y is loaded before y is stored, so x and y may be the same array. If y
    // starts a few elements into x, the result differs from that of the scalar loop, which would
    // read values it had just written.
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * x[i];
}

// ---------------------------------------------------------------- AVX-512

template<int MR, int NR>
COMPUTE_AVX512_FN inline void tileAvx512(const float *X, int ldx, const float *P, int K, float *Y, int ldy)
{
    // At 4 x 4 this is 16 sums, 4 weight vectors and 1 input vector, 21 of the 32 zmm registers.
    __m512 acc[MR][NR];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j)
            acc[i][j] = _mm512_setzero_ps();
    for (int k = 0; k < K; k += 16) {
        // The mask replaces a scalar tail: for K = 20 the second pass has 4 values left and uses
        // (1 << 4) - 1 = 0xF. Lanes outside it are not read from memory and load as zero, so they
        // add nothing to the sums. The test for 16 or more also keeps the shift count below the
        // width of the integer.
        const __mmask16 mask = K - k >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (K - k)) - 1);
        __m512 b[NR];
        for (int j = 0; j < NR; ++j)
            b[j] = _mm512_maskz_loadu_ps(mask, P + size_t(j) * K + k);
        for (int i = 0; i < MR; ++i) {
            const __m512 a = _mm512_maskz_loadu_ps(mask, X + size_t(i) * ldx + k);
            for (int j = 0; j < NR; ++j)
                acc[i][j] = _mm512_fmadd_ps(a, b[j], acc[i][j]);
        }
    }
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j)
            Y[size_t(i) * ldy + j] = _mm512_reduce_add_ps(acc[i][j]);
}

// Outer-product form over a transposed panel Pt[K][16]: one weight vector load
// and MR broadcasts feed MR independent FMAs per k, and the results need no
// horizontal sums. This is where the encoder and the prefill spend their time.
template <int MR>
COMPUTE_AVX512_FN inline void outerTileAvx512(const float *X, int ldx, const float *Pt, int K, float *Y, int ldy,
                                      __mmask16 nmask)
{
    __m512 acc[MR];
    for (int i = 0; i < MR; ++i)
        acc[i] = _mm512_setzero_ps();
    for (int k = 0; k < K; ++k) {
        // All 16 columns are loaded whatever N is, so Pt must hold 16 floats for every k even when
        // the panel is narrower.
        const __m512 b = _mm512_loadu_ps(Pt + size_t(k) * 16);
        for (int i = 0; i < MR; ++i)
            acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(X[size_t(i) * ldx + k]), b, acc[i]);
    }
    // Only the first N columns are written. The floats after them in Y may belong to the next
    // panel's columns or to the next row, and a full store would overwrite them.
    for (int i = 0; i < MR; ++i)
        _mm512_mask_storeu_ps(Y + size_t(i) * ldy, nmask, acc[i]);
}

COMPUTE_AVX512_FN void gemmPanelTAvx512(const float *X, int M, int ldx, const float *Pt, int N, int K, float *Y, int ldy)
{
    // N = 5 gives 0x1F, and N = 16 gives 0x10000 - 1 = 0xFFFF with no special case, because 1u is
    // wider than 16 bits. N must not exceed 16.
    const __mmask16 nmask = __mmask16((1u << N) - 1);
    int m = 0;
    for (; m + 8 <= M; m += 8)
        outerTileAvx512<8>(X + size_t(m) * ldx, ldx, Pt, K, Y + size_t(m) * ldy, ldy, nmask);
    const float *x = X + size_t(m) * ldx;
    float *y = Y + size_t(m) * ldy;
    // The row count is a template argument, so the 0 to 7 rows left over need one case each to
    // turn a runtime number into a constant. When M is a multiple of 8 nothing is left and the
    // default does nothing.
    switch (M - m) {
    case 7: outerTileAvx512<7>(x, ldx, Pt, K, y, ldy, nmask); break;
    case 6: outerTileAvx512<6>(x, ldx, Pt, K, y, ldy, nmask); break;
    case 5: outerTileAvx512<5>(x, ldx, Pt, K, y, ldy, nmask); break;
    case 4: outerTileAvx512<4>(x, ldx, Pt, K, y, ldy, nmask); break;
    case 3: outerTileAvx512<3>(x, ldx, Pt, K, y, ldy, nmask); break;
    case 2: outerTileAvx512<2>(x, ldx, Pt, K, y, ldy, nmask); break;
    case 1: outerTileAvx512<1>(x, ldx, Pt, K, y, ldy, nmask); break;
    default: break;
    }
}

// Blocks of 16 x 16 transposed in registers: pairs of rows interleaved, then
// pairs of pairs, then the 128-bit quarters gathered twice; returns the
// columns done.
COMPUTE_AVX512_FN int transposePanelAvx512(const float *rows, int N, int K, float *Pt)
{
    int k = 0;
    for (; k + 16 <= K; k += 16) {
        __m512 r[16], u[16], v[16];
        // Rows at or past N are replaced by zeros without touching memory, which also produces the
        // zero columns a narrow panel has to have.
        for (int i = 0; i < 16; ++i)
            r[i] = i < N ? _mm512_loadu_ps(rows + size_t(i) * K + k) : _mm512_setzero_ps();
        // Unpacking works inside each 128-bit quarter: in quarter 0 the low form yields columns 0
        // and 1 of the two rows, interleaved, and the high form columns 2 and 3.
        for (int p = 0; p < 16; p += 2) {
            u[p] = _mm512_unpacklo_ps(r[p], r[p + 1]);
            u[p + 1] = _mm512_unpackhi_ps(r[p], r[p + 1]);
        }
        // v[4q + c], quarter L: rows 4q..4q+3 of column 4L + c.
        for (int q = 0; q < 16; q += 4) {
            // Viewed as doubles, two neighbouring floats of one column move as a unit, so one
            // unpack joins rows q and q + 1 with rows q + 2 and q + 3. The casts only change the
            // type, not the bits.
            const __m512d a = _mm512_castps_pd(u[q]), b = _mm512_castps_pd(u[q + 1]);
            const __m512d c = _mm512_castps_pd(u[q + 2]), d = _mm512_castps_pd(u[q + 3]);
            v[q] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
            v[q + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
            v[q + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
            v[q + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
        }
        for (int c = 0; c < 4; ++c) {
            // 0x88 takes quarters 0 and 2 of each operand and 0xDD takes quarters 1 and 3. So w0
            // holds columns c and 8 + c for rows 0 to 7, w1 holds columns 4 + c and 12 + c, and w2
            // and w3 hold the same columns for rows 8 to 15.
            const __m512 w0 = _mm512_shuffle_f32x4(v[c], v[4 + c], 0x88), w1 = _mm512_shuffle_f32x4(v[c], v[4 + c], 0xDD);
            const __m512 w2 = _mm512_shuffle_f32x4(v[8 + c], v[12 + c], 0x88);
            const __m512 w3 = _mm512_shuffle_f32x4(v[8 + c], v[12 + c], 0xDD);
            // The second gathering separates the two columns still sharing a register, which is
            // why the four stores land 4 panel rows apart: for c = 1 they write k + 1, k + 5, k +
            // 9 and k + 13.
            float *out = Pt + size_t(k + c) * kPanelWidth;
            _mm512_storeu_ps(out, _mm512_shuffle_f32x4(w0, w2, 0x88));
            _mm512_storeu_ps(out + 4 * kPanelWidth, _mm512_shuffle_f32x4(w1, w3, 0x88));
            _mm512_storeu_ps(out + 8 * kPanelWidth, _mm512_shuffle_f32x4(w0, w2, 0xDD));
            _mm512_storeu_ps(out + 12 * kPanelWidth, _mm512_shuffle_f32x4(w1, w3, 0xDD));
        }
    }
    return k;
}

COMPUTE_AVX512_FN void gemmPanelAvx512(const float *X, int M, int ldx, const float *P, int N, int K, float *Y, int ldy)
{
    // These tiles read the weights row by row and so need a horizontal sum per output. M = 6 and N
    // = 10 make one group of four rows, with two 4-wide tiles and two single columns, then two
    // single rows split the same way.
    int m = 0;
    for (; m + 4 <= M; m += 4) {
        int n = 0;
        for (; n + 4 <= N; n += 4)
            tileAvx512<4, 4>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
        for (; n < N; ++n)
            tileAvx512<4, 1>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
    }
    for (; m < M; ++m) {
        int n = 0;
        for (; n + 4 <= N; n += 4)
            tileAvx512<1, 4>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
        for (; n < N; ++n)
            tileAvx512<1, 1>(X + size_t(m) * ldx, ldx, P + size_t(n) * K, K, Y + size_t(m) * ldy + n, ldy);
    }
}

COMPUTE_AVX512_FN float dotAvx512(const float *a, const float *b, int n)
{
    __m512 acc = _mm512_setzero_ps();
    // The last pass is masked instead of falling back to scalar code: n = 18 ends with two live
    // lanes, mask 0x3.
    for (int i = 0; i < n; i += 16) {
        const __mmask16 mask = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
        acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

COMPUTE_AVX512_FN void axpyAvx512(float a, const float *x, float *y, int n)
{
    const __m512 va = _mm512_set1_ps(a);
    for (int i = 0; i < n; i += 16) {
        const __mmask16 mask = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
        // The store carries the same mask as the loads, so elements of y from n onwards keep their
        // values.
        _mm512_mask_storeu_ps(y + i, mask,
                              _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(mask, x + i), _mm512_maskz_loadu_ps(mask, y + i)));
    }
}
#endif // COMPUTE_X86

} // namespace

void gemmPanel(const float *X, int M, int ldx, const float *P, int N, int K, float *Y, int ldy)
{
    // The instruction set is looked up on each call, and the P layout is the same for every
    // branch, so a panel stays valid whichever kernel runs. Builds without COMPUTE_X86 have only
    // the default.
    switch (activeIsa()) {
#ifdef COMPUTE_X86
    case Isa::Avx512: gemmPanelAvx512(X, M, ldx, P, N, K, Y, ldy); return;
    case Isa::Avx2: gemmPanelAvx2(X, M, ldx, P, N, K, Y, ldy); return;
#endif
    default: gemmPanelScalar(X, M, ldx, P, N, K, Y, ldy); return;
    }
}

bool prefersTransposedPanel()
{
#ifdef COMPUTE_X86
    return activeIsa() == Isa::Avx512;
#else
    return false;
#endif
}

void transposePanel(const float *rows, int N, int K, float *Pt)
{
    // k marks the first column not yet transposed. The AVX-512 routine returns a multiple of 16,
    // so K = 40 leaves columns 32 to 39 to the loop below; on other instruction sets that loop
    // does all of them.
    int k = 0;
#ifdef COMPUTE_X86
    if (activeIsa() == Isa::Avx512)
        k = transposePanelAvx512(rows, N, K, Pt);
#endif
    for (; k < K; ++k)
        for (int i = 0; i < kPanelWidth; ++i)
            Pt[size_t(k) * kPanelWidth + i] = i < N ? rows[size_t(i) * K + k] : 0.f;
}

void gemmPanelT(const float *X, int M, int ldx, const float *Pt, int N, int K, float *Y, int ldy)
{
#ifdef COMPUTE_X86
    if (activeIsa() == Isa::Avx512) {
        gemmPanelTAvx512(X, M, ldx, Pt, N, K, Y, ldy);
        return;
    }
#endif
    // The same layout is read without AVX-512 by stepping kPanelWidth floats for each k, so a
    // transposed panel gives the product on any instruction set. Only columns below N are read.
    for (int m = 0; m < M; ++m)
        for (int n = 0; n < N; ++n) {
            float acc = 0;
            for (int k = 0; k < K; ++k)
                acc += X[size_t(m) * ldx + k] * Pt[size_t(k) * kPanelWidth + n];
            Y[size_t(m) * ldy + n] = acc;
        }
}


float dot(const float *a, const float *b, int n)
{
    switch (activeIsa()) {
#ifdef COMPUTE_X86
    case Isa::Avx512: return dotAvx512(a, b, n);
    case Isa::Avx2: return dotAvx2(a, b, n);
#endif
    default: return dotScalar(a, b, n);
    }
}

void axpy(float a, const float *x, float *y, int n)
{
    switch (activeIsa()) {
#ifdef COMPUTE_X86
    case Isa::Avx512: axpyAvx512(a, x, y, n); return;
    case Isa::Avx2: axpyAvx2(a, x, y, n); return;
#endif
    default: axpyScalar(a, x, y, n); return;
    }
}

void addBias(const std::vector<float> &bias, int M, float *Y, int ldy)
{
    // The width comes from bias.size(), not from an N argument, so each row of Y must have at
    // least that many columns.
    for (int m = 0; m < M && !bias.empty(); ++m) {
        float *y = Y + size_t(m) * ldy;
        for (size_t n = 0; n < bias.size(); ++n)
            y[n] += bias[n];
    }
}

} // namespace brintovale::compute
