#pragma once
#include "Services/Delivery/VocabularyDeliveryLearner.h"
#include "Services/Vocabulary/EditCaptureMachine.h"
#include "Services/Vocabulary/VocabularyCorrectionStrategy.h"
#include "Services/Vocabulary/VocabularyEntry.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>

namespace brintovale {

class AXValueObservation;
class VocabularyCaptureSession;
class VocabularyStore;

// One rule the learned-rule toast lists.
struct VocabularyToastItem {
    VocabularyEntry::EntryType type = VocabularyEntry::EntryType::vocabSubstitution;
    QString display;
    std::optional<QUuid> entryID;
    std::optional<QString> term;
    bool operator==(const VocabularyToastItem &) const = default;
};

// One running capture: cancellable, awaitable until it has ended.
class VocabularyCaptureTask : public QObject {
    Q_OBJECT
public:
    bool isCancelled() const { return m_cancelled; }
    bool isDone() const { return m_done; }
    void cancel();
    void markDone();

Q_SIGNALS:
    void cancelRequested();
    void done();

private:
    bool m_cancelled = false;
    bool m_done = false;
};

// Watches the field a dictation was delivered into and learns from the
// corrections the user types there. At most one capture runs; every delivery
// ends the one before it. Main thread.
class VocabularyLearner : public QObject, public VocabularyDeliveryLearner {
    Q_OBJECT
public:
    using CaptureTask = VocabularyCaptureTask;

    struct Ports {
        std::function<bool()> learningEnabled;
        std::function<VocabularyStore &()> store;
        // The focused field, retried a few times (3 attempts 80 ms apart).
        std::function<QCoro::Task<std::optional<AXDeliverySnapshot>>()> captureSnapshotWithRetry;
        // One reading of the focused field; nothing without trust or focus.
        std::function<std::optional<EditCaptureMachine::FieldSnapshot>()> fieldSnapshot;
        std::function<std::optional<qint32>()> frontmostProcessID;
        // Observes the focused element when it is the field with this identity.
        std::function<std::unique_ptr<AXValueObservation>(const QUuid &elementID, std::function<void(const QString &)>)>
            observeFocusedField;
        // A sleep that ends early when the task is cancelled.
        std::function<QCoro::Task<void>(std::chrono::milliseconds, std::shared_ptr<CaptureTask>)> sleep;
        std::function<void(const QList<VocabularyToastItem> &)> showToast;
    };

    static const EditCaptureMachine::Config captureConfig;

    // The application's learner over the live services (created on first use).
    static std::shared_ptr<VocabularyLearner> shared();
    static Ports livePorts();

    explicit VocabularyLearner(Ports ports, QObject *parent = nullptr);
    ~VocabularyLearner() override;

    QCoro::Task<std::optional<Handle>> recordDelivery(QString deliveredText, std::optional<QString> frontmostBundleID,
                                                      DictationMode mode, QUuid sourceEventID,
                                                      AXDeliverySnapshot initialSnapshot) override;
    // Without an initial snapshot the learner reads the field itself.
    QCoro::Task<std::optional<Handle>> recordDeliveryWith(QString deliveredText, std::optional<QString> frontmostBundleID,
                                                          DictationMode mode, QUuid sourceEventID,
                                                          std::optional<AXDeliverySnapshot> initialSnapshot);
    QCoro::Task<void> cancelActiveDeliveryForNewDelivery() override;
    quint64 deliveryEpoch() const override { return m_deliveryEpoch; }

    // Turns one finished edit into recorded evidence (and the toast).
    void processEdits(const QString &before, const QString &after, const QString &delivered,
                      const std::optional<QString> &bundleID, const QUuid &sourceEventID,
                      const std::optional<Utf16Range> &deliveryUTF16Range);

    // Self-check: a synthetic running capture only a cancellation ends.
    void installLifecycleSelfCheckCapture();
    bool hasActiveCaptureForSelfCheck() const;
    bool hasRunningCapture() const;
    // The running capture has seen the delivered text in the field: what the
    // user types from now on is read as a correction.
    bool runningCaptureWatchesForEdits() const { return hasRunningCapture() && m_captureWatchesForEdits; }

    void setToastPresenter(std::function<void(const QList<VocabularyToastItem> &)> show) { m_ports.showToast = std::move(show); }

Q_SIGNALS:
    // A capture ended (after its edit, if any, was processed in line).
    void captureEnded();

private:
    QCoro::Task<void> runCapture(std::shared_ptr<CaptureTask> task, EditCaptureMachine machine,
                                 std::shared_ptr<VocabularyCaptureSession> session, QUuid sourceEventID, QString delivered,
                                 std::optional<QString> bundleID, std::optional<Utf16Range> range, quint64 epoch);
    QCoro::Task<void> runLifecycleSelfCheck(std::shared_ptr<CaptureTask> task,
                                            std::shared_ptr<VocabularyCaptureSession> session, quint64 epoch);
    void clearState(quint64 epoch, const std::shared_ptr<VocabularyCaptureSession> &session);
    void endCapture(const EditCaptureMachine::Decision &decision, bool cancelled, const QString &delivered,
                    const std::optional<QString> &bundleID, const QUuid &sourceEventID,
                    const std::optional<Utf16Range> &range);

    Ports m_ports;
    std::shared_ptr<CaptureTask> m_pollingTask;
    quint64 m_deliveryEpoch = 0;
    std::optional<QString> m_deliveredText;
    std::optional<AXDeliverySnapshot> m_deliverySnapshot;
    std::optional<QString> m_deliveryBundleID;
    std::optional<QUuid> m_deliverySourceEventID;
    std::shared_ptr<VocabularyCaptureSession> m_activeSession;
    bool m_captureWatchesForEdits = false;
};


} // namespace brintovale
