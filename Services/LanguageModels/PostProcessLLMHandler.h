#pragma once
#include "Services/LanguageModels/PostProcessLLMInvocation.h"
#include "Services/LanguageModels/PostProcessLLMResponse.h"

#include <functional>

namespace brintovale {

// A substitute for the network: when set, every model call goes to it. Called from
// worker threads; may throw.
using PostProcessLLMHandler = std::function<PostProcessLLMResponse(const PostProcessLLMInvocation &)>;

} // namespace brintovale
