#pragma once
#include "Models/DictationMode.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/Delivery/VocabularyDeliveryContext.h"
#include "Services/DictationState/RealtimeDictationDeliveryMethod.h"
#include "Services/History/TranscriptionRecord.h"

#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class Pasteboard;
struct DictationDeliveryReport;
struct DictationSessionDependencies;
struct RunningApplication;

// The session ports that put the final text somewhere: the single-run delivery
// ladder with its report mapping, the prepared deliveries of continuous rounds,
// the clipboard receipt and the undelivered-text checkpoint. Main thread.
class DictationDeliveryBindings {
public:
    // What the ladder tells about one delivery.
    struct LadderResult {
        RealtimeDictationDeliveryMethod method = RealtimeDictationDeliveryMethod::clipboardOnly;
        bool clipboardVerified = false;
        bool pasteKeystrokeSent = false;
    };
    // The run the text belongs to, handed to the ladder for vocabulary learning.
    using LadderContext = VocabularyDeliveryContext;
    using Ladder = std::function<QCoro::Task<LadderResult>(const QString &text, const LadderContext &context)>;

    struct Config {
        // The delivery ladder; the real one (path "dictationSession", the
        // accessibility guidance, every operation at its default) when absent.
        Ladder ladder;
        std::function<Pasteboard &()> pasteboard;                                  // the general pasteboard
        std::function<std::optional<RunningApplication>()> frontmostApplication; // the shared workspace
        // Told which rung delivered each text, so the record names the real method.
        std::function<void(std::optional<TranscriptionRecord::DeliveryMethod>)> noteDeliveryMethod;
        // Runs a job on a writer thread, in the order queued. With it the final text's
        // checkpoint (and its lowering to background after the paste) is only written
        // on the way and synced there; without it, synced in place.
        std::function<void(std::function<bool()> job)> queueSync;
    };

    // Fills deliver, deliverPrepared, deliverWithContextReporting, copyLatestText,
    // admissionAllowsCompatibility, deliverCompatibility, deliverContinuous and the
    // three checkpoint ports.
    static void bind(DictationSessionDependencies &deps, Config config);

    // The single-run delivery: nothing for a headless run; otherwise the ladder,
    // its result mapped to a report (a clipboard ending that cannot be proven
    // fails with DictationDeliveryError).
    static QCoro::Task<DictationDeliveryReport> deliverWithContext(Config config, QString text, bool headless,
                                                                   DictationMode mode, QUuid sourceEventID);

    static QCoro::Task<LadderResult> realLadder(QString text, LadderContext context);

    static TranscriptionRecord::DeliveryMethod recordMethod(RealtimeDictationDeliveryMethod method);
};

} // namespace brintovale
