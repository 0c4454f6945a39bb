#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
HistorySlot LaterServices::wireHistory(AppDelegate &) { return {}; }

} // namespace brintovale
