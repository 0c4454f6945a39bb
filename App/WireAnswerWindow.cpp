#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
AnswerWindowSlot LaterServices::wireAnswerWindow(AppDelegate &) { return {}; }

} // namespace brintovale
