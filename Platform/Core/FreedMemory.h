#pragma once

namespace brintovale {

// Returns freed heap memory to the system, from every thread's heap: after a large
// release, or after work whose passing peak would otherwise stay resident.
void returnFreedMemory();

// Caps the number of heaps the allocator keeps for the process's threads at
// `count`, unless MALLOC_ARENA_MAX already says otherwise. Each heap keeps what
// its threads freed and never gives back a page still partly in use; with one a
// thread, dozens of them each held some of it. Called before any thread starts.
void limitThreadHeaps(int count);

} // namespace brintovale
