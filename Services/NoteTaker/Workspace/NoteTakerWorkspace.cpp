/*
 * Binds the note-taker to the signed-in account and runs its operations one after another.
 * Activation waits for the old runtime's transcription, flushes its notes, opens the account's
 * vault and swaps in a newly loaded runtime, whose signals are forwarded as changed(). Opening,
 * creating, reloading and retrying set the busy flag, work on a runtime held by a local pointer,
 * and end in finishOperation, which wakes callers queued in ensureLoaded. State can move while a
 * coroutine is suspended, so account, runtime or playback generation is compared again after a
 * wait. Audio loads after the busy flag is cleared and is matched to its request by that
 * generation.
 */
#include "Services/NoteTaker/Workspace/NoteTakerWorkspace.h"

#include "Models/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

const AppLog &workspaceLog()
{
    static const AppLog l(QStringLiteral("NoteTaker"));
    return l;
}

// Resumes a suspended caller from the event loop, as a continuation would be: the
// code that ends an operation finishes before the waiters run, in arrival order.
void resumeLater(std::coroutine_handle<> handle)
{
    // The call is posted to the application object's thread, so the handle resumes from the event
    // loop and not inside the caller's stack, where fields may still be half updated.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

// Waits for the runtime's running post-meeting work to end (it was cancelled before)
// without cancelling it again, then clears the runtime's slot.
QCoro::Task<> endTranscriptionTask(std::shared_ptr<NoteTakerRuntime> runtime)
{
    if (const std::shared_ptr<NoteTakerRuntimeTask> task = runtime->transcriptionTask()) {
        QCoro::Task<> waiting = NoteTakerRuntimeTask::wait(task);
        co_await waiting;
        // The slot may have been given a new task during the wait; clearing it without this
        // comparison would lose track of work that is still running.
        if (runtime->transcriptionTask() == task)
            runtime->clearTranscriptionTask();
    }
}

// Stores the value; true when it differs from what was there (the caller notifies).
template <typename T, typename U> bool assign(T &field, U &&value)
{
    // The comparison comes before the forward, so an equal value is neither moved from nor
    // announced.
    if (field == value)
        return false;
    field = std::forward<U>(value);
    return true;
}

} // namespace

// One activation, awaited by every caller that arrives while it runs.
struct NoteTakerWorkspace::Activation {
    QUuid id = QUuid::createUuid();
    bool done = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    // An activation that finished before the await does not suspend its caller, which matters when
    // the whole activation ran without a real wait. The shared pointer keeps the activation alive
    // after the workspace has dropped its own.
    struct Awaiter {
        std::shared_ptr<Activation> activation;
        bool await_ready() const noexcept { return activation->done; }
        void await_suspend(std::coroutine_handle<> handle) { activation->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    // Sets done before the waiters are scheduled, so a caller arriving from now on passes straight
    // through. The list is emptied by the exchange, which keeps a handle from being resumed twice.
    void finish(std::exception_ptr failure)
    {
        done = true;
        error = std::move(failure);
        for (auto handle : std::exchange(waiters, {}))
            resumeLater(handle);
    }
};

// what() hands out a pointer into m_what, so the text is stored in the exception itself. m_kind is
// declared before m_what and is therefore already set when errorDescription reads it.
NoteTakerWorkspace::Failure::Failure(FailureKind kind) : m_kind(kind), m_what(errorDescription().toUtf8()) {}

QString NoteTakerWorkspace::Failure::errorDescription() const
{
    switch (m_kind) {
    case FailureKind::signedOut: return L10n::render(QStringLiteral("请先登录，再使用笔记。"), {});
    case FailureKind::accountChanged: return L10n::render(QStringLiteral("账号已切换；请重新选择笔记。"), {});
    case FailureKind::busy: break;
    }
    // The busy case leaves the switch to reach this line, which also gives the function a result
    // for a value outside the enum.
    return L10n::render(QStringLiteral("笔记正在处理上一个操作；请稍后再试。"), {});
}

// Rethrows the stored exception to find its type: the workspace's own refusals carry their
// sentence, and other exceptions are worded by the runtime. A null pointer gives an empty string.
QString NoteTakerWorkspace::describe(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Failure &e) {
        return e.errorDescription();
    } catch (...) {
        return NoteTakerRuntime::describeError(std::current_exception());
    }
}

// An empty makeRuntime selects the default factory, and managerProvider is used in that case
// alone. currentAccountID is called without a test, so it must hold a function. No vault is opened
// here; the workspace stays unbound until ensureLoaded runs.
NoteTakerWorkspace::NoteTakerWorkspace(std::shared_ptr<UserDefaults> defaults,
                                       std::optional<QString> defaultBaseFolderURL, CurrentAccountID currentAccountID,
                                       ManagerProvider managerProvider, RuntimeFactory makeRuntime, QObject *parent)
    : QObject(parent),
      m_currentAccountID(std::move(currentAccountID)),
      m_runtimeFactory(makeRuntime ? std::move(makeRuntime) : defaultMakeRuntime(std::move(managerProvider))),
      m_defaults(std::move(defaults)),
      m_baseFolder(std::move(defaultBaseFolderURL))
{
}

// m_alive is shared with a running loadPlayback, which reads its own copy after its wait and
// returns before it touches a member of the destroyed workspace.
NoteTakerWorkspace::~NoteTakerWorkspace()
{
    *m_alive = false;
    // No change is announced from here: observers would read a workspace half gone.
    for (const auto &c : std::exchange(m_runtimeConnections, {}))
        disconnect(c);
    m_runtime.reset();
}

// --- small setters: notify only on change ----------------------------------------

void NoteTakerWorkspace::setBusy(bool busy)
{
    if (assign(m_isBusy, busy))
        Q_EMIT changed();
}

void NoteTakerWorkspace::setErrorMessage(std::optional<QString> message)
{
    if (assign(m_errorMessage, std::move(message)))
        Q_EMIT changed();
}

void NoteTakerWorkspace::setSessionEndNotice(std::optional<QString> notice)
{
    if (assign(m_sessionEndNotice, std::move(notice)))
        Q_EMIT changed();
}

// Selecting the same path again returns early and so keeps the notice. When the path does change,
// selection and notice are both updated before the single signal, so an observer does not see the
// old notice beside the new note.
void NoteTakerWorkspace::setSelection(std::optional<QString> selection)
{
    if (!assign(m_selection, std::move(selection)))
        return;
    // A notice speaks of the note it was given for.
    m_notice.reset();
    Q_EMIT changed();
}

void NoteTakerWorkspace::setNotice(std::optional<QString> notice)
{
    if (assign(m_notice, std::move(notice)))
        Q_EMIT changed();
}

void NoteTakerWorkspace::setTranscriptionPostponed(bool postponed)
{
    if (assign(m_transcriptionPostponed, postponed))
        Q_EMIT changed();
}

void NoteTakerWorkspace::setLoadingPlaybackPath(std::optional<QString> path)
{
    if (assign(m_loadingPlaybackPath, std::move(path)))
        Q_EMIT changed();
}

void NoteTakerWorkspace::setRuntime(std::shared_ptr<NoteTakerRuntime> runtime)
{
    // Suspended operations may still hold the old runtime, so it can outlive this call; without
    // the disconnect its signals would keep announcing changes for a vault that is no longer
    // shown.
    for (const auto &c : std::exchange(m_runtimeConnections, {}))
        disconnect(c);
    m_runtime = std::move(runtime);
    if (m_runtime) {
        // Every published change of the runtime is a change of what the page derives.
        const QMetaObject *meta = m_runtime->metaObject();
        const QMetaMethod forward = QMetaMethod::fromSignal(&NoteTakerWorkspace::changed);
        // Inherited methods are numbered first in a meta-object, so starting at QObject's own
        // count skips signals such as destroyed and objectNameChanged and covers those the
        // runtime's classes add.
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal)
                m_runtimeConnections << connect(m_runtime.get(), method, this, forward);
        }
        // The transport bar follows the player's status, position and length.
        if (MeetingAudioPlayback *player = m_runtime->playback()) {
            m_runtimeConnections << connect(player, &MeetingAudioPlayback::statusChanged, this, &NoteTakerWorkspace::changed);
            m_runtimeConnections << connect(player, &MeetingAudioPlayback::elapsedChanged, this, &NoteTakerWorkspace::changed);
            m_runtimeConnections << connect(player, &MeetingAudioPlayback::durationChanged, this, &NoteTakerWorkspace::changed);
        }
    }
    Q_EMIT changed();
}

// --- activation and account binding ------------------------------------------------

bool NoteTakerWorkspace::isCurrentOwner() const
{
    // Two empty optionals compare equal, so without this test a signed-out workspace would pass
    // the account comparison below and count as an owner.
    if (!m_activeAccountID)
        return false;
    if (m_currentAccountID() != m_activeAccountID)
        return false;
    // Being busy counts as not owning: the gated getters return empty values while an operation
    // runs, and an operation that begins with this test refuses to start during another one.
    return !m_isBusy && !m_isPreparingForTermination;
}

// Clears the flag before the waiters are scheduled, since each of them tests it again on resuming.
// An operation that has set the busy flag must come through here on failure too, or callers
// waiting in ensureLoaded would stay suspended.
void NoteTakerWorkspace::finishOperation()
{
    setBusy(false);
    for (auto handle : std::exchange(m_operationWaiters, {}))
        resumeLater(handle);
}

void NoteTakerWorkspace::invalidatePlayback()
{
    // Raising the generation makes a running audio load stale. With 5 at its start and 6 now,
    // playbackLoadIsCurrent fails and the late inventory is dropped.
    ++m_playbackGeneration;
    Q_EMIT changed();
    setLoadingPlaybackPath(std::nullopt);
    if (m_runtime) {
        m_runtime->invalidatePlayback();
        m_runtime->invalidateTranscription();
    }
}

// Waits out a running operation or activation, then takes one of two ways: a runtime already
// loaded for this account just has its transcription restored, otherwise a new activation starts.
// A caller that waited on someone else's activation does not receive that activation's error; it
// makes its own attempt. An empty account takes the second way, which unbinds the vault.
QCoro::Task<> NoteTakerWorkspace::ensureLoaded(AccountID accountID)
{
    if (m_isPreparingForTermination)
        throw Failure(FailureKind::busy);
    // Awaiters are locals: GCC 12 mishandles temporaries in a co_await expression.
    while (m_isBusy && !m_activation) {
        OperationWaiter waiting{this};
        co_await waiting;
    }
    while (m_activation) {
        // The local copy keeps this activation alive and lets the test after the wait tell it from
        // a newer one, which must not be cleared by a late waiter.
        const std::shared_ptr<Activation> running = m_activation;
        Activation::Awaiter waiting{running};
        co_await waiting;
        // Its caller may be gone or late: whoever saw this activation clears it.
        if (m_activation == running) {
            m_activation.reset();
            finishOperation();
        }
    }
    if (m_isPreparingForTermination)
        throw Failure(FailureKind::busy);
    if (m_currentAccountID() != accountID)
        throw Failure(FailureKind::accountChanged);

    // Restoring can suspend, so the account and the runtime are compared again afterwards;
    // returning normally promises the caller that this very runtime is still the current one.
    if (m_activeAccountID == accountID && m_runtime) {
        const std::shared_ptr<NoteTakerRuntime> loaded = m_runtime;
        QCoro::Task<> restoring = loaded->restoreSelectedTranscription();
        co_await restoring;
        if (m_currentAccountID() != accountID || m_activeAccountID != accountID || m_runtime != loaded
            || m_isPreparingForTermination)
            throw Failure(FailureKind::accountChanged);
        co_return;
    }

    // The cancelling has to come before runActivation: activate waits for the transcription task
    // to end but does not cancel it.
    invalidatePlayback();
    setBusy(true);
    setSelection(std::nullopt);
    const auto activation = std::make_shared<Activation>();
    m_activation = activation;
    Q_EMIT changed();
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // Task object. Completion and failure travel through the Activation instead, so the work does
    // not depend on the caller that began it.
    runActivation(activation, accountID);
    Activation::Awaiter waiting{activation};
    co_await waiting;
    if (m_activation == activation) {
        m_activation.reset();
        finishOperation();
    }
    std::exception_ptr failure = activation->error;
    // The waiter resumes from the event loop some time after the activation ended, and the account
    // may have changed in between, so a successful activation can still be refused here.
    if (!failure && m_currentAccountID() != accountID)
        failure = std::make_exception_ptr(Failure(FailureKind::accountChanged));
    if (!failure) {
        setErrorMessage(std::nullopt);
        co_return;
    }
    setErrorMessage(describe(failure));
    std::rethrow_exception(failure);
}

// Catches whatever activate throws and hands it to finish; an exception escaping here would go
// unseen with the dropped task and leave the waiters suspended.
QCoro::Task<> NoteTakerWorkspace::runActivation(std::shared_ptr<Activation> activation, AccountID accountID)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<> body = activate(accountID);
        co_await body;
    } catch (...) {
        failure = std::current_exception();
    }
    activation->finish(failure);
}

QCoro::Task<> NoteTakerWorkspace::activate(AccountID accountID)
{
    // The old runtime's transcription was cancelled by the invalidation before this;
    // its end is awaited, then every open note is saved, before anything is replaced.
    if (m_runtime) {
        const std::shared_ptr<NoteTakerRuntime> old = m_runtime;
        QCoro::Task<> ending = endTranscriptionTask(old);
        co_await ending;
    }
    if (m_runtime) {
        const std::shared_ptr<NoteTakerRuntime> old = m_runtime;
        // Signing out counts as leaving too, since an empty account differs from the active one. A
        // failed flush then does not block the switch, and the text is handled by the rescue
        // below.
        const bool leaving = accountID != m_activeAccountID;
        std::exception_ptr unsaved;
        try {
            QCoro::Task<> flushing = old->flushAll();
            co_await flushing;
        } catch (...) {
            unsaved = std::current_exception();
        }
        if (unsaved && !leaving)
            std::rethrow_exception(unsaved);
        // The account's session ended (a sign-out, a refused refresh, another account):
        // what could not be saved is copied to the vault's recovery folder before its
        // runtime goes, and the signed-out page says where.
        if (leaving && old->hasPendingSave()) {
            const QStringList kept = old->rescueUnsavedNotes();
            for (const QString &file : kept)
                workspaceLog().warning(QStringLiteral("session ended: unsaved note text kept in %1").arg(file));
            setSessionEndNotice(kept.isEmpty()
                                    ? L10n::translated(QStringLiteral("登录已结束，但有笔记未能保存，也未能另存。"))
                                    : L10n::render(QStringLiteral("登录已结束时有笔记未能保存；未保存的文字已另存到 {0}。"),
                                                   {old->rescueFolder()}));
        }
    }
    if (m_currentAccountID() != accountID)
        throw Failure(FailureKind::accountChanged);
    if (!accountID) {
        setRuntime(nullptr);
        m_activeAccountID.reset();
        // Linux grants no scoped folder access: dropping the access is its end.
        m_vaultAccess.reset();
        // setRuntime has already signalled, but at that moment the old account was still recorded
        // as active; this second signal lets observers read the finished signed-out state.
        Q_EMIT changed();
        co_return;
    }
    const NoteTakerVaultSettings settings(m_defaults, std::nullopt, m_baseFolder, accountID);
    // Access and runtime stay in locals until loading has succeeded. If opening, building or
    // loading throws, the previous runtime, access and account remain bound together.
    std::shared_ptr<const NoteTakerVaultSettings::Access> access = settings.openCurrent();
    const std::shared_ptr<NoteTakerRuntime> fresh = m_runtimeFactory(access->url);
    QCoro::Task<> loading = fresh->loadForActivation();
    co_await loading;
    if (m_currentAccountID() != accountID)
        throw Failure(FailureKind::accountChanged); // the new runtime and its access go here
    std::shared_ptr<const NoteTakerVaultSettings::Access> previous = std::move(m_vaultAccess);
    // Access and account are in place before setRuntime signals, because recoveryFolderURL is not
    // held back by the busy flag and could otherwise pair the new runtime with the old account.
    m_vaultAccess = std::move(access);
    m_activeAccountID = accountID;
    setRuntime(fresh);
    // The old access goes last, after setRuntime has let go of the runtime that worked in that
    // folder.
    previous.reset();
    setSessionEndNotice(std::nullopt);
}

QCoro::Task<> NoteTakerWorkspace::retry()
{
    if (m_isBusy || m_isPreparingForTermination || !m_runtime) {
        setErrorMessage(Failure(FailureKind::busy).errorDescription());
        co_return;
    }
    setBusy(true);
    const std::shared_ptr<NoteTakerRuntime> loaded = m_runtime;
    std::exception_ptr failure;
    try {
        QCoro::Task<> retrying = loaded->retryAll(m_selection);
        co_await retrying;
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag must be cleared before ensureLoaded is called: that method waits while the
    // workspace is busy without an activation, and this coroutine would then be waiting for
    // itself.
    finishOperation();
    if (failure) {
        setErrorMessage(describe(failure));
        co_return;
    }
    try {
        QCoro::Task<> loading = ensureLoaded(m_currentAccountID());
        co_await loading;
        // ensureLoaded leaves the error message alone when the runtime is already loaded, so the
        // message from the earlier failure is cleared here.
        setErrorMessage(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        setErrorMessage(describe(failure));
}

QCoro::Task<> NoteTakerWorkspace::reloadNote()
{
    invalidatePlayback();
    if (!isCurrentOwner() || !m_runtime || !m_selection) {
        setErrorMessage(Failure(FailureKind::accountChanged).errorDescription());
        co_return;
    }
    if (m_isBusy) {
        setErrorMessage(Failure(FailureKind::busy).errorDescription());
        co_return;
    }
    setBusy(true);
    // The path and the runtime are copied because both members can change while the reload is
    // suspended.
    const QString path = *m_selection;
    const std::shared_ptr<NoteTakerRuntime> loaded = m_runtime;
    std::exception_ptr failure;
    QString rescued;
    try {
        QCoro::Task<QString> reloading = loaded->reloadNote(path);
        rescued = co_await std::move(reloading);
    } catch (...) {
        failure = std::current_exception();
    }
    finishOperation();
    if (failure) {
        setErrorMessage(describe(failure));
        co_return;
    }
    // Done: nothing is failing any more, so the line is a notice, not an error.
    setErrorMessage(std::nullopt);
    // An empty result means no text had to be set aside; passing no value also removes the notice
    // of an earlier reload.
    setNotice(rescued.isEmpty() ? std::nullopt
                                : std::optional<QString>(L10n::render(
                                      QStringLiteral("笔记已重新载入；未保存的文字已另存到 {0}"), {rescued})));
}

NoteTakerWorkspace::RuntimeFactory NoteTakerWorkspace::defaultMakeRuntime(ManagerProvider managerProvider)
{
    // The provider is captured by value since the factory is kept and called again for each vault
    // that is opened.
    return [managerProvider](const QString &folder) {
        return std::make_shared<NoteTakerRuntime>(folder, std::nullopt, managerProvider);
    };
}

// --- meetings, notes and transcription ---------------------------------------------

std::vector<NoteTakerRuntime::Item> NoteTakerWorkspace::items() const
{
    if (!isCurrentOwner() || !m_runtime)
        return {};
    return m_runtime->items();
}

QStringList NoteTakerWorkspace::globalIssues() const
{
    if (!isCurrentOwner() || !m_runtime)
        return {};
    return m_runtime->globalIssues();
}

NoteTakerDocumentSession *NoteTakerWorkspace::document() const
{
    if (!isCurrentOwner() || !m_selection || !m_runtime)
        return nullptr;
    return m_runtime->document(*m_selection);
}

QString NoteTakerWorkspace::notes() const
{
    if (!isCurrentOwner() || !m_selection || !m_runtime)
        return {};
    return m_runtime->notes(*m_selection);
}

std::optional<NoteTakerArchivedText> NoteTakerWorkspace::archivedText() const
{
    if (!isCurrentOwner() || !m_selection || !m_runtime)
        return std::nullopt;
    return m_runtime->archivedText(*m_selection);
}

NoteTakerPostMeetingCoordinator *NoteTakerWorkspace::transcription() const
{
    // archivedText already fails without a selection or a runtime, so the runtime can be used
    // below without a test of its own.
    if (!isCurrentOwner() || !archivedText())
        return nullptr;
    return m_runtime->transcription();
}

std::optional<QString> NoteTakerWorkspace::transcriptionIssue() const
{
    if (!isCurrentOwner() || !m_runtime)
        return std::nullopt;
    return m_runtime->transcriptionIssue();
}

std::optional<QString> NoteTakerWorkspace::recoveryFolderURL() const
{
    // Not owner-gated: the folder stays reachable while an operation runs and after
    // quitting was prepared.
    if (!m_activeAccountID || m_currentAccountID() != m_activeAccountID || !m_runtime)
        return std::nullopt;
    const QString folder = m_runtime->recoveryFolder(m_selection);
    return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
}

// Opens the note under the busy flag with the selection emptied, and sets the new path only after
// the open has succeeded, so a failed open leaves nothing selected. Audio is loaded for a note
// with archived text alone.
QCoro::Task<> NoteTakerWorkspace::select(QString path)
{
    setTranscriptionPostponed(false);
    invalidatePlayback();
    // Taken after the invalidation, so it names this request; a later invalidation raises the
    // counter and marks this one as outdated.
    const quint64 generation = m_playbackGeneration;
    if (!isCurrentOwner() || !m_runtime || !m_activeAccountID) {
        setErrorMessage(Failure(FailureKind::accountChanged).errorDescription());
        co_return;
    }
    const QUuid account = *m_activeAccountID;
    setBusy(true);
    setSelection(std::nullopt);
    const std::shared_ptr<NoteTakerRuntime> opener = m_runtime;
    std::exception_ptr failure;
    try {
        QCoro::Task<> opening = opener->open(path);
        co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        finishOperation();
        setErrorMessage(describe(failure));
        co_return;
    }
    if (m_currentAccountID() != AccountID(account) || m_playbackGeneration != generation) {
        finishOperation();
        setErrorMessage(Failure(FailureKind::accountChanged).errorDescription());
        co_return;
    }
    setSelection(path);
    setErrorMessage(std::nullopt);
    // The flag is cleared before the audio load, which lets the page show the note while the
    // recording's inventory is still being read.
    finishOperation();
    if (opener->archivedText(path)) {
        QCoro::Task<> loading = loadPlayback(path, opener, account, generation);
        co_await loading;
    }
}

// Loads the account's vault first if necessary, which may wait for another operation. The account
// and ownership are therefore tested again before the flag is set, and the account once more after
// the meeting is created.
QCoro::Task<> NoteTakerWorkspace::createNote()
{
    invalidatePlayback();
    const AccountID account = m_currentAccountID();
    if (!account) {
        setErrorMessage(Failure(FailureKind::signedOut).errorDescription());
        co_return;
    }
    std::exception_ptr failure;
    try {
        QCoro::Task<> loading = ensureLoaded(account);
        co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setErrorMessage(describe(failure));
        co_return;
    }
    if (m_currentAccountID() != account || !m_runtime || !isCurrentOwner()) {
        setErrorMessage(Failure(FailureKind::accountChanged).errorDescription());
        co_return;
    }
    setBusy(true);
    const std::shared_ptr<NoteTakerRuntime> creator = m_runtime;
    QString path;
    try {
        QCoro::Task<QString> creating = creator->createScheduledMeeting(std::nullopt, QDateTime::currentDateTimeUtc());
        path = co_await creating;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        finishOperation();
        setErrorMessage(describe(failure));
        co_return;
    }
    if (m_currentAccountID() != account) {
        finishOperation(); // the created meeting stays on disk
        setErrorMessage(Failure(FailureKind::accountChanged).errorDescription());
        co_return;
    }
    setSelection(path);
    setErrorMessage(std::nullopt);
    finishOperation();
}

QString NoteTakerWorkspace::notes(const QUuid &documentEpoch) const
{
    // document() is already owner-gated; the epoch then ties the text to one editing session, and
    // an editor holding an older epoch gets an empty string.
    const NoteTakerDocumentSession *session = document();
    return session && session->epoch() == documentEpoch ? notes() : QString();
}

void NoteTakerWorkspace::updateNotes(const QString &text, const QUuid &documentEpoch)
{
    // An editor left over from another session writes nothing, and says nothing.
    if (!isCurrentOwner() || !m_selection || !m_runtime)
        return;
    const NoteTakerDocumentSession *session = m_runtime->document(*m_selection);
    if (!session || session->epoch() != documentEpoch)
        return;
    try {
        m_runtime->updateNotes(*m_selection, text);
    } catch (...) {
        setErrorMessage(describe(std::current_exception()));
    }
}

// Does not set the busy flag, so the page stays usable and other operations may begin meanwhile.
// The local pointer keeps the runtime alive if an activation replaces it during the wait.
QCoro::Task<> NoteTakerWorkspace::startTranscription(bool retry)
{
    if (!isCurrentOwner() || !archivedText() || !m_runtime)
        co_return;
    const std::shared_ptr<NoteTakerRuntime> owner = m_runtime;
    QCoro::Task<> starting = owner->startSelectedTranscription(retry);
    co_await starting;
}

QCoro::Task<> NoteTakerWorkspace::prepareCorrection()
{
    if (!isCurrentOwner() || !archivedText() || !m_runtime)
        co_return;
    const std::shared_ptr<NoteTakerRuntime> owner = m_runtime;
    QCoro::Task<> preparing = owner->prepareSelectedCorrection();
    co_await preparing;
}

// --- playback loading --------------------------------------------------------------

bool NoteTakerWorkspace::playbackLoadIsCurrent(const std::shared_ptr<NoteTakerRuntime> &owner, const QString &path,
                                               const QUuid &account, quint64 generation) const
{
    // The busy flag is left out of this test, so a retry that keeps the same runtime does not
    // discard an audio load in progress.
    return m_runtime == owner && m_currentAccountID() == AccountID(account) && m_activeAccountID == AccountID(account)
           && m_selection == path && m_playbackGeneration == generation && !m_isPreparingForTermination;
}

QCoro::Task<> NoteTakerWorkspace::loadPlayback(QString path, std::shared_ptr<NoteTakerRuntime> owner, QUuid account,
                                               quint64 generation)
{
    setLoadingPlaybackPath(path);
    const std::shared_ptr<bool> alive = m_alive;
    std::vector<MeetingAudioPlaybackDescriptor> inventory;
    std::exception_ptr failure;
    try {
        using Inventory = std::vector<MeetingAudioPlaybackDescriptor>;
        QFuture<Inventory> reading =
            owner->io()->run<Inventory>([path](NoteTakerVaultIO &io) { return io.playbackInventory(path); });
        inventory = co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }
    // The coroutine's frame owns its parameters and the alive flag and can outlast the workspace,
    // so this must precede the first use of a member after the wait.
    if (!*alive)
        co_return;
    // A late inventory never installs audio for another meeting, account or vault.
    const bool current = playbackLoadIsCurrent(owner, path, account, generation);
    if (!failure) {
        if (current) {
            try {
                owner->installPlayback(inventory, path);
            } catch (...) {
                // Tested again because the state may have moved during the install; a failure is
                // reported to the runtime only if it still concerns the selected recording.
                if (playbackLoadIsCurrent(owner, path, account, generation))
                    owner->playbackFailed(std::current_exception(), path);
            }
        }
    } else if (current) {
        owner->playbackFailed(failure, path);
    }
    // A newer selection has its own loading path by now. If this load began at generation 5 and
    // the counter reads 6, clearing the path would end the newer load's indicator too early.
    if (m_playbackGeneration == generation)
        setLoadingPlaybackPath(std::nullopt);
    Q_EMIT changed();
}

NoteTakerRuntime *NoteTakerWorkspace::playbackOwner() const
{
    if (!isCurrentOwner() || !m_selection || !m_runtime)
        return nullptr;
    // Audio installed for another path does not count, so the transport values fall back to
    // stopped and 0 until the selected recording's own audio is installed.
    if (m_runtime->playbackPath() != m_selection || !archivedText())
        return nullptr;
    return m_runtime.get();
}

bool NoteTakerWorkspace::isLoadingPlayback() const
{
    return isCurrentOwner() && m_loadingPlaybackPath && m_loadingPlaybackPath == m_selection;
}

MeetingAudioPlayback::Status NoteTakerWorkspace::playbackStatus() const
{
    const NoteTakerRuntime *owner = playbackOwner();
    return owner ? owner->playback()->status() : MeetingAudioPlayback::Status::stopped;
}

double NoteTakerWorkspace::playbackElapsed() const
{
    const NoteTakerRuntime *owner = playbackOwner();
    return owner ? owner->playback()->elapsed() : 0;
}

double NoteTakerWorkspace::playbackDuration() const
{
    const NoteTakerRuntime *owner = playbackOwner();
    return owner ? owner->playback()->duration() : 0;
}

// Gives a folder only while playback has an error: the one the runtime names, or else the folder
// of the selected meeting, found by its relative path among the items.
std::optional<QString> NoteTakerWorkspace::playbackRecoveryFolderURL() const
{
    const NoteTakerRuntime *owner = playbackOwner();
    if (!owner || !owner->playbackError() || !m_selection)
        return std::nullopt;
    if (const auto folder = owner->playbackRecoveryFolderURL())
        return folder;
    for (const auto &item : items())
        if (item.meeting.relativePath == *m_selection)
            return item.meeting.folderURL;
    return std::nullopt;
}

// --- close and termination ---------------------------------------------------------

QCoro::Task<> NoteTakerWorkspace::flushForClose()
{
    invalidatePlayback();
    if (m_isBusy || m_activation)
        throw Failure(FailureKind::busy);
    setBusy(true);
    std::exception_ptr failure;
    try {
        if (m_runtime) {
            const std::shared_ptr<NoteTakerRuntime> loaded = m_runtime;
            QCoro::Task<> ending = endTranscriptionTask(loaded);
            co_await ending;
        }
        if (m_runtime) {
            const std::shared_ptr<NoteTakerRuntime> loaded = m_runtime;
            QCoro::Task<> flushing = loaded->flushAll();
            co_await flushing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setErrorMessage(describe(failure));
        finishOperation();
        std::rethrow_exception(failure);
    }
    finishOperation();
}

// Does the same saving as flushForClose, but under the termination flag in place of the busy one.
// After success the flag stays set, so gated getters stay empty and ensureLoaded refuses with
// busy. A failure takes it back, which makes the notes reachable again.
QCoro::Task<> NoteTakerWorkspace::prepareForTermination()
{
    invalidatePlayback();
    if (m_isBusy || m_isPreparingForTermination)
        throw Failure(FailureKind::busy);
    m_isPreparingForTermination = true;
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        if (m_runtime) {
            const std::shared_ptr<NoteTakerRuntime> loaded = m_runtime;
            QCoro::Task<> ending = endTranscriptionTask(loaded);
            co_await ending;
        }
        // The member is read again after the wait above, since the runtime to save is the one
        // bound now.
        if (m_runtime) {
            const std::shared_ptr<NoteTakerRuntime> loaded = m_runtime;
            QCoro::Task<> flushing = loaded->flushAll();
            co_await flushing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_isPreparingForTermination = false;
        Q_EMIT changed();
        setErrorMessage(describe(failure));
        std::rethrow_exception(failure);
    }
}

} // namespace brintovale
