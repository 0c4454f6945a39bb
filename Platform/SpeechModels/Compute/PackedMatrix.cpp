/*
 * Packs a weight matrix into panels when it is built and multiplies blocks of input rows by them.
 * The constructor picks the panel form from the active instruction set and stores it, and multiply
 * later chooses its kernel by that stored form, so packing and kernel must agree on width and
 * element order. Each kernel overwrites its own columns of Y, and the bias is added either inside
 * the AVX2 tiles or in one pass after all panels. The product changes no member, so its only
 * output is Y.
 */
#include "Platform/SpeechModels/Compute/PackedMatrix.h"

#include "Platform/SpeechModels/Compute/Gemm.h"
#include "Platform/SpeechModels/Compute/Dispatch.h"
#include "Platform/SpeechModels/Compute/X86Intrinsics.h"

#include <algorithm>
#include <cstddef>

namespace brintovale::compute {


namespace {
// Must equal the engine's width, because gemmPanelT steps through the panels packed here by that
// constant.
constexpr int kPanel = compute::kPanelWidth;
constexpr int kWide = 32;     // columns of the AVX-512 tile's panels
constexpr int kRowBlock = 64; // input rows per pass over a panel (kept in cache)

#ifdef COMPUTE_X86
// Y[MR rows, 32 columns] = X · panel, the panel k-major (32 values per k): two
// vectors of weights per k against MR broadcast inputs, so each input read
// feeds two multiply-adds (the engine's 16-wide tile feeds one).
template <int MR>
__attribute__((target("avx512f"))) void tileWide(const float *X, int ldx, const float *P, int K, float *Y, int ldy,
                                                  __mmask16 m0, __mmask16 m1)
{
    // Twelve rows need 24 sums, 2 weight vectors and 1 broadcast input, 27 of the 32 zmm
    // registers, which is why gemmWide goes no higher.
    __m512 a0[MR], a1[MR];
    for (int i = 0; i < MR; ++i) {
        a0[i] = _mm512_setzero_ps();
        a1[i] = _mm512_setzero_ps();
    }
    for (int k = 0; k < K; ++k) {
        // Both halves are loaded for every k even when the panel has fewer than 32 rows of
        // weights, so the packed panel has to be padded to full width.
        const __m512 b0 = _mm512_loadu_ps(P + size_t(k) * kWide), b1 = _mm512_loadu_ps(P + size_t(k) * kWide + 16);
        for (int i = 0; i < MR; ++i) {
            const __m512 x = _mm512_set1_ps(X[size_t(i) * ldx + k]);
            a0[i] = _mm512_fmadd_ps(x, b0, a0[i]);
            a1[i] = _mm512_fmadd_ps(x, b1, a1[i]);
        }
    }
    for (int i = 0; i < MR; ++i) {
        _mm512_mask_storeu_ps(Y + size_t(i) * ldy, m0, a0[i]);
        _mm512_mask_storeu_ps(Y + size_t(i) * ldy + 16, m1, a1[i]);
    }
}

__attribute__((target("avx512f"))) void gemmWide(const float *X, int M, int ldx, const float *P, int N, int K, float *Y,
                                                  int ldy)
{
    // m0 covers columns 0 to 15 and m1 columns 16 to 31. N = 20 gives 0xFFFF and 0xF; N = 5 gives
    // 0x1F and 0, and then the second store of each row writes nothing. The comparisons keep the
    // shift counts under 16.
    const __mmask16 m0 = __mmask16(N >= 16 ? 0xFFFF : (1u << N) - 1);
    const __mmask16 m1 = __mmask16(N >= 32 ? 0xFFFF : N > 16 ? (1u << (N - 16)) - 1 : 0);
    int m = 0;
    for (; m + 12 <= M; m += 12)
        tileWide<12>(X + size_t(m) * ldx, ldx, P, K, Y + size_t(m) * ldy, ldy, m0, m1);
    const float *x = X + size_t(m) * ldx;
    float *y = Y + size_t(m) * ldy;
    // Each leftover count from 1 to 11 needs its own instantiation, since the tile height is a
    // compile-time constant. A full block of 64 rows runs five tiles of 12 and ends in case 4.
    switch (M - m) {
    case 11: tileWide<11>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 10: tileWide<10>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 9: tileWide<9>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 8: tileWide<8>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 7: tileWide<7>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 6: tileWide<6>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 5: tileWide<5>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 4: tileWide<4>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 3: tileWide<3>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 2: tileWide<2>(x, ldx, P, K, y, ldy, m0, m1); break;
    case 1: tileWide<1>(x, ldx, P, K, y, ldy, m0, m1); break;
    default: break;
    }
}
#endif

// Y[MR rows, 16 columns] = X · panel, the panel k-major (16 values per k): the
// AVX2 form of the wide tile, two vectors of weights per k against MR broadcast
// inputs and no horizontal sums, so a short K (a Winograd product over 32
// channels) costs its multiply-adds and little else. A bias is added as the
// sums are stored: the one addition the separate pass over the output made,
// without reading the output back.
template <int MR, bool Full, bool Bias>
__attribute__((target("avx2,fma"))) void tile16(const float *X, int ldx, const float *P, int K, float *Y, int ldy,
                                                 __m256i m0, __m256i m1, __m256 b0, __m256 b1)
{
    // Six rows take 12 sums, 2 weight vectors and 1 broadcast input, 15 of the 16 ymm registers; a
    // seventh row would not fit.
    __m256 a0[MR], a1[MR];
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
        a0[i] = _mm256_setzero_ps();
        a1[i] = _mm256_setzero_ps();
    }
    for (int k = 0; k < K; ++k) {
        // These b0 and b1 are weights and hide the bias parameters of the same names inside this
        // loop only. After the loop the names mean the bias again.
        const __m256 b0 = _mm256_loadu_ps(P + size_t(k) * 16), b1 = _mm256_loadu_ps(P + size_t(k) * 16 + 8);
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            const __m256 x = _mm256_broadcast_ss(X + size_t(i) * ldx + k);
            a0[i] = _mm256_fmadd_ps(x, b0, a0[i]);
            a1[i] = _mm256_fmadd_ps(x, b1, a1[i]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
        // Bias and Full are template constants, so neither test costs anything per row. With Bias
        // false the b0 and b1 arguments are ignored.
        if (Bias) {
            a0[i] = _mm256_add_ps(a0[i], b0);
            a1[i] = _mm256_add_ps(a1[i], b1);
        }
        if (Full) { // a masked store is many times slower on some cores
            _mm256_storeu_ps(Y + size_t(i) * ldy, a0[i]);
            _mm256_storeu_ps(Y + size_t(i) * ldy + 8, a1[i]);
        } else {
            _mm256_maskstore_ps(Y + size_t(i) * ldy, m0, a0[i]);
            _mm256_maskstore_ps(Y + size_t(i) * ldy + 8, m1, a1[i]);
        }
    }
}

template <bool Full, bool Bias>
__attribute__((target("avx2,fma"))) void gemm16Rows(const float *X, int M, int ldx, const float *P, int K, float *Y,
                                                     int ldy, __m256i m0, __m256i m1, __m256 b0, __m256 b1)
{
    // A block of 64 rows runs ten tiles of 6 and then case 4.
    int m = 0;
    for (; m + 6 <= M; m += 6)
        tile16<6, Full, Bias>(X + size_t(m) * ldx, ldx, P, K, Y + size_t(m) * ldy, ldy, m0, m1, b0, b1);
    const float *x = X + size_t(m) * ldx;
    float *y = Y + size_t(m) * ldy;
    switch (M - m) {
    case 5: tile16<5, Full, Bias>(x, ldx, P, K, y, ldy, m0, m1, b0, b1); break;
    case 4: tile16<4, Full, Bias>(x, ldx, P, K, y, ldy, m0, m1, b0, b1); break;
    case 3: tile16<3, Full, Bias>(x, ldx, P, K, y, ldy, m0, m1, b0, b1); break;
    case 2: tile16<2, Full, Bias>(x, ldx, P, K, y, ldy, m0, m1, b0, b1); break;
    case 1: tile16<1, Full, Bias>(x, ldx, P, K, y, ldy, m0, m1, b0, b1); break;
    default: break;
    }
}

// bias: the panel's N values, or null.
__attribute__((target("avx2,fma"))) void gemm16(const float *X, int M, int ldx, const float *P, int N, int K, float *Y,
                                                 int ldy, const float *bias)
{
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // A lane is on where its number is below the count, and the comparison is signed, so a
    // negative count turns all lanes off. N = 11 gives eight lanes in m0 and, from N - 8 = 3,
    // lanes 0 to 2 in m1; N = 5 gives five lanes and none.
    const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(N), lanes);
    const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(N - 8), lanes);
    if (!bias) {
        const __m256 zero = _mm256_setzero_ps();
        if (N == 16)
            gemm16Rows<true, false>(X, M, ldx, P, K, Y, ldy, m0, m1, zero, zero);
        else
            gemm16Rows<false, false>(X, M, ldx, P, K, Y, ldy, m0, m1, zero, zero);
        return;
    }
    // Loaded through the masks because the last panel's bias may have fewer than 16 values left;
    // lanes that are off are not read and become zero.
    const __m256 b0 = _mm256_maskload_ps(bias, m0), b1 = _mm256_maskload_ps(bias + 8, m1);
    if (N == 16)
        gemm16Rows<true, true>(X, M, ldx, P, K, Y, ldy, m0, m1, b0, b1);
    else
        gemm16Rows<false, true>(X, M, ldx, P, K, Y, ldy, m0, m1, b0, b1);
}

bool wideTiles()
{
#ifdef COMPUTE_X86
    return compute::activeIsa() == compute::Isa::Avx512;
#else
    return false;
#endif
}
} // namespace

PackedMatrix::PackedMatrix(const float *w, int rows, int cols, std::vector<float> bias)
    : m_rows(rows), m_cols(cols), m_bias(std::move(bias))
{
    if (wideTiles()) {
        m_form = Form::Wide;
        // Rounded up, so 70 rows make 3 panels, the last holding rows 64 to 69 and 26 columns of
        // zeros. Filling with zeros first gives that padding, as the loops below write only real
        // rows.
        const int panels = (rows + kWide - 1) / kWide;
        m_panels.assign(size_t(panels) * kWide * size_t(cols), 0.f);
        for (int p = 0; p < panels; ++p)
            for (int n = p * kWide; n < std::min(rows, (p + 1) * kWide); ++n)
                for (int k = 0; k < cols; ++k)
                    m_panels[size_t(p) * kWide * size_t(cols) + size_t(k) * kWide + size_t(n - p * kWide)] =
                        w[size_t(n) * cols + size_t(k)];
        return;
    }
    // Wide16 panels are read by the AVX2 tile in this file, while Rows keeps each row contiguous,
    // as gemmPanel expects.
    m_form = compute::prefersTransposedPanel() ? Form::Transposed
        : compute::activeIsa() == compute::Isa::Avx2 ? Form::Wide16
                                                      : Form::Rows;
    const int panels = (rows + kPanel - 1) / kPanel;
    m_panels.assign(size_t(panels) * kPanel * size_t(cols), 0.f);
    for (int p = 0; p < panels; ++p) {
        // nb is the number of real rows in the panel: with 40 rows the third panel starts at 32
        // and has 8. Every panel still takes the full kPanel * cols floats, so its start is a
        // plain multiple of p.
        const int n0 = p * kPanel, nb = std::min(kPanel, rows - n0);
        float *dst = m_panels.data() + size_t(p) * kPanel * size_t(cols);
        if (m_form == Form::Transposed || m_form == Form::Wide16)
            for (int k = 0; k < cols; ++k)
                for (int i = 0; i < nb; ++i)
                    dst[size_t(k) * kPanel + size_t(i)] = w[size_t(n0 + i) * cols + size_t(k)];
        else
            std::copy(w + size_t(n0) * cols, w + size_t(n0 + nb) * cols, dst);
    }
}

void PackedMatrix::multiply(const float *X, int M, int ldx, float *Y, int ldy) const
{
    const int width = m_form == Form::Wide ? kWide : kPanel;
    const int panels = (m_rows + width - 1) / width;
    // A block of up to 64 input rows meets every panel before the next block starts, so those rows
    // are reused while still in cache. Blocks and panels write separate parts of Y.
    for (int mb = 0; mb < M; mb += kRowBlock) {
        const int mc = std::min(kRowBlock, M - mb);
        for (int p = 0; p < panels; ++p) {
            const int n0 = p * width, nb = std::min(width, m_rows - n0);
            const float *panel = m_panels.data() + size_t(p) * width * size_t(m_cols);
            float *y = Y + size_t(mb) * ldy + n0;
            switch (m_form) {
#ifdef COMPUTE_X86
            case Form::Wide: gemmWide(X + size_t(mb) * ldx, mc, ldx, panel, nb, m_cols, y, ldy); break;
            case Form::Wide16:
                // The bias pointer moves with the panel, so the tile's column 0 gets the bias of
                // row n0. An empty bias is passed as null and selects the tiles without the
                // addition.
                gemm16(X + size_t(mb) * ldx, mc, ldx, panel, nb, m_cols, y, ldy,
                       m_bias.empty() ? nullptr : m_bias.data() + n0);
                break;
#else
            case Form::Wide:
            case Form::Wide16: break;
#endif
            case Form::Transposed: compute::gemmPanelT(X + size_t(mb) * ldx, mc, ldx, panel, nb, m_cols, y, ldy); break;
            case Form::Rows: compute::gemmPanel(X + size_t(mb) * ldx, mc, ldx, panel, nb, m_cols, y, ldy); break;
            }
        }
    }
    // Has to come after the loops, because the kernels overwrite Y and would erase a bias added
    // earlier.
    if (m_form != Form::Wide16) // whose tiles added it as they stored
        addBias(m_bias, M, Y, ldy);
}

} // namespace brintovale::compute
