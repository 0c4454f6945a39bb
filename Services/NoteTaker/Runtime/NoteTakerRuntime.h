#pragma once
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"
#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"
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

    // playbackDriver: the saved-audio output; the audio engine's when none is given.
    NoteTakerRuntime(QString vaultRoot, TranscriptionJobManager *jobs, Prepare prepare, QObject *parent = nullptr,
                     std::shared_ptr<MeetingAudioPlaybackDriver> playbackDriver = nullptr);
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

    // --- Saved-audio playback of the opened meeting (NoteTakerRuntimePlayback.cpp) ---
    Q_PROPERTY(brintovale::MeetingAudioPlayback *playback READ playback CONSTANT)
    Q_PROPERTY(quint64 playbackRevision READ playbackRevision NOTIFY playbackRevisionChanged)
    Q_PROPERTY(QString playbackPath READ playbackPathText NOTIFY playbackPathChanged)
    Q_PROPERTY(QString playbackError READ playbackErrorText NOTIFY playbackErrorChanged)
    Q_PROPERTY(QString playbackRecoveryFolderURL READ playbackRecoveryFolderText NOTIFY playbackRecoveryFolderURLChanged)
    Q_PROPERTY(int playbackSourceCount READ playbackSourceCount NOTIFY playbackSourceCountChanged)
    Q_PROPERTY(double playbackStart READ playbackStart NOTIFY playbackStartChanged)

public:
    using PlaybackReadFailure = NoteTakerPlaybackReadFailure;

    MeetingAudioPlayback *playback() const { return m_playback.get(); }
    quint64 playbackRevision() const { return m_playbackRevision; }
    const std::optional<QString> &playbackPath() const { return m_playbackPath; }
    const std::optional<QString> &playbackError() const { return m_playbackError; }
    // The transport clears the text after a play request went through.
    void setPlaybackError(std::optional<QString> text);
    const std::optional<QString> &playbackRecoveryFolderURL() const { return m_playbackRecoveryFolderURL; }
    int playbackSourceCount() const { return m_playbackSourceCount; }
    double playbackStart() const { return m_playbackStart; }
    QString playbackPathText() const { return m_playbackPath.value_or(QString()); }
    QString playbackErrorText() const { return m_playbackError.value_or(QString()); }
    QString playbackRecoveryFolderText() const { return m_playbackRecoveryFolderURL.value_or(QString()); }

    // Loads the meeting's fragments into the player; a refusal throws and changes nothing.
    void installPlayback(const std::vector<MeetingAudioPlaybackDescriptor> &descriptors, const QString &path);
    void playbackFailed(std::exception_ptr error, const QString &path);
    // position: seconds after the start of the installed audio.
    Q_INVOKABLE void seekAudio(double position);
    void invalidatePlayback();
    // Where to send the user after a note save failed: the recovery file's folder, the
    // meeting's folder, else the vault root. path: the meeting on screen, if any.
    QString recoveryFolder(const std::optional<QString> &path) const;

Q_SIGNALS:
    void playbackRevisionChanged();
    void playbackPathChanged();
    void playbackErrorChanged();
    void playbackRecoveryFolderURLChanged();
    void playbackSourceCountChanged();
    void playbackStartChanged();

private:
    void setUpPlayback(std::shared_ptr<MeetingAudioPlaybackDriver> driver);
    void playbackNotified();
    void setPlaybackPath(std::optional<QString> path);
    void setPlaybackRecoveryFolder(std::optional<QString> folder);
    void setPlaybackSourceCount(int count);
    void setPlaybackStart(double start);

    std::unique_ptr<MeetingAudioPlayback> m_playback;
    quint64 m_playbackRevision = 0;
    std::optional<QString> m_playbackPath;
    std::optional<QString> m_playbackError;
    std::optional<QString> m_playbackRecoveryFolderURL;
    int m_playbackSourceCount = 0;
    double m_playbackStart = 0;
    // --- end of saved-audio playback ---
};

} // namespace brintovale
