// The page's bindings to the runtime: properties in the page's terms and requests
// that run an operation to its end and show its failure.
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"

#include "Models/L10n.h"

#include <QLocale>

namespace brintovale {

// Builds a fresh list of rows on each call, so a row is a snapshot and does not follow later
// changes to its item. The date is formatted in the default locale's short form, and a meeting
// without an issue gets an empty string.
QVariantList NoteTakerRuntime::meetings() const
{
    QVariantList rows;
    for (const Item &item : m_items)
        rows << QVariantMap{{QStringLiteral("relativePath"), item.meeting.relativePath},
                            {QStringLiteral("title"), item.meeting.title},
                            {QStringLiteral("created"), QLocale().toString(item.meeting.createdAt.date(), QLocale::ShortFormat)},
                            {QStringLiteral("issue"), item.issue.value_or(QString())},
                            {QStringLiteral("canEdit"), item.canEdit}};
    return rows;
}

// The title is looked up in the meeting list by the opened path. It is therefore empty both when
// nothing is opened and when the list holds no item with that path.
QString NoteTakerRuntime::selectedTitle() const
{
    if (!m_opened)
        return {};
    for (const Item &item : m_items)
        if (item.id() == m_opened->path)
            return item.meeting.title;
    return {};
}

// A manual meeting takes its text through notes(), keyed by path, while an archive shows the text
// held in the opened record itself.
QString NoteTakerRuntime::noteText() const
{
    if (!m_opened)
        return {};
    return m_opened->kind == Opened::Kind::manual ? notes(m_opened->path) : m_opened->archive.notes;
}

QString NoteTakerRuntime::transcriptText() const
{
    return m_opened && m_opened->kind == Opened::Kind::archive ? m_opened->archive.transcript : QString();
}

// Pending and saving share one label, so the page sees no flicker between them. Before the
// document has loaded the label stays empty.
QString NoteTakerRuntime::saveLabel() const
{
    const auto *session = m_opened ? document(m_opened->path) : nullptr;
    if (!session)
        return {};
    switch (session->saveState()) {
    case NoteTakerDocumentSession::SaveState::saved: return L10n::render(QStringLiteral("已保存"), {});
    case NoteTakerDocumentSession::SaveState::pending:
    case NoteTakerDocumentSession::SaveState::saving: return L10n::render(QStringLiteral("正在保存…"), {});
    case NoteTakerDocumentSession::SaveState::failed:
        return L10n::render(QStringLiteral("保存失败；编辑仍保留在内存中"), {});
    case NoteTakerDocumentSession::SaveState::unloaded:
    case NoteTakerDocumentSession::SaveState::loading: return {};
    }
    return {};
}

QString NoteTakerRuntime::transcriptionStatus() const
{
    return m_transcription ? m_transcription->phaseDescription() : QString();
}

// Two things count as busy: the coordinator's own work, and a task in the runtime's slot. A
// correction holds that slot from before its coordinator work starts until the wait for it ends.
bool NoteTakerRuntime::transcriptionBusy() const
{
    return (m_transcription && m_transcription->isBusy()) || m_transcriptionTask;
}

bool NoteTakerRuntime::canRetryTranscription() const
{
    if (!m_transcription || transcriptionBusy())
        return false;
    const auto phase = m_transcription->record().phase;
    return phase == Coordinator::Phase::failed || phase == Coordinator::Phase::cancelled;
}

// One line serves three sources in order of priority: the result of the last page request, then
// the opened document's error, then the transcription issue. A later source shows only while those
// before it are empty.
QString NoteTakerRuntime::message() const
{
    if (!m_message.isEmpty())
        return m_message;
    if (const auto *session = m_opened ? document(m_opened->path) : nullptr; session && session->error())
        return describeError(session->error());
    return m_transcriptionIssue.value_or(QString());
}

// Only a failed save blocks closing here; a pending or running one does not. The first failed
// document found supplies the text, and an empty result means no blocker.
QString NoteTakerRuntime::closeBlocker() const
{
    for (const auto &[path, d] : m_documents)
        if (d.note->saveState() == NoteTakerDocumentSession::SaveState::failed)
            return L10n::render(QStringLiteral("笔记未能保存：{0}"), {describeError(d.note->error())});
    return {};
}

void NoteTakerRuntime::runForPage(std::function<QCoro::Task<>()> work)
{
    // The pointer and the work are passed as parameters, not captured, because a coroutine copies
    // its parameters into its frame while this temporary lambda is gone after the call. Keeping
    // the work in the frame also keeps its captures alive until the operation ends.
    [](QPointer<NoteTakerRuntime> self, std::function<QCoro::Task<>()> run) -> QCoro::Task<> {
        try {
            auto task = run();
            co_await std::move(task);
            if (self)
                self->setMessage({});
        } catch (...) {
            // Failures end here as the page's message, since nobody awaits this coroutine. The
            // guarded pointer is checked because the runtime may have been destroyed during the
            // wait.
            if (self)
                self->setMessage(describeError(std::current_exception()));
        }
    }(this, std::move(work));
}

void NoteTakerRuntime::reload()
{
    runForPage([this] { return loadForActivation(); });
}

void NoteTakerRuntime::select(const QString &relativePath)
{
    runForPage([this, relativePath] { return open(relativePath); });
}

void NoteTakerRuntime::createMeeting(const QString &title)
{
    // An empty title is passed on as no title at all, so "" becomes nullopt while "Budget" is
    // passed as given.
    const std::optional<QString> given = title.isEmpty() ? std::nullopt : std::optional<QString>(title);
    runForPage([this, given]() -> QCoro::Task<> {
        auto creating = createScheduledMeeting(given, QDateTime::currentDateTime());
        co_await std::move(creating);
    });
}

// Runs synchronously, unlike the other requests: a refusal becomes the message at once, and a
// success leaves an earlier message standing.
void NoteTakerRuntime::updateNote(const QString &text)
{
    if (!m_opened)
        return;
    try {
        updateNotes(m_opened->path, text);
    } catch (const std::exception &e) {
        setMessage(NoteTakerReadIssue::from(e).message());
    }
}

void NoteTakerRuntime::requestTranscription(bool retry)
{
    runForPage([this, retry] { return startSelectedTranscription(retry); });
}

void NoteTakerRuntime::retrySave()
{
    runForPage([this] { return retryAll(); });
}

} // namespace brintovale
