#pragma once
#include <cstddef>
#include <cstdint>

namespace brintovale::compute {

class ThreadPool;

// Working memory kept between calls: a private anonymous mapping, 2 MiB aligned,
// advised for transparent huge pages and populated when it is made. First
// touches of fresh pages cost far more than the arithmetic on them on some
// machines (virtualised ones above all), so the encoder reuses its buffers
// instead of allocating them per clip. Growing discards the contents; reserve
// only what will be used, since all of it becomes resident.
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer &) = delete;
    ScratchBuffer &operator=(const ScratchBuffer &) = delete;

    // At least `bytes` of 64-byte aligned memory; contents unspecified. With a
    // pool its workers populate it in slices (a few hundred MB take the kernel
    // a fraction of a second to zero on one core).
    void *reserve(size_t bytes, ThreadPool *pool = nullptr);
    template <class T> T *get(size_t n) { return static_cast<T *>(reserve(n * sizeof(T))); }
    size_t capacity() const { return m_size; }

private:
    void release();
    void *m_map = nullptr;
    size_t m_size = 0;
};

} // namespace brintovale::compute
