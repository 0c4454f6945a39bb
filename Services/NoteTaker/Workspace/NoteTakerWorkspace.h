#pragma once
#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultSettings.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class TranscriptionJobManager;
class UserDefaults;

// The one way the note-taker page, the main window and the shell reach the note-taker:
// binds it to the signed-in account's vault (one runtime per opened vault), keeps its
// operations apart with one busy flag, and derives every value the page shows through
// the ownership test, so the page never shows another account's material nor material
// an operation is replacing. Main thread.
class NoteTakerWorkspace : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
    Q_PROPERTY(bool isPreparingForTermination READ isPreparingForTermination NOTIFY changed)
    Q_PROPERTY(bool isCurrentOwner READ isCurrentOwner NOTIFY changed)
    Q_PROPERTY(bool transcriptionPostponed READ transcriptionPostponed WRITE setTranscriptionPostponed NOTIFY changed)
    Q_PROPERTY(QString selection READ selectionText NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
    // The transport bar's values (empty, 0 or stopped without a playback owner).
    Q_PROPERTY(QObject *playbackOwner READ playbackOwnerObject NOTIFY changed)
    Q_PROPERTY(bool isLoadingPlayback READ isLoadingPlayback NOTIFY changed)
    Q_PROPERTY(int playbackStatus READ playbackStatusValue NOTIFY changed)
    Q_PROPERTY(double playbackElapsed READ playbackElapsed NOTIFY changed)
    Q_PROPERTY(double playbackDuration READ playbackDuration NOTIFY changed)
    Q_PROPERTY(QString playbackRecoveryFolderURL READ playbackRecoveryFolderText NOTIFY changed)

public:
    enum class FailureKind { signedOut, accountChanged, busy };
    // Each refusal reads as a sentence that says what to do.
    class Failure : public std::exception {
    public:
        explicit Failure(FailureKind kind);
        FailureKind kind() const { return m_kind; }
        QString errorDescription() const;
        const char *what() const noexcept override { return m_what.constData(); }
        bool operator==(const Failure &o) const { return m_kind == o.m_kind; }

    private:
        FailureKind m_kind;
        QByteArray m_what;
    };

    using AccountID = std::optional<QUuid>;
    using CurrentAccountID = std::function<AccountID()>;
    using ManagerProvider = std::function<TranscriptionJobManager *()>;
    // Builds the runtime of an opened vault folder; may throw.
    using RuntimeFactory = std::function<std::shared_ptr<NoteTakerRuntime>(const QString &folder)>;

    NoteTakerWorkspace(std::shared_ptr<UserDefaults> defaults, std::optional<QString> defaultBaseFolderURL,
                       CurrentAccountID currentAccountID, ManagerProvider managerProvider = {},
                       RuntimeFactory makeRuntime = {}, QObject *parent = nullptr);
    ~NoteTakerWorkspace() override;

    // The factory used when none is given: a runtime over the folder with the job
    // manager of `managerProvider` and the audio-engine playback driver.
    static RuntimeFactory defaultMakeRuntime(ManagerProvider managerProvider);

    // --- Activation and account binding ---
    // Returns once the vault of `accountID` is loaded and current (none: no vault).
    QCoro::Task<> ensureLoaded(AccountID accountID);
    // Retries the failed saves of the open notes, then re-activates the signed-in account.
    QCoro::Task<> retry();
    // Reads the selected note again from disk after it changed elsewhere; its unsaved
    // text is kept in the vault's recovery folder and named in the message.
    QCoro::Task<> reloadNote();
    bool isCurrentOwner() const;
    // Drops all work of the selected meeting: playback and its transcription.
    void invalidatePlayback();

    const std::shared_ptr<NoteTakerRuntime> &runtime() const { return m_runtime; }
    const AccountID &activeAccountID() const { return m_activeAccountID; }
    AccountID currentAccountID() const { return m_currentAccountID(); }
    bool isBusy() const { return m_isBusy; }
    bool isPreparingForTermination() const { return m_isPreparingForTermination; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // Set when the signed-in account's session ended with notes that could not be
    // saved (where their text was copied); cleared by the next account's activation.
    const std::optional<QString> &sessionEndNotice() const { return m_sessionEndNotice; }
    // What an operation that succeeded wants the user to know (where a reload kept the
    // unsaved text); not an error. Cleared when another meeting is selected.
    const std::optional<QString> &notice() const { return m_notice; }
    const std::optional<QString> &selection() const { return m_selection; }
    void setSelection(std::optional<QString> selection);
    bool transcriptionPostponed() const { return m_transcriptionPostponed; }
    void setTranscriptionPostponed(bool postponed);
    quint64 playbackGeneration() const { return m_playbackGeneration; }
    const std::optional<QString> &loadingPlaybackPath() const { return m_loadingPlaybackPath; }
    bool hasActivation() const { return bool(m_activation); }

    // --- Meetings, notes and transcription (owner-gated) ---
    std::vector<NoteTakerRuntime::Item> items() const;
    QStringList globalIssues() const;
    NoteTakerDocumentSession *document() const;
    QString notes() const;
    std::optional<NoteTakerArchivedText> archivedText() const;
    NoteTakerPostMeetingCoordinator *transcription() const;
    std::optional<QString> transcriptionIssue() const;
    std::optional<QString> recoveryFolderURL() const;

    QCoro::Task<> select(QString path);
    QCoro::Task<> createNote();
    QString notes(const QUuid &documentEpoch) const;
    void updateNotes(const QString &text, const QUuid &documentEpoch);
    QCoro::Task<> startTranscription(bool retry);
    QCoro::Task<> prepareCorrection();

    // --- Playback of the selected recorded meeting ---
    NoteTakerRuntime *playbackOwner() const;
    bool isLoadingPlayback() const;
    MeetingAudioPlayback::Status playbackStatus() const;
    double playbackElapsed() const;
    double playbackDuration() const;
    std::optional<QString> playbackRecoveryFolderURL() const;

    // --- Close and termination ---
    QCoro::Task<> flushForClose();
    QCoro::Task<> prepareForTermination();

    // The signed-in account may have changed: derived values are read afresh.
    void accountMayHaveChanged() { Q_EMIT changed(); }

    // The text shown for a failure: its own description, else the generic one.
    static QString describe(std::exception_ptr error);

Q_SIGNALS:
    // Any observable value changed (fields, derived values, the runtime's state).
    void changed();

private:
    struct Activation;
    struct OperationWaiter {
        NoteTakerWorkspace *workspace;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { workspace->m_operationWaiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    QCoro::Task<> activate(AccountID accountID);
    QCoro::Task<> runActivation(std::shared_ptr<Activation> activation, AccountID accountID);
    QCoro::Task<> loadPlayback(QString path, std::shared_ptr<NoteTakerRuntime> owner, QUuid account,
                               quint64 generation);
    bool playbackLoadIsCurrent(const std::shared_ptr<NoteTakerRuntime> &owner, const QString &path,
                               const QUuid &account, quint64 generation) const;
    void finishOperation();
    void setBusy(bool busy);
    void setErrorMessage(std::optional<QString> message);
    void setSessionEndNotice(std::optional<QString> notice);
    void setNotice(std::optional<QString> notice);
    void setRuntime(std::shared_ptr<NoteTakerRuntime> runtime);
    void setLoadingPlaybackPath(std::optional<QString> path);
    QObject *playbackOwnerObject() const { return playbackOwner(); }
    QString selectionText() const { return m_selection.value_or(QString()); }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    int playbackStatusValue() const { return int(playbackStatus()); }
    QString playbackRecoveryFolderText() const { return playbackRecoveryFolderURL().value_or(QString()); }

    CurrentAccountID m_currentAccountID;
    RuntimeFactory m_runtimeFactory;
    std::shared_ptr<UserDefaults> m_defaults;
    std::optional<QString> m_baseFolder;

    std::shared_ptr<NoteTakerRuntime> m_runtime;
    QList<QMetaObject::Connection> m_runtimeConnections;
    std::shared_ptr<const NoteTakerVaultSettings::Access> m_vaultAccess;
    std::shared_ptr<Activation> m_activation; // the running activation, with its identifier
    std::deque<std::coroutine_handle<>> m_operationWaiters;
    AccountID m_activeAccountID;
    bool m_transcriptionPostponed = false;
    std::optional<QString> m_selection;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_sessionEndNotice;
    std::optional<QString> m_notice;
    bool m_isBusy = false;
    bool m_isPreparingForTermination = false;
    quint64 m_playbackGeneration = 0;
    std::optional<QString> m_loadingPlaybackPath;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brintovale
