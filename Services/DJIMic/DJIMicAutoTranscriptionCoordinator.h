#pragma once
#include "Services/DJIMic/DJIMic3SourceProvider.h"
#include "Services/DJIMic/RecordingCandidate.h"
#include <QList>
#include <QObject>
#include <QSet>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class AudioPreferences;
class DictationStatusModel;
class FileTranscriptionQueue;
class TranscriptionManifestStore;

enum class DJISelectionPresentationEvent { present, dismiss };

// Decides what happens to the recordings of the bound transmitter volume each time it is
// mounted or the user asks for a scan: queue the new ones, offer them in the chooser, or
// only report them, by the mode the user chose. Never touches the files on the device.
// Main thread only.
class DJIMicAutoTranscriptionCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lastScanDescription READ lastScanDescription NOTIFY changed)
    Q_PROPERTY(QString connectionStatusText READ connectionStatusText NOTIFY changed)
    Q_PROPERTY(QString lastErrorMessage READ lastErrorMessageText NOTIFY changed)
    Q_PROPERTY(int skippedCompletedCount READ skippedCompletedCount NOTIFY changed)
    Q_PROPERTY(bool isSelectionPresented READ isSelectionPresented NOTIFY changed)
    Q_PROPERTY(QString bindingMismatchNotice READ bindingMismatchNoticeText NOTIFY changed)
public:
    enum class ScanTrigger { deviceAttached, manual };

    struct Dependencies {
        TranscriptionManifestStore *manifestStore = nullptr; // required
        FileTranscriptionQueue *queue = nullptr;             // required
        AudioPreferences *preferences = nullptr;             // empty: the shared preferences
        DJIMic3SourceProvider provider;
    };

    explicit DJIMicAutoTranscriptionCoordinator(Dependencies dependencies, QObject *parent = nullptr);

    std::function<void(DJISelectionPresentationEvent)> onSelectionPresentationEvent;
    DictationStatusModel *appState = nullptr;
    std::function<bool()> hasActiveDJITranscription;

    QCoro::Task<> scan(QString volumePath, ScanTrigger trigger, bool presentAllRecordings);
    QCoro::Task<> scanConnectedVolume();
    QCoro::Task<> openCandidateSelectionForConnectedVolume();
    void presentCandidateSelection();
    void processSelectedCandidates(const QList<RecordingCandidate> &candidates);
    void cancelSelection();
    void handleVolumeDetached(const std::optional<QString> &volumePath);
    void recordQueueFailed(const QString &text);
    // The queue's report of a device recording's finished transcript.
    void recordQueueCompleted(const QString &outputPath);

    const std::optional<QString> &connectedVolumeURL() const { return m_connectedVolumeURL; }
    const std::optional<QString> &interruptedReadMessage() const { return m_interruptedReadMessage; }
    bool isSelectionPresented() const { return m_isSelectionPresented; }
    const QList<RecordingCandidate> &pendingCandidates() const { return m_pendingCandidates; }
    const QString &lastScanDescription() const { return m_lastScanDescription; }
    const std::optional<QString> &lastOutputURL() const { return m_lastOutputURL; }
    const std::optional<QString> &lastErrorMessage() const { return m_lastErrorMessage; }
    QString lastErrorMessageText() const { return m_lastErrorMessage.value_or(QString()); }
    int skippedCompletedCount() const { return m_skippedCompletedCount; }
    // Set while a mounted volume carries the bound transmitter's name but not its UUID.
    const std::optional<QString> &bindingMismatchNotice() const { return m_bindingMismatchNotice; }
    QString bindingMismatchNoticeText() const { return m_bindingMismatchNotice.value_or(QString()); }
    QString connectionStatusText() const;
    TranscriptionManifestStore *manifestStore() const { return m_deps.manifestStore; }

    static QString admittedCountText(int count);

Q_SIGNALS:
    void changed();

private:
    void send(DJISelectionPresentationEvent event);
    void setStatusIfDifferent(int status);
    void setTaskText(const QString &text);
    AudioPreferences &preferences() const;

    Dependencies m_deps;
    std::optional<QString> m_lastVolumeURL;
    QSet<QString> m_activeSourceIDs;
    std::optional<QString> m_connectedVolumeURL;
    std::optional<QString> m_interruptedReadMessage;
    bool m_isSelectionPresented = false;
    QList<RecordingCandidate> m_pendingCandidates;
    QString m_lastScanDescription;
    std::optional<QString> m_lastOutputURL;
    std::optional<QString> m_lastErrorMessage;
    int m_skippedCompletedCount = 0;
    std::optional<QString> m_bindingMismatchNotice;
    std::optional<QString> m_mismatchedVolumeURL;
};

} // namespace brintovale
