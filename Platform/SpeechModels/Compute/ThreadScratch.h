#pragma once
#include <cstddef>
#include <vector>

namespace brintovale::compute {

// Per-thread float buffers that only grow, for kernels run on pool workers.
// Each source keeps its own thread_local instance, so two sources never hand
// out the same buffer.
struct ThreadScratch {
    std::vector<float> bufs[2];
    std::vector<float> &get(int slot, size_t n)
    {
        if (bufs[slot].size() < n)
            bufs[slot].resize(n);
        return bufs[slot];
    }
};

} // namespace brintovale::compute
