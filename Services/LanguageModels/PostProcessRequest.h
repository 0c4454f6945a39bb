/*
 * Carries the input of one post-processing call as a plain value; requests are equal only when all
 * fields, including the nested context, match.
 */
#pragma once
#include "Models/DictationMode.h"
#include "Services/LanguageModels/PostProcessingContext.h"

namespace brintovale {

struct PostProcessRequest {
    QString rawText;
    DictationMode mode = DictationMode::dictate;
    double duration = 0;
    std::optional<QString> selectedText;
    PostProcessingContext context;
    bool operator==(const PostProcessRequest &) const = default;
};

} // namespace brintovale
