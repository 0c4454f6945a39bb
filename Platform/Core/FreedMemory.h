#pragma once

namespace brintovale {

// Returns freed heap memory to the system, from every thread's heap: after a large
// release, or after work whose passing peak would otherwise stay resident.
void returnFreedMemory();

} // namespace brintovale
