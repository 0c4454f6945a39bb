#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
FileJobsSlot LaterServices::wireFileJobs(AppDelegate &) { return {}; }

} // namespace brintovale
