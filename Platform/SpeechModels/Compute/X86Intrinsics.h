#pragma once
// The x86 intrinsics, for sources whose wider-ISA functions carry their own
// target attributes and run only behind a cpuid check. COMPUTE_X86 says they exist.
#if defined(__x86_64__)
// GCC 12 warns about the intrinsics headers' own undefined-vector idiom.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define COMPUTE_X86 1
#endif
