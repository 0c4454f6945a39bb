#include "Services/DictationSession/DictationDeliveryBindings.h"

#include "Platform/Core/ProcessIdentity.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Workspace/RunningApplication.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/AccessibilityDeliveryGuidance.h"
#include "Services/Delivery/DictationDeliveryReport.h"
#include "Services/Delivery/DictationDeliveryService.h"
#include "Services/Delivery/PreparedDeliveryAdmission.h"
#include "Services/Delivery/PreparedDictationDelivery.h"
#include "Services/Delivery/PreparedDictationDeliveryTarget.h"
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Services/Delivery/VocabularyDeliveryLearner.h"
#include "Services/DictationSession/DictationDeliveryError.h"
#include "Services/DictationSession/DictationSessionDependencies.h"

namespace brintovale {

namespace {

using Receipt = PreparedDictationDelivery::ClipboardReceipt;

Receipt toDelivery(const DictationClipboardReceipt &r) { return {r.changeCount, r.text}; }
DictationClipboardReceipt fromDelivery(const Receipt &r) { return {r.changeCount, r.text}; }

void completeConfig(DictationDeliveryBindings::Config &config)
{
    if (!config.pasteboard)
        config.pasteboard = []() -> Pasteboard & { return Pasteboard::general(); };
    if (!config.frontmostApplication)
        config.frontmostApplication = [] { return Workspace::shared().frontmostApplication(); };
    if (!config.ladder)
        config.ladder = &DictationDeliveryBindings::realLadder;
}

} // namespace

TranscriptionRecord::DeliveryMethod DictationDeliveryBindings::recordMethod(RealtimeDictationDeliveryMethod method)
{
    using M = TranscriptionRecord::DeliveryMethod;
    switch (method) {
    case RealtimeDictationDeliveryMethod::directTextField: return M::directTextField;
    case RealtimeDictationDeliveryMethod::pasteCGEvent: return M::pasteCGEvent;
    case RealtimeDictationDeliveryMethod::pasteAppleScript: return M::pasteAppleScript;
    case RealtimeDictationDeliveryMethod::clipboardOnly: return M::clipboardOnly;
    }
    return M::clipboardOnly;
}

QCoro::Task<DictationDeliveryBindings::LadderResult> DictationDeliveryBindings::realLadder(QString text,
                                                                                         LadderContext context)
{
    auto climbing = DictationDeliveryService::attemptTextDelivery(text, QStringLiteral("dictationSession"), context,
                                                                  &AccessibilityDeliveryGuidance::present);
    const TextDeliveryAttemptResult result = co_await std::move(climbing);
    co_return LadderResult{result.method, result.clipboardVerified, result.pasteKeystrokeSent};
}

QCoro::Task<DictationDeliveryReport> DictationDeliveryBindings::deliverWithContext(Config config, QString text,
                                                                                  bool headless, DictationMode mode,
                                                                                  QUuid sourceEventID)
{
    // A headless run has no one to deliver to: the text waits for recovery.
    if (headless)
        co_return DictationDeliveryReport{DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::attention};
    completeConfig(config);
    LadderContext context;
    if (const auto front = config.frontmostApplication(); front && !front->bundleIdentifier.isEmpty())
        context.frontmostBundleID = front->bundleIdentifier;
    context.mode = mode;
    context.sourceEventID = sourceEventID;

    auto climbing = config.ladder(text, context);
    const LadderResult result = co_await std::move(climbing);
    if (config.noteDeliveryMethod)
        config.noteDeliveryMethod(recordMethod(result.method));
    if (result.method != RealtimeDictationDeliveryMethod::clipboardOnly)
        co_return DictationDeliveryReport{DictationDeliveryOutcome::confirmedDelivery, RecoveryDisposition::background};
    if (result.clipboardVerified)
        co_return DictationDeliveryReport{DictationDeliveryOutcome::clipboardAvailable, RecoveryDisposition::background};
    // One more look: the ladder may have missed a write that did land.
    const std::optional<QString> now = config.pasteboard().string();
    if (now && *now == text)
        co_return DictationDeliveryReport{DictationDeliveryOutcome::clipboardAvailable, RecoveryDisposition::background};
    throw DictationDeliveryError::clipboardWriteFailed();
}

void DictationDeliveryBindings::bind(DictationSessionDependencies &deps, Config config)
{
    completeConfig(config);
    auto note = config.noteDeliveryMethod;
    auto noteNone = [note] {
        if (note)
            note(std::nullopt);
    };

    // The live single run delivers through the ladder; plain delivery is a no-op.
    deps.deliver = [noteNone](const QString &, DictationRequest::Execution) -> QCoro::Task<DictationDeliveryOutcome> {
        noteNone();
        co_return DictationDeliveryOutcome::unconfirmedDelivery;
    };
    // Two-stage runs deliver through their own hand-off, which the live flow never creates.
    deps.deliverPrepared = [noteNone](const QString &, const TwoStageDictationHandoff &)
        -> QCoro::Task<DictationDeliveryOutcome> {
        noteNone();
        co_return DictationDeliveryOutcome::unconfirmedDelivery;
    };
    deps.deliverReporting = nullptr;
    deps.deliverWithContext = nullptr;
    deps.deliverWithContextReporting = [config](const QString &text, DictationRequest::Execution execution,
                                                DictationMode mode, const QUuid &sourceEventID) {
        return deliverWithContext(config, text, execution == DictationRequest::Execution::headless, mode, sourceEventID);
    };
    deps.copyLatestText = [](const QString &text) -> std::optional<DictationClipboardReceipt> {
        const auto receipt = PreparedDictationDelivery::copyLatestText(text);
        if (!receipt)
            return std::nullopt;
        return fromDelivery(*receipt);
    };
    deps.admissionAllowsCompatibility = [](const PreparedDeliveryAdmission &admission) {
        return !admission.target && admission.compatibilityEligible;
    };
    deps.deliverCompatibility = [noteNone](const QString &text, const PreparedDeliveryAdmission &admission,
                                           const DictationClipboardReceipt &receipt, std::function<bool()> isCancelled) {
        noteNone();
        return PreparedDictationDelivery::deliverCompatibilityReporting(text, admission, toDelivery(receipt), std::nullopt,
                                                                        std::move(isCancelled));
    };
    deps.deliverTerminal = [noteNone](const QString &text, const PreparedDeliveryAdmission &admission,
                                      const DictationClipboardReceipt &receipt, std::function<bool()> isCancelled) {
        noteNone();
        return PreparedDictationDelivery::deliverTerminalReporting(text, admission, toDelivery(receipt), std::nullopt,
                                                                   std::move(isCancelled));
    };
    deps.confirmCompatibility = [](const QString &text, const PreparedDeliveryAdmission &admission) {
        return PreparedDictationDelivery::ownFieldShowsPaste(text, admission);
    };
    deps.deliverContinuous = [noteNone](const QString &text, const std::shared_ptr<PreparedDictationDeliveryTarget> &target,
                                        const DictationClipboardReceipt &receipt, std::function<bool()> isCancelled) {
        noteNone();
        return PreparedDictationDelivery::deliverContinuousReporting(text, target, std::nullopt, toDelivery(receipt),
                                                                     std::move(isCancelled));
    };
    deps.endLearningWatch = []() -> QCoro::Task<void> {
        if (const std::shared_ptr<VocabularyDeliveryLearner> learner = VocabularyDeliveryLearner::shared())
            co_await learner->cancelActiveDeliveryForNewDelivery();
    };
    deps.readDeliveryTargetAhead = [](const std::shared_ptr<PreparedDictationDeliveryTarget> &target) {
        if (target)
            target->readAhead();
    };
    if (auto queueSync = config.queueSync) {
        // The text must be in place before the clipboard changes, not yet durable:
        // a crash of this process cannot lose a completed write, and the sync follows
        // at once on the writer thread; only a power loss in between can lose it.
        deps.saveUndeliveredText = [queueSync](const QString &folder, const QUuid &sourceEventID, DictationMode mode,
                                               const QString &text) {
            UndeliveredTextCheckpoint::saveUnsynced(folder, sourceEventID, mode, text);
            queueSync([folder] { return UndeliveredTextCheckpoint::sync(folder); });
        };
    } else {
        deps.saveUndeliveredText = [](const QString &folder, const QUuid &sourceEventID, DictationMode mode,
                                      const QString &text) { UndeliveredTextCheckpoint::save(folder, sourceEventID, mode, text); };
    }
    deps.keepUndeliveredTarget = [queueSync = config.queueSync](const QString &folder, const QUuid &sourceEventID,
                                                                const std::shared_ptr<PreparedDictationDeliveryTarget> &target,
                                                                const QString &text) {
        if (!target || !target->cohortRef || !target->cohortRef->element)
            return;
        const AXElement &field = *target->cohortRef->element;
        const QString process = ProcessIdentity::of(target->pid);
        if (process.isEmpty() || field.bus().isEmpty() || field.path().isEmpty())
            return;
        // What stays of the field once the paste replaced its selection.
        const QString staying = target->baseline.inserting(QString()).value;
        const UndeliveredTextCheckpoint::PasteTarget kept{process, field.bus(), field.path(),
                                                          UndeliveredTextCheckpoint::occurrences(staying, text)};
        // No wait for the disk, as the checkpoint's own first write.
        if (UndeliveredTextCheckpoint::keepPasteTarget(folder, sourceEventID, kept) && queueSync)
            queueSync([folder] { return UndeliveredTextCheckpoint::sync(folder); });
    };
    deps.updateUndeliveredDisposition = [queueSync = config.queueSync](const QString &folder,
                                                                       const std::optional<QUuid> &matching,
                                                                       RecoveryDisposition disposition) {
        // Only a lowering waits for no disk: lost to a power loss, the checkpoint asks
        // for attention it no longer needs, never the other way round.
        const bool later = queueSync && disposition == RecoveryDisposition::background;
        UndeliveredTextCheckpoint::updateUndeliveredDisposition(folder, matching, disposition, !later);
        if (later)
            queueSync([folder] { return UndeliveredTextCheckpoint::sync(folder); });
    };
    deps.ackUndeliveredText = [](const QString &folder) { UndeliveredTextCheckpoint::remove(folder); };
}

} // namespace brintovale
