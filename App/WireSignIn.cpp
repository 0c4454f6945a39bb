#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
SignInSlot LaterServices::wireSignIn(AppDelegate &) { return {}; }

} // namespace brintovale
