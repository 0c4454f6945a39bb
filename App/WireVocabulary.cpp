#include "App/LaterServices.h"

namespace brintovale {

// Not built yet: the null form, which reports "not available".
VocabularySlot LaterServices::wireVocabulary(AppDelegate &) { return {}; }

} // namespace brintovale
