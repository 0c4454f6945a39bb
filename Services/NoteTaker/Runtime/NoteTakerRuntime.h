#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDriver.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntimeFailure.h"
#include "Services/NoteTaker/Runtime/NoteTakerVaultIO.h"
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerTranscriptPublisher.h"
#include "Services/NoteTaker/Vault/NoteTakerCommitAuthority.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentSession.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <vector>

namespace brintovale {

class NoteTakerEditJournal;

class NoteTakerSpeakerNamedPublisher;

// The running post-meeting work of the opened meeting (a run or a correction): one
// slot, so the two exclude each other. Awaiting it never cancels it.
class NoteTakerRuntimeTask : public QObject {
    Q_OBJECT
public:
    CancellationToken token() const { return m_cancel.token(); }
    void cancel() { m_cancel.cancel(); }
    bool isCancelled() const { return m_cancel.isCancelled(); }
    bool isFinished() const { return m_finished; }
    void finish();
    // Resumes once the work has ended (at once when it already has).
    static QCoro::Task<> wait(std::shared_ptr<NoteTakerRuntimeTask> task);

Q_SIGNALS:
    void finished();

private:
    CancellationSource m_cancel;
    bool m_finished = false;
};

// The live model of one opened note-taker vault: lists its meetings, opens one as an
// editable note (a native manual draft) or as a read-only archive, saves note edits
// in the background, and drives the archive's post-meeting transcription. Every vault
// read runs on the reader (NoteTakerVaultIO); the runtime orders the calls and
// publishes their results. Main thread; its caller runs one operation at a time.
class NoteTakerRuntime : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList globalIssues READ globalIssues NOTIFY globalIssuesChanged)
    Q_PROPERTY(QString transcriptionIssue READ transcriptionIssueText NOTIFY transcriptionIssueChanged)
    Q_PROPERTY(bool hasPendingSave READ hasPendingSave NOTIFY saveStateChanged)
    // Page bindings, until the page reads the workspace instead.
    Q_PROPERTY(QVariantList meetings READ meetings NOTIFY itemsChanged)
    Q_PROPERTY(QString selectedPath READ selectedPath NOTIFY openedChanged)
    Q_PROPERTY(QString selectedTitle READ selectedTitle NOTIFY openedChanged)
    Q_PROPERTY(bool canEdit READ selectedCanEdit NOTIFY openedChanged)
    Q_PROPERTY(QString noteText READ noteText NOTIFY noteTextChanged)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY saveStateChanged)
    Q_PROPERTY(QString transcriptText READ transcriptText NOTIFY openedChanged)
    Q_PROPERTY(QString transcriptionStatus READ transcriptionStatus NOTIFY transcriptionStateChanged)
    Q_PROPERTY(bool transcriptionBusy READ transcriptionBusy NOTIFY transcriptionStateChanged)
    Q_PROPERTY(bool canRetryTranscription READ canRetryTranscription NOTIFY transcriptionStateChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
    using IOOperation = NoteTakerIOOperation;
    using ArchivedText = NoteTakerArchivedText;
    using Failure = NoteTakerRuntimeFailure;
    using FailureKind = NoteTakerRuntimeFailureKind;
    using Coordinator = NoteTakerPostMeetingCoordinator;
    using ManagerProvider = std::function<TranscriptionJobManager *()>;
    using MakeStore = std::function<std::shared_ptr<NoteTakerDocumentStore>()>;

    // One listed meeting; identified by meeting.relativePath.
    struct Item {
        NoteTakerMeeting meeting;
        std::optional<QString> issue;
        bool canEdit = false;
        // Listed before, its folder no longer reads as a note (its file went): still
        // listed, with its problem on its own page.
        bool missing = false;
        const QString &id() const { return meeting.relativePath; }
        bool operator==(const Item &) const = default;
    };

    // What the editor pane shows: an editable note whose session is open, or an archive.
    struct Opened {
        enum class Kind { manual, archive };
        Kind kind = Kind::manual;
        QString path;
        ArchivedText archive; // archive only
        bool operator==(const Opened &) const = default;
    };

    // Construction does no file work: the reader opens the vault on its first operation.
    explicit NoteTakerRuntime(QString root, std::optional<QString> workStoreBase = std::nullopt,
                              ManagerProvider managerProvider = {}, NoteTakerVaultIO::Hook ioHook = {},
                              std::shared_ptr<MeetingAudioPlaybackDriver> playbackDriver = {}, MakeStore makeStore = {},
                              QObject *parent = nullptr);
    ~NoteTakerRuntime() override;

    // --- Items and documents ---
    const std::vector<Item> &items() const { return m_items; }
    // The vault's problems, and the opened note's own (a listed note's, by its title).
    QStringList globalIssues() const;
    const std::optional<Opened> &opened() const { return m_opened; }
    // Lists the vault; a failed scan changes nothing.
    QCoro::Task<> loadForActivation();
    QCoro::Task<> open(QString path);
    QCoro::Task<QString> createScheduledMeeting(std::optional<QString> title, QDateTime createdAt);
    NoteTakerDocumentSession *document(const QString &path) const;
    QString notes(const QString &path) const;
    void updateNotes(const QString &path, const QString &text);
    std::optional<ArchivedText> archivedText(const QString &path) const;
    bool hasPendingSave() const;
    QCoro::Task<> flushAll();
    // Saves again what failed and flushes the rest. With the page's note given, that
    // note goes first and only its failure is thrown: every other note is still tried
    // and keeps its own failure in its session, so one note's conflict never stops or
    // shows on another's retry. Without one, the first failure stops the loop.
    QCoro::Task<> retryAll(std::optional<QString> selected = std::nullopt);
    // Copies the text of every open note that is not saved yet into the recovery folder
    // of the vault (never into a meeting folder); returns the files written. Runs at
    // once, on the calling thread: the quit a signal starts cannot wait for the saver.
    QStringList rescueUnsavedNotes();
    // The open note's session is dropped and the note read again from disk; text the
    // session could not save goes to the recovery folder first (the file, or empty).
    QCoro::Task<QString> reloadNote(QString path);
    // Where rescued note text goes: a folder of the vault root, outside the meetings.
    QString rescueFolder() const;
    // The vault's root as a local path.
    QString localRoot() const;
    // The text a user reads for any failure of the note-taker's work.
    static QString describeError(std::exception_ptr error);
    static QString describeDraftLoadError(std::exception_ptr error);

    // --- Post-meeting transcription ---
    Coordinator *transcription() const { return m_transcription.get(); }
    // Why the ASR draft is not offered for the open meeting, as the page shows it.
    std::optional<QString> transcriptionIssue() const;
    QString transcriptionIssueText() const { return transcriptionIssue().value_or(QString()); }
    const std::shared_ptr<NoteTakerRuntimeTask> &transcriptionTask() const { return m_transcriptionTask; }
    // The workspace clears the slot once it has waited for the task's end.
    void clearTranscriptionTask() { setTranscriptionTask({}); }
    QCoro::Task<> startSelectedTranscription(bool retry);
    QCoro::Task<> restoreSelectedTranscription();
    QCoro::Task<> startTranscription(bool retry);
    Q_INVOKABLE void invalidateTranscription();
    // ---- Speaker-named correction: prepares the opened archive's speaker-named working
    // transcript over its applied draft; returns when the preparation has ended.
    QCoro::Task<> prepareSelectedCorrection();

    // --- Reader ---
    const std::shared_ptr<NoteTakerVaultIO> &io() const { return m_io; }

    // --- Page bindings, until the page reads the workspace instead ---
    QVariantList meetings() const;
    QString selectedPath() const { return m_opened ? m_opened->path : QString(); }
    QString selectedTitle() const;
    bool selectedCanEdit() const { return m_opened && m_opened->kind == Opened::Kind::manual; }
    QString noteText() const;
    QString saveLabel() const;
    QString transcriptText() const;
    QString transcriptionStatus() const;
    bool transcriptionBusy() const;
    bool canRetryTranscription() const;
    // The page's one message line: a request's failure, else the open note's save
    // error, else the transcription problem.
    QString message() const;
    Q_INVOKABLE void reload();
    Q_INVOKABLE void select(const QString &relativePath);
    Q_INVOKABLE void createMeeting(const QString &title);
    Q_INVOKABLE void updateNote(const QString &text);
    Q_INVOKABLE void requestTranscription(bool retry);
    Q_INVOKABLE void retrySave();
    // The reason a close must wait, or empty: a failed save.
    QString closeBlocker() const;

Q_SIGNALS:
    void itemsChanged();
    void globalIssuesChanged();
    void openedChanged();
    void transcriptionChanged();
    void transcriptionIssueChanged();
    void transcriptionTaskChanged();
    void saveStateChanged();
    void noteTextChanged();
    void transcriptionStateChanged();
    void messageChanged();

private:
    struct Documents {
        std::unique_ptr<NoteTakerDocumentSession> note;
        QString noteHeader;
    };

    QString rescueText(const QString &path, const NoteTakerDocumentSession &session);
    void setItems(std::vector<Item> items);
    void setOpened(std::optional<Opened> opened);
    void setTranscription(std::shared_ptr<Coordinator> coordinator);
    void setTranscriptionIssue(std::optional<QString> issue);
    void setTranscriptionTask(std::shared_ptr<NoteTakerRuntimeTask> task);
    void setMessage(const QString &text);
    QCoro::Task<> loadDocuments(NoteTakerMeeting meeting);
    // Wires a loaded session in as the note's document.
    void adoptDocument(const QString &path, std::unique_ptr<NoteTakerDocumentSession> session);
    // Makes a planned note's folder off the reader, then lets its session save.
    QCoro::Task<> buildMeeting(QString path);
    bool isBeingMade(const QString &path) const { return m_creations.count(path) > 0; }
    QCoro::Task<> loadTranscription(QString path);
    void reportLoadFailure(const QUuid &generation, std::exception_ptr error);
    // The publishers of one draft context, the load's store and a generation: the ASR
    // draft's, and the speaker-named one whose proofs run on the reader.
    NoteTakerTranscriptPublisher draftPublisher(const NoteTakerVaultIO::DraftContext &context,
                                                std::shared_ptr<NoteTakerDocumentStore> store, const QUuid &generation);
    std::shared_ptr<NoteTakerSpeakerNamedPublisher> semanticPublisher(const NoteTakerVaultIO::DraftContext &context,
                                                                      std::shared_ptr<NoteTakerDocumentStore> store,
                                                                      const QUuid &generation);
    std::function<bool(quint64)> generationCheck(const QUuid &generation);
    Coordinator::Dependencies transcriptionDependencies(const QString &path, const NoteTakerVaultIO::DraftContext &context,
                                                        const QUuid &generation,
                                                        std::shared_ptr<NoteTakerCommitAuthority> authority,
                                                        std::shared_ptr<NoteTakerTranscriptPublisher> publisher);
    QCoro::Task<> refreshArchive(QString path, QUuid generation);
    // The speaker-named publisher bound to one draft context, the load's store and the
    // generation current when it was made; its reads run on the vault reader.
    std::shared_ptr<NoteTakerSpeakerNamedPublisher> semanticTakeoverPublisher(const NoteTakerVaultIO::DraftContext &context,
                                                                              std::shared_ptr<NoteTakerDocumentStore> store,
                                                                              const QUuid &generation);
    // Runs a page request to its end, showing its failure on the page.
    void runForPage(std::function<QCoro::Task<>()> work);

    std::optional<Opened> m_opened;
    ManagerProvider m_managerProvider;
    std::shared_ptr<Coordinator> m_transcription;
    std::optional<QString> m_transcriptionIssue;
    // The issue is a refused draft load: the page prefixes what still works.
    bool m_transcriptionIssueUnsupported = false;
    std::shared_ptr<NoteTakerRuntimeTask> m_transcriptionTask;
    std::shared_ptr<NoteTakerCommitAuthority> m_transcriptionAuthority = NoteTakerCommitAuthority::make();
    QUuid m_transcriptionGeneration = QUuid::createUuid();
    bool m_transcriptionNeedsReload = false;
    std::shared_ptr<NoteTakerDocumentStore> m_draftStore;
    std::set<QString> m_retiredPaths;
    std::shared_ptr<NoteTakerVaultIO> m_io;
    QString m_recoveryRoot;
    MakeStore m_makeStore;
    std::shared_ptr<NoteTakerEditJournal> m_journal;
    bool m_journalReplayed = false;
    std::map<QString, Documents> m_documents;
    // New notes opened before their folder is made: the plan of each until it is in place.
    struct Creation {
        NoteTakerVaultIO::NewMeeting made;
        bool building = false;
    };
    std::map<QString, Creation> m_creations;
    std::vector<Item> m_items;
    QStringList m_globalIssues;
    std::map<QString, QString> m_noteIssues; // a listed note's problem, by its path
    std::map<QString, NoteTakerMeeting> m_listedMeetings; // every note listed so far, by its path
    QString m_message;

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
