#pragma once
#include "Services/LanguageModels/PostProcessMetrics.h"

#include <QString>
#include <optional>

namespace brintovale {

struct PostProcessLLMResponse {
    QString text;
    std::optional<PostProcessMetrics> metrics;
};

} // namespace brintovale
