/*
 * Sizes and holds the storage behind Bf16Panels. allocate gets aligned memory it owns and passes
 * it through attach, which sets the shape; attach alone borrows the caller's.
 */
#include "Platform/SpeechModels/Qwen3/Bf16Panels.h"

#include <cstdlib>
#include <new>

namespace brintovale::qwen3 {

void Bf16Panels::Free::operator()(uint32_t *p) const { std::free(p); }

size_t Bf16Panels::bytesFor(int r, int c, int w)
{
    // 3 x 5 at width 16 is 1 panel * 3 pairs * 16 words * 4 = 192 bytes.
    return size_t((r + w - 1) / w) * size_t((c + 1) / 2) * size_t(w) * 4;
}

void Bf16Panels::attach(int r, int c, uint32_t *storage, int w)
{
    width = w;
    rows = r;
    cols = c;
    pairs = (c + 1) / 2;
    codes = Codes::Bf16;
    scales.clear();
    m_storage.reset();
    words = storage;
}

void Bf16Panels::allocate(int r, int c, int w)
{
    const size_t n = bytesFor(r, c, w);
    // aligned_alloc wants a size that is a multiple of the alignment.
    void *p = std::aligned_alloc(64, (n + 63) / 64 * 64);
    if (!p && n)
        throw std::bad_alloc();
    // attach drops the owned block, so ownership is taken after it.
    attach(r, c, static_cast<uint32_t *>(p), w);
    m_storage.reset(words);
}

} // namespace brintovale::qwen3
