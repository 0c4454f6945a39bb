#include "Platform/Core/FreedMemory.h"

#include <malloc.h>

namespace brintovale {

void returnFreedMemory() { malloc_trim(0); }

} // namespace brintovale
