#include "Services/NoteTaker/Vault/NoteTakerDocumentSession.h"

#include <QFutureWatcher>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace brintovale {

namespace {

// Awaits the future through a watcher, then takes its result outside the awaiting
// machinery, where its error is thrown like any other.
template <typename T> QCoro::Task<T> awaitFuture(QFuture<T> future)
{
    if (!future.isFinished()) {
        QFutureWatcher<T> watcher;
        watcher.setFuture(future);
        if (!future.isFinished())
            co_await qCoro(&watcher, &QFutureWatcherBase::finished);
    }
    future.waitForFinished();
    T value = future.result();
    co_return value;
}

// The timer's own awaitable: awaiting QTimer::timeout as a signal would bind its
// private-signal tag, which Qt passes as a null argument.
QCoro::Task<> yieldOnce()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

bool sameBytes(const QString &a, const QString &b)
{
    return a.toUtf8() == b.toUtf8();
}

} // namespace

NoteTakerDocumentSession::NoteTakerDocumentSession(QString url, std::shared_ptr<NoteTakerDocumentStore> store,
                                                   BeforeSave beforeSave, QObject *parent)
    : QObject(parent), m_url(std::move(url)), m_store(std::move(store)),
      m_beforeSave(beforeSave ? std::move(beforeSave) : BeforeSave(yieldOnce))
{
}

NoteTakerDocumentSession::~NoteTakerDocumentSession()
{
    *m_alive = false;
}

void NoteTakerDocumentSession::setSaveState(SaveState state)
{
    if (m_saveState == state)
        return;
    m_saveState = state;
    Q_EMIT saveStateChanged();
}

void NoteTakerDocumentSession::setError(std::exception_ptr error)
{
    const bool changed = bool(error) != bool(m_error) || error;
    m_error = std::move(error);
    if (changed)
        Q_EMIT errorChanged();
}

QCoro::Task<> NoteTakerDocumentSession::load(bool requireExisting)
{
    if (m_loaded)
        co_return;
    if (m_saveState == SaveState::loading)
        throw Failure(Failure::Kind::notLoaded);
    setSaveState(SaveState::loading);
    auto alive = m_alive;
    std::optional<NoteTakerDocumentStore::Snapshot> snapshot;
    std::exception_ptr failure;
    try {
        QFuture<NoteTakerDocumentStore::Snapshot> future = m_store->load(m_url);
        snapshot = co_await awaitFuture(future);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    if (failure) {
        setError(failure);
        setSaveState(SaveState::failed);
        std::rethrow_exception(failure);
    }
    if (requireExisting && snapshot->version.isMissing()) {
        setError(std::make_exception_ptr(Failure(Failure::Kind::missingExistingFile)));
        setSaveState(SaveState::failed);
        throw Failure(Failure::Kind::missingExistingFile);
    }
    if (m_text != snapshot->text) {
        m_text = snapshot->text;
        Q_EMIT textChanged();
    }
    m_expected = snapshot->version;
    m_loaded = true;
    setError({});
    setSaveState(SaveState::saved);
}

void NoteTakerDocumentSession::update(const QString &text)
{
    if (!m_loaded)
        throw Failure(Failure::Kind::notLoaded);
    if (sameBytes(text, m_text))
        return;
    m_text = text;
    ++m_revision;
    Q_EMIT textChanged();
    if (!m_error) {
        setSaveState(SaveState::pending);
        startWorker();
    }
}

void NoteTakerDocumentSession::startWorker()
{
    if (m_workerRunning || m_error || m_savedRevision >= m_revision)
        return;
    m_workerRunning = true;
    runWorker();
}

QCoro::Task<> NoteTakerDocumentSession::runWorker()
{
    auto alive = m_alive;
    while (*alive && m_savedRevision < m_revision && !m_error) {
        co_await m_beforeSave();
        if (!*alive)
            co_return;
        const quint64 revision = m_revision;
        const QString text = m_text;
        setSaveState(SaveState::saving);
        NoteTakerDocumentStore::SaveRequest request;
        request.text = text;
        request.url = m_url;
        request.revision = revision;
        request.expected = m_expected;
        std::optional<NoteTakerDocumentStore::Snapshot> saved;
        std::exception_ptr failure;
        try {
            QFuture<NoteTakerDocumentStore::Snapshot> future = m_store->save(std::move(request));
            saved = co_await awaitFuture(future);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const NoteTakerDocumentStore::SaveFailure &f) {
                if (f.published)
                    m_publishedText = text;
            } catch (...) {
            }
            setError(failure);
            setSaveState(SaveState::failed);
            break;
        }
        m_expected = saved->version;
        m_savedRevision = revision;
        setSaveState(m_savedRevision == m_revision ? SaveState::saved : SaveState::pending);
    }
    m_workerRunning = false;
    Q_EMIT workerFinished();
}

QCoro::Task<> NoteTakerDocumentSession::flush()
{
    if (!m_loaded)
        throw Failure(Failure::Kind::notLoaded);
    auto alive = m_alive;
    for (;;) {
        if (m_savedRevision < m_revision) {
            if (m_error)
                std::rethrow_exception(m_error);
            startWorker();
            if (m_workerRunning)
                co_await qCoro(this, &NoteTakerDocumentSession::workerFinished);
            if (!*alive)
                co_return;
            continue;
        }
        if (m_error)
            std::rethrow_exception(m_error);
        co_return;
    }
}

QCoro::Task<> NoteTakerDocumentSession::retry()
{
    if (!m_loaded)
        throw Failure(Failure::Kind::notLoaded);
    auto alive = m_alive;
    if (m_publishedText) {
        QFuture<NoteTakerDocumentStore::Snapshot> future = m_store->load(m_url);
        const NoteTakerDocumentStore::Snapshot loaded = co_await awaitFuture(future);
        if (!*alive)
            co_return;
        if (!sameBytes(loaded.text, *m_publishedText))
            throw NoteTakerDocumentStore::Failure(NoteTakerDocumentStore::Failure::Kind::externalChange);
        m_expected = loaded.version;
        m_publishedText.reset();
    }
    setError({});
    setSaveState(m_savedRevision == m_revision ? SaveState::saved : SaveState::pending);
    co_await flush();
}

} // namespace brintovale
