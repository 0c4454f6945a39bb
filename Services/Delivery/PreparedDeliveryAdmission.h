#pragma once
#include "Platform/Workspace/RunningApplication.h"
#include "Services/Delivery/AXCaptureFailureReason.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class PreparedDictationDeliveryTarget;
class PendingDeliveryCapture;
struct TerminalDeliveryTarget;

// What a recording start captured for its later delivery: a live target, or the
// record of the front application that decides whether a blind paste may be tried.
struct PreparedDeliveryAdmission {
    std::shared_ptr<PreparedDictationDeliveryTarget> target;
    std::optional<qint32> admissionPID;
    std::optional<QString> admissionBundleID;
    bool compatibilityEligible = false;
    std::optional<AXCaptureFailureReason> captureFailureReason;
    std::optional<RunningApplication> appInstance;
    // At delivery time: is that same application instance still running and in front.
    std::function<bool()> appInstanceIsCurrent;
    // A terminal window without accessible text, admitted by its window.
    std::shared_ptr<TerminalDeliveryTarget> terminalTarget;
    // Our own focused field, when our window was in front: its text at the capture,
    // and a read of it now (nothing once the field is gone).
    QString ownFieldTextAtCapture;
    std::function<std::optional<QString>()> readOwnField;
    // Types the text into that field in-process, as a keyboard's input would land
    // (false: the field lost the focus, went or takes no text).
    std::function<bool(const QString &)> insertIntoOwnField;
    // Set while the capture waits for the keyboard focus to come back: everything
    // above is empty then, and PendingDeliveryCapture::settled gives what it found.
    std::shared_ptr<PendingDeliveryCapture> pendingCapture;
};

} // namespace brintovale
