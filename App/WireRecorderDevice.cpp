#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
RecorderDeviceSlot LaterServices::wireRecorderDevice(AppDelegate &) { return {}; }

} // namespace brintovale
