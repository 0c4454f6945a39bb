#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
NoteTakerSlot LaterServices::wireNoteTaker(AppDelegate &) { return {}; }

} // namespace brintovale
