#include "Platform/SpeechModels/Compute/ScratchBuffer.h"

#include "Platform/SpeechModels/Compute/ThreadPool.h"

#include <new>
#include <sys/mman.h>

namespace brintovale::compute {

namespace {
constexpr size_t kHuge = size_t(2) << 20;
}

ScratchBuffer::~ScratchBuffer() { release(); }

void ScratchBuffer::release()
{
    if (m_map)
        munmap(m_map, m_size);
    m_map = nullptr;
    m_size = 0;
}

void *ScratchBuffer::reserve(size_t bytes, ThreadPool *pool)
{
    if (bytes <= m_size && m_map)
        return m_map;
    release();
    if (bytes == 0)
        return nullptr;
    const size_t size = (bytes + kHuge - 1) / kHuge * kHuge;
    // Over-map by one huge page so the used range can start on a 2 MiB boundary.
    void *raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    auto *base = static_cast<uint8_t *>(raw);
    auto *aligned = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
    if (aligned > base)
        munmap(base, size_t(aligned - base));
    const size_t tail = size_t(base + size + kHuge - (aligned + size));
    if (tail)
        munmap(aligned + size, tail);
#ifdef MADV_HUGEPAGE
    madvise(aligned, size, MADV_HUGEPAGE);
#endif
    // Fault the range in with one call rather than a fault per page (a no-op
    // before Linux 5.14, where the pages come one fault at a time as before).
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    constexpr size_t kSlice = 8 * kHuge;
    if (pool && size > kSlice)
        pool->parallelRanges(int64_t(size / kHuge), int64_t(kSlice / kHuge), [&](int64_t h0, int64_t h1) {
            madvise(aligned + size_t(h0) * kHuge, size_t(h1 - h0) * kHuge, MADV_POPULATE_WRITE);
        });
    else
        madvise(aligned, size, MADV_POPULATE_WRITE);
    m_map = aligned;
    m_size = size;
    return m_map;
}

} // namespace brintovale::compute
