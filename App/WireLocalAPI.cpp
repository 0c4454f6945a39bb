#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
LocalAPISlot LaterServices::wireLocalAPI(AppDelegate &) { return {}; }

} // namespace brintovale
