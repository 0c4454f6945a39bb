#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
DJIMicSlot LaterServices::wireDJIMic(AppDelegate &) { return {}; }

} // namespace brintovale
