#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
HUDSlot LaterServices::wireHUD(AppDelegate &) { return {}; }

} // namespace brintovale
