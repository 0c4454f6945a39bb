/*
 * Holds how a run ended as exactly one alternative of a variant, built through the static
 * factories and read through as<T>(). Recovery data can accompany every ending except Ignored, and
 * recoveryValue finds it whichever alternative is held. recordIDValue builds on that lookup, but
 * lets a completed run answer for itself first.
 */
#pragma once
#include "Services/DictationState/DictationCompleted.h"
#include "Services/DictationState/DictationIgnoredReason.h"
#include "Services/DictationState/DictationNoContentReason.h"
#include "Services/DictationState/DictationStage.h"

#include <variant>

namespace brintovale {

// The one terminal value of a dictation run.
struct DictationResult {
    struct NoContent {
        DictationNoContentReason reason = DictationNoContentReason::trivialTranscript;
        std::optional<DictationRecovery> recovery;
        friend bool operator==(const NoContent &, const NoContent &) = default;
    };
    struct Cancelled {
        std::optional<DictationRecovery> recovery;
        friend bool operator==(const Cancelled &, const Cancelled &) = default;
    };
    struct Failed {
        DictationStage stage = DictationStage::asr;
        QString error;
        bool retryable = true;
        std::optional<DictationRecovery> recovery;
        friend bool operator==(const Failed &, const Failed &) = default;
    };
    struct Ignored {
        DictationIgnoredReason reason = DictationIgnoredReason::busy;
        friend bool operator==(const Ignored &, const Ignored &) = default;
    };

    // The order matters: a variant default-constructs its first alternative, so a
    // value-initialized result would read as completed. Build results through the factories.
    std::variant<DictationCompleted, NoContent, Cancelled, Failed, Ignored> value;

    static DictationResult completed(DictationCompleted c) { return {std::move(c)}; }
    static DictationResult noContent(DictationNoContentReason r, std::optional<DictationRecovery> rec = std::nullopt)
    {
        return {NoContent{r, std::move(rec)}};
    }
    static DictationResult cancelled(std::optional<DictationRecovery> rec = std::nullopt) { return {Cancelled{std::move(rec)}}; }
    static DictationResult failed(DictationStage stage, QString error, bool retryable,
                                  std::optional<DictationRecovery> rec = std::nullopt)
    {
        return {Failed{stage, std::move(error), retryable, std::move(rec)}};
    }
    static DictationResult ignored(DictationIgnoredReason r) { return {Ignored{r}}; }

    // Returns null when another alternative is held. The pointer refers into this object, so it
    // must not outlive the result or an assignment to value.
    template <typename T> const T *as() const { return std::get_if<T>(&value); }
    bool isCompleted() const { return as<DictationCompleted>() != nullptr; }
    bool isCancelled() const { return as<Cancelled>() != nullptr; }

    std::optional<DictationRecovery> recoveryValue() const;
    std::optional<QUuid> recordIDValue() const;

    friend bool operator==(const DictationResult &, const DictationResult &) = default;
};

// Returns a copy. Empty means either that the run was ignored or that its ending carries no
// recovery; callers that must tell these apart have to test for Ignored.
inline std::optional<DictationRecovery> DictationResult::recoveryValue() const
{
    if (auto c = as<DictationCompleted>()) return c->recovery;
    if (auto n = as<NoContent>()) return n->recovery;
    if (auto c = as<Cancelled>()) return c->recovery;
    if (auto f = as<Failed>()) return f->recovery;
    return std::nullopt;
}

inline std::optional<QUuid> DictationResult::recordIDValue() const
{
    // A completed run answers with its own recordID and stops here, so a recovery it also carries
    // is not consulted.
    if (auto c = as<DictationCompleted>())
        return c->recordID;
    if (as<Ignored>())
        return std::nullopt;
    // The recovery's recordID is optional too: a failed run whose recovery names no record gives
    // the same empty answer as one without recovery.
    if (auto r = recoveryValue())
        return r->recordID;
    return std::nullopt;
}

} // namespace brintovale
