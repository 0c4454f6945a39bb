#include "Services/SelfCheck/HeadlessCheckHost.h"

namespace brintovale {

HeadlessCheckHost::~HeadlessCheckHost() = default;

} // namespace brintovale
