/*
 * Carries the result of a post-processing call as a tagged value: kind says which of the other
 * fields mean anything, and the four factories fill just those. Build outcomes through the
 * factories and check kind before reading text, metrics or error. Equality follows the same rule
 * and ignores fields the kind does not use.
 */
#pragma once
#include "Services/LanguageModels/PostProcessMetrics.h"
#include "Services/LanguageModels/TextPostProcessorError.h"

#include <QString>
#include <optional>

namespace brintovale {

enum class PostProcessUnchangedReason { emptyInput, rawASR, shortInput, directInjection, disabled };

// The result of one post-processing call; failures are reported here, never thrown.
struct PostProcessOutcome {
    enum class Kind { unchanged, processed, rawFallback, failed };
    Kind kind = Kind::unchanged;
    PostProcessUnchangedReason reason = PostProcessUnchangedReason::emptyInput; // unchanged
    QString text;                                                              // processed, rawFallback
    std::optional<PostProcessMetrics> metrics;                                 // processed
    std::optional<TextPostProcessorError> error;                               // rawFallback, failed

    static PostProcessOutcome unchanged(PostProcessUnchangedReason r) { return {Kind::unchanged, r, {}, {}, {}}; }
    static PostProcessOutcome processed(const QString &t, std::optional<PostProcessMetrics> m)
    {
        // The empty reason becomes the first enumerator, emptyInput, so reason says nothing for
        // kinds other than unchanged. The initialisers are positional and depend on the field
        // order above.
        return {Kind::processed, {}, t, m, {}};
    }
    static PostProcessOutcome rawFallback(const QString &t, const TextPostProcessorError &e)
    {
        return {Kind::rawFallback, {}, t, {}, e};
    }
    static PostProcessOutcome failed(const TextPostProcessorError &e) { return {Kind::failed, {}, {}, {}, e}; }

    bool operator==(const PostProcessOutcome &o) const
    {
        if (kind != o.kind)
            return false;
        switch (kind) {
        case Kind::unchanged: return reason == o.reason;
        case Kind::processed: return text == o.text && metrics == o.metrics;
        case Kind::rawFallback: return text == o.text && error == o.error;
        case Kind::failed: return error == o.error;
        }
        // Reached only if kind holds a value outside the enumerators.
        return false;
    }
};

} // namespace brintovale
