/*
 * Turns the copies found of a model into one verdict, without touching the disk itself. select
 * returns either a finished readiness or a Canonicalization, a request to bring the chosen copy to
 * its target; the caller carries that out and hands the outcome to resolveCanonicalization. The
 * resulting readiness then passes through loadableLocation for the engine or importedFileReadiness
 * for file jobs.
 */
#include "Services/ModelStore/ModelSelectionPolicy.h"
#include "Models/L10n.h"

#include "Errors/TranscriptionError.h"

namespace brintovale {

using Kind = ManagedModelReadinessKind;

// The first ready candidate wins, so the order of the list is the order of preference and the
// caller must supply it sorted.
ModelSelectionPolicy::Verdict ModelSelectionPolicy::select(const std::vector<ManagedModelCandidate> &candidates,
                                                           const std::function<QString(const QString &)> &canonicalTargetFor,
                                                           const std::optional<QString> &missingFailureReason)
{
    std::vector<const ManagedModelCandidate *> usable;
    for (const auto &c : candidates)
        if (c.status.kind == ManagedModelCandidateStatus::Kind::ready)
            usable.push_back(&c);
    if (usable.empty())
        return failureReadiness(candidates, missingFailureReason);
    const ManagedModelCandidate &chosen = *usable.front();
    // A current copy in the hub layout is used where it lies, with no target worked out. Three
    // usable copies give a duplicateCount of 2.
    if (chosen.source == ManagedModelSourceTier::current && chosen.layout == ManagedModelLayout::hub) {
        ManagedModelReadiness r;
        r.readiness = Kind::ready;
        r.selectedSource = ManagedModelSourceTier::current;
        r.selectedRepoID = chosen.repoID;
        r.selectedURL = chosen.root;
        r.duplicateCount = int(usable.size()) - 1;
        return r;
    }
    Canonicalization c;
    c.source = chosen.root;
    c.target = canonicalTargetFor(chosen.repoID);
    c.repoID = chosen.repoID;
    c.sourceTier = chosen.source;
    c.usableCount = int(usable.size());
    // Notes whether a usable copy of the same repository already sits at the target, even though
    // another was ranked ahead of it. resolveCanonicalization needs this to count the duplicates.
    // Standardized paths keep a different spelling from hiding the match.
    const QString target = ManagedModelPaths::standardized(c.target);
    for (const auto *u : usable)
        if (u->repoID == chosen.repoID && u->source == ManagedModelSourceTier::current
            && u->layout == ManagedModelLayout::hub && ManagedModelPaths::standardized(u->root) == target)
            c.existingCanonicalPresent = true;
    return c;
}

// Incompatible outranks incomplete wherever they stand in the list, and the first of its kind is
// reported: for an incomplete copy followed by an incompatible one, the second is. With neither,
// the model is missing and only the caller's reason is passed on.
ManagedModelReadiness ModelSelectionPolicy::failureReadiness(const std::vector<ManagedModelCandidate> &candidates,
                                                             const std::optional<QString> &missingFailureReason)
{
    const ManagedModelCandidate *best = nullptr;
    for (const auto &c : candidates)
        if (c.status.kind == ManagedModelCandidateStatus::Kind::incompatible) {
            best = &c;
            break;
        }
    if (!best)
        for (const auto &c : candidates)
            if (c.status.kind == ManagedModelCandidateStatus::Kind::incomplete) {
                best = &c;
                break;
            }
    ManagedModelReadiness r;
    if (!best) {
        r.readiness = Kind::missing;
        r.failureReason = missingFailureReason;
        return r;
    }
    r.readiness = best->status.kind == ManagedModelCandidateStatus::Kind::incompatible ? Kind::incompatible
                                                                                        : Kind::incomplete;
    r.selectedSource = best->source;
    r.selectedRepoID = best->repoID;
    r.selectedURL = best->root;
    r.failureReason = best->status.reason;
    return r;
}

ManagedModelReadiness ModelSelectionPolicy::resolveCanonicalization(const Canonicalization &c,
                                                                    const CanonicalizationOutcome &outcome)
{
    ManagedModelReadiness r;
    r.selectedSource = c.sourceTier;
    r.selectedRepoID = c.repoID;
    switch (outcome.kind) {
    case CanonicalizationOutcome::Kind::alreadyCanonical:
        r.readiness = Kind::ready;
        r.selectedURL = c.target;
        // No copy was added, so all usable ones but the one in use are duplicates; max keeps a
        // count of 0 from becoming -1.
        r.duplicateCount = std::max(c.usableCount - 1, 0);
        break;
    case CanonicalizationOutcome::Kind::canonicalized:
        r.readiness = Kind::ready;
        r.selectedURL = c.target;
        // The target now holds a copy that was not in the count unless one was already there. Two
        // usable copies leave 2 duplicates when the target was empty, and 1 when one of them was
        // at the target.
        r.duplicateCount = std::max(c.usableCount - (c.existingCanonicalPresent ? 1 : 0), 0);
        break;
    case CanonicalizationOutcome::Kind::failed:
        // After a failure the source stays selected. A bundled source remains ready and loads with
        // a notice, while any other becomes legacyReady, which loadableLocation refuses until a
        // migration succeeds.
        r.selectedURL = c.source;
        r.duplicateCount = std::max(c.usableCount - 1, 0);
        if (c.sourceTier == ManagedModelSourceTier::bundle) {
            r.readiness = Kind::ready;
            r.failureReason = L10n::translated(QStringLiteral("本地副本未保存，可继续使用随应用提供的模型"));
        } else {
            r.readiness = Kind::legacyReady;
            r.failureReason = L10n::render(QStringLiteral("迁移失败，可重试：{0}"), {L10n::translated(outcome.message)});
        }
        break;
    }
    return r;
}

// Throws unless the model is ready and both folder and repository are known. A failureReason does
// not block a ready model, so a bundled copy that could not be saved locally still loads.
LoadableModelLocation ModelSelectionPolicy::loadableLocation(const std::optional<ManagedModelReadiness> &readiness)
{
    if (!readiness)
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
    if (readiness->readiness == Kind::ready && readiness->selectedURL && readiness->selectedRepoID)
        return {*readiness->selectedURL, *readiness->selectedRepoID};
    throw TranscriptionError::engineInitFailed(
        readiness->failureReason.value_or(QStringLiteral("Qwen3-ASR 模型尚未就绪，请先完成本地模型检查")));
}

// Checking takes precedence over blocked, and the main model's reason over a companion's. With the
// main model missing, a companion still checking gives checking, while an incomplete one gives
// blocked with the main model's reason.
ImportedTranscriptionReadiness
ModelSelectionPolicy::importedFileReadiness(const std::optional<ManagedModelReadiness> &main,
                                            const std::vector<std::optional<ManagedModelReadiness>> &companions)
{
    using R = ImportedTranscriptionReadiness;
    if (!main || main->readiness == Kind::checking)
        return {R::Kind::checking, {}};
    std::optional<QString> reason;
    if (main->readiness != Kind::ready)
        reason = main->failureReason.value_or(QStringLiteral("主识别模型尚未就绪，请先完成下载。"));
    // The loop goes on after a reason is found, because a later companion may still be checking.
    // Only the first reason is kept, and an empty list leaves the answer to the main model.
    for (const auto &c : companions) {
        if (!c || c->readiness == Kind::checking)
            return {R::Kind::checking, {}};
        if (c->readiness == Kind::ready)
            continue;
        if (!reason)
            reason = c->failureReason.value_or(QStringLiteral("文件转录专用模型尚未就绪，请先完成下载。"));
    }
    if (reason)
        return {R::Kind::blocked, *reason};
    return {R::Kind::ready, {}};
}

} // namespace brintovale
