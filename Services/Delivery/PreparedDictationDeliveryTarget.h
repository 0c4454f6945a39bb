#pragma once
#include "Services/Delivery/AXRetainedTextSnapshot.h"
#include "Services/Delivery/AXRetainedTextTarget.h"
#include "Services/Delivery/PreparedDeliveryAdmission.h"
#include "Services/Delivery/PreparedDeliveryCohort.h"

#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// The text field captured at recording start, watched until its one delivery.
// Main thread only.
class PreparedDictationDeliveryTarget : public std::enable_shared_from_this<PreparedDictationDeliveryTarget> {
public:
    enum class CaptureFailureReason { invalidSelection, observerRegistrationFailed, targetChangedDuringCapture };
    static QString toString(CaptureFailureReason reason);

    using ReadFocused = std::function<std::optional<AXRetainedTextSnapshot>()>;
    using ObserveDetailed = std::function<AXObservationResult(std::function<void(AXRetainedTargetChange)>)>;
    using Failure = std::function<void(CaptureFailureReason, std::optional<QString>)>;

    // Captures the focused field of the front application (or the record of that
    // application when no field can be captured). While `focusLent` (a clipboard
    // write of ours holds the keyboard focus, or a delivery whose write lent it is
    // still underway; by default the pasteboard's own account of it), the capture
    // waits for the focus to come back and no delivery to be underway, at most
    // `focusDeadlineMs`: the admission returned then carries only the pending capture.
    static PreparedDeliveryAdmission captureAdmission();
    static PreparedDeliveryAdmission captureAdmission(const std::function<bool()> &focusLent, int focusDeadlineMs);

    // Builds a target, or nothing (after calling `failure`).
    static std::shared_ptr<PreparedDictationDeliveryTarget>
    create(qint32 pid, AXRetainedTextSnapshot original, QUuid diagnosticCaptureID,
           std::shared_ptr<PreparedDeliveryCohort> cohort, ReadFocused readFocused, ObserveDetailed observeDetailed,
           std::function<bool()> appInstanceIsCurrent, Failure failure);

    // The process-wide registry of cohorts.
    static std::shared_ptr<PreparedDeliveryCohort> cohort(qint32 pid, const AXElement &element, const AXElement &window);
    static std::vector<std::shared_ptr<PreparedDeliveryCohort>> &cohorts();

    bool unchanged();
    // Reads the field while the recognizer runs, so that the paste has to ask only
    // whether it still holds the focus. Only a field that is as it was captured
    // qualifies; a change of its content or focus reported since sends the paste
    // back to a full read.
    void readAhead();
    bool refreshBaselineIfStale();
    bool beginCohortTransaction(const AXRetainedTextSnapshot &expected);
    void commitCohortTransaction(const AXRetainedTextSnapshot &expected);
    void abortCohortTransaction();
    void invalidate();

    void handleFocusChange();
    void handleContentChange();
    void transactionCommitted(const PreparedDeliveryCohort::Transaction &transaction);
    void transactionAborted(const PreparedDeliveryCohort::Transaction &transaction);

    QString shortCaptureID() const;
    // The content read proves the paste of `text` arrived: exactly the expected
    // content, or for a terminal (which shows only its screen) the text's tail
    // newly on screen.
    bool showsPaste(const AXRetainedTextSnapshot &now, const AXRetainedTextSnapshot &expected, const QString &text) const;

    qint32 pid = 0;
    AXRetainedTextSnapshot original;
    QUuid diagnosticCaptureID;
    std::shared_ptr<PreparedDeliveryCohort> cohortRef;
    ReadFocused readFocused;
    // The field still holds the focus and its window is the active one (optional).
    std::function<bool()> stillFocused;
    std::function<bool()> appInstanceIsCurrent;
    std::shared_ptr<void> observation;
    // Told of every change of the field's content (a confirmation waiting on it).
    std::function<void()> contentObserver;
    bool invalidated = false;
    bool posted = false;
    // The paste keys went out.
    bool pasteKeysSent = false;
    AXRetainedTextSnapshot baseline;
    std::optional<AXRetainedTextSnapshot> selfPostReceipt;
    std::optional<AXRetainedTextSnapshot> expectedSelfPost;
    int bufferedContentEvents = 0;
    bool bufferedContentSawUnexpectedValue = false;
    std::optional<QUuid> cohortTransactionID;
    bool needsRefresh = false;
    bool refreshAttempted = false;
    // The captured object's accessible role is a terminal.
    bool terminal = false;
    // Changes of the field's content reported so far, and how many there had
    // been when the confirmation's last pause ended.
    int contentChanges = 0;
    std::optional<int> contentChangesAtPauseEnd;
    // The content changes counted when the read ahead found the field unchanged.
    std::optional<int> readAheadAtChanges;

private:
    static PreparedDeliveryAdmission captureAdmissionNow();
    void resetBuffered()
    {
        bufferedContentEvents = 0;
        bufferedContentSawUnexpectedValue = false;
    }
};

// Values equal as text: compared under Unicode canonical equivalence, any one-unit
// line break (line feed, carriage return, line or paragraph separator) as any other.
bool equalAsText(const QString &a, const QString &b);

} // namespace brintovale
