#pragma once
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerCommitAuthority.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentSession.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultRecords.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>

namespace brintovale {

class NoteTakerVault;

// The note-taker of one opened vault: lists its meetings, opens one as an editable
// note with its transcript, saves note edits in the background, and drives the
// meeting's post-meeting transcription. Every note opened stays in `flushAll()`'s
// reach until the runtime goes, so closing or quitting never drops an edit. Main thread.
class NoteTakerRuntime : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList meetings READ meetings NOTIFY meetingsChanged)
    Q_PROPERTY(QString selectedPath READ selectedPath NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedTitle READ selectedTitle NOTIFY selectionChanged)
    Q_PROPERTY(QString noteText READ noteText NOTIFY noteTextChanged)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY saveStateChanged)
    Q_PROPERTY(QString transcriptText READ transcriptText NOTIFY transcriptChanged)
    Q_PROPERTY(QString transcriptionStatus READ transcriptionStatus NOTIFY transcriptionChanged)
    Q_PROPERTY(bool transcriptionBusy READ transcriptionBusy NOTIFY transcriptionChanged)
    Q_PROPERTY(bool canRetryTranscription READ canRetryTranscription NOTIFY transcriptionChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
    enum class FailureKind { unavailable, readOnly, existingTranscriptionMaterial };
    class Failure : public DescribedError<FailureKind> {
    public:
        explicit Failure(FailureKind kind);
    };

    // How one meeting's audio becomes continuous tracks (the audio layer's preparation).
    using Prepare = std::function<QCoro::Task<MeetingPreparedAudio>(NoteTakerMeeting meeting)>;

    NoteTakerRuntime(QString vaultRoot, TranscriptionJobManager *jobs, Prepare prepare, QObject *parent = nullptr);
    ~NoteTakerRuntime() override;

    QVariantList meetings() const { return m_meetingRows; }
    QString selectedPath() const { return m_selected ? m_selected->relativePath : QString(); }
    QString selectedTitle() const { return m_selected ? m_selected->title : QString(); }
    QString noteText() const;
    QString saveLabel() const;
    QString transcriptText() const { return m_transcriptBody; }
    QString transcriptionStatus() const;
    bool transcriptionBusy() const;
    bool canRetryTranscription() const;
    QString message() const { return m_message; }
    NoteTakerPostMeetingCoordinator *transcription() const { return m_coordinator.get(); }

    // Reads the vault's meetings afresh.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void select(const QString &relativePath);
    Q_INVOKABLE void createMeeting(const QString &title);
    Q_INVOKABLE void updateNote(const QString &text);
    Q_INVOKABLE void startTranscription(bool retry);
    Q_INVOKABLE void retrySave();

    // Stops transcription work and waits until every opened note is saved; throws the
    // first save failure after trying them all (its text says what was kept).
    QCoro::Task<> flushAll();
    void invalidateTranscription();
    // The reason a close must wait, or empty: a pending save or a failed one.
    QString closeBlocker() const;

Q_SIGNALS:
    void meetingsChanged();
    void selectionChanged();
    void noteTextChanged();
    void saveStateChanged();
    void transcriptChanged();
    void transcriptionChanged();
    void messageChanged();

private:
    void setMessage(const QString &text);
    void loadTranscript();
    void loadTranscription();
    QCoro::Task<> runTranscription(bool retry);
    NoteTakerDocumentSession *session() const;

    QString m_root;
    std::unique_ptr<NoteTakerVault> m_vault;
    QPointer<TranscriptionJobManager> m_jobs;
    Prepare m_prepare;
    std::vector<NoteTakerMeeting> m_items;
    QVariantList m_meetingRows;
    std::optional<NoteTakerMeeting> m_selected;
    std::map<QString, std::unique_ptr<NoteTakerDocumentSession>> m_sessions; // by note path
    QString m_transcriptBody;
    QString m_transcriptDigest;
    std::unique_ptr<NoteTakerPostMeetingCoordinator> m_coordinator;
    std::vector<std::unique_ptr<NoteTakerPostMeetingCoordinator>> m_retired;
    std::optional<MeetingAudioFileIdentity> m_meetingIdentity;
    std::shared_ptr<NoteTakerCommitAuthority> m_authority = NoteTakerCommitAuthority::make();
    std::shared_ptr<NoteTakerDocumentStore> m_transcriptStore;
    quint64 m_generation = 1;
    CancellationSource m_transcriptionCancel;
    QString m_message;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brintovale
