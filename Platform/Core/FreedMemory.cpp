/*
 * Tunes glibc's malloc: one call gives back free pages, the other limits its arenas.
 */
#include "Platform/Core/FreedMemory.h"

#include <cstdlib>
#include <malloc.h>

namespace brintovale {

void returnFreedMemory() { malloc_trim(0); }

void limitThreadHeaps(int count)
{
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, count);
}

} // namespace brintovale
