#pragma once
#include <cstddef>
#include <cstdint>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::qwen3 {
struct WeightMatrix;

namespace kernels {

// Integer dot products for affine (4- and 8-bit) weights: the input is
// quantised to int8 with an fp32 scale per block of 32 values (the GEMM: of 64
// where the weights' groups are 64 or more), the codes are multiplied as
// integers and the sums widened per block. The bias term uses exact fp32 group
// sums of the input, so the only rounding added is the input's (at most half a
// step of the block's max|x|/127 per value).
//
// Off keeps the exact fp32 products. The scalar instruction set always runs
// Off; the AVX2 one may use Avx2 (maddubs) or AvxVnni; AVX-512 any of them,
// Avx512Bw being its 512-bit maddubs form for CPUs without VNNI (8-bit codes
// there take the Avx2 form's products).
enum class IntDot { Off, Avx2, AvxVnni, Avx512Vnni, Avx512Bw };

// Whether the CPU has it and the active instruction set may run it.
bool intDotSupported(IntDot d);
// Switches the form in use (tests compare them); false when not supported.
// Switching the instruction set picks the best form for it again.
bool setIntDot(IntDot d);
IntDot activeIntDot();
const char *intDotName(IntDot d);
void resetIntDot();

// True when prepared inputs and products of this layout take the integer form.
bool intDotHandles(int cols, int groupSize, int bits);
// Integer-form counterparts of prepareAffineInput / matvecRows; the prepared
// input fits in the cols floats the fp32 form uses.
void prepareInt8Input(const float *x, int cols, int groupSize, int bits, float *prepared, float *xsum);
void matvecRowsInt8(const WeightMatrix &w, const float *prepared, const float *xsum, int r0, int r1, float *y);
// Whether prepareInt8InputPiece can take this layout in pieces whose bounds
// are multiples of `piece` (multiples of 64 inputs and of the group).
bool preparesInPieces(int cols, int groupSize, int bits, int piece);
// prepareInt8Input of the inputs [begin, end) alone (bounds as above; end may
// be cols): pieces prepared apart, in any order or at once on several
// threads, give the whole row's prepared input bit for bit.
void prepareInt8InputPiece(const float *x, int cols, int groupSize, int bits, float *prepared, float *xsum, int begin,
                           int end);

// Fills w.scaleBias (bf16 scale | bf16 bias << 16 per group) when every
// scale and bias is exactly a bf16 value, as in MLX checkpoints; the integer
// matvec then reads those words instead of the fp32 copies.
void packScaleBias(WeightMatrix &w);

// Y[M, W.rows] = X · Wᵀ (+ bias) for affine W in the integer form; false
// when this layout or CPU has no integer GEMM (the caller uses the fp32 one).
bool affineGemmInt8(compute::ThreadPool &pool, const WeightMatrix &w, const float *X, int M, float *Y, const float *bias);
// Up to four products of the same X (same width and quantisation) in one
// parallel loop over all their panels, X quantised once.
struct AffineProduct {
    const WeightMatrix *w;
    float *Y;
    const float *bias;
};
bool affineGemmInt8(compute::ThreadPool &pool, const float *X, int M, const AffineProduct *products, int count);

// Rows coded for the integer GEMM ahead of it, one row at a time by the loop
// that makes them (a norm, SwiGLU), while the row is in that thread's cache:
// the GEMM then skips its own coding loop. Codes of a row are those the GEMM
// makes of it, so the products are the same bits.
struct CodedRows {
    int rows = 0, K = 0, groupSize = 0, block = 32;
    bool nibbleOrder = false;
    int8_t *codes = nullptr; // [rows][K]
    float *scales = nullptr; // [rows][K / block]
    float *sums = nullptr;   // [rows][K / groupSize]
    bool active() const { return codes != nullptr; }
};
// Bytes a CodedRows of `rows` rows of `cols` inputs needs at most (64-byte aligned).
size_t codedRowsBytes(int rows, int cols);
// Lays `rows` rows of w's layout out in `memory` (codedRowsBytes(rows,
// w.cols) of it) when products of that layout take the integer GEMM on this
// CPU; otherwise an inactive CodedRows (nothing to code).
CodedRows codedRowsFor(const WeightMatrix &w, int rows, void *memory);
void codeRow(const CodedRows &coded, int row, const float *x);
// affineGemmInt8 of the coded rows [firstRow, firstRow + M); false when the
// products do not match the coded layout (code nothing then: use the floats).
bool affineGemmInt8(compute::ThreadPool &pool, const CodedRows &coded, int firstRow, int M, const AffineProduct *products,
                    int count);

} // namespace kernels
} // namespace brintovale::qwen3
