/*
 * Holds the settings that accompany a request as one comparable value; an unset optional differs
 * from one holding an empty string.
 */
#pragma once
#include "Services/LanguageModels/ActiveSkillSnapshot.h"

#include <QString>
#include <optional>

namespace brintovale {

struct PostProcessingContext {
    ActiveSkillSnapshot skills;
    bool directInjection = false;
    bool hasVocabulary = false;
    std::optional<QString> targetLanguage;
    std::optional<QString> appName;
    bool webSearchEnabled = false;
    bool operator==(const PostProcessingContext &) const = default;
};

} // namespace brintovale
