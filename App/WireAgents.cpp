#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
AgentsSlot LaterServices::wireAgents(AppDelegate &) { return {}; }

} // namespace brintovale
