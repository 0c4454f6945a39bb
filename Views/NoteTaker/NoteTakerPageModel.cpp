/*
 * Presents a note workspace to the QML page as simple values and forwards the page's actions to
 * it. A workspace change runs refresh(), which follows the current document and transcription
 * coordinator, rebuilds the note list and emits stateChanged; the getters then read the workspace
 * afresh. Only the list rows are cached. The workspace can disappear before this object, so
 * getters and actions check it and fall back to empty values or do nothing.
 */
#include "Views/NoteTaker/NoteTakerPageModel.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Workspace/NoteTakerWorkspace.h"
#include "Views/Common/FileReveal.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QMetaMethod>

// Outside the namespace: the resource initialiser is a global symbol.
static void initNoteTakerResources()
{
    Q_INIT_RESOURCE(note_taker);
    Q_INIT_RESOURCE(qmlcache_note_taker);
}

namespace brintovale {

namespace {

// The literals are UTF-8 Chinese texts that serve as the lookup keys.
QString t(const char *key) { return L10n::render(QString::fromUtf8(key), {}); }

} // namespace

void NoteTakerPageModel::registerResources()
{
    static const bool once = [] {
        initNoteTakerResources();
        return true;
    }();
    (void)once;
}

QUrl NoteTakerPageModel::pageSource() { return QUrl(QStringLiteral("qrc:/Brintovale/NoteTaker/NoteTakerPage.qml")); }

// The resources are registered before anything can load pageSource(). The first refresh() also
// attaches to a document or coordinator that is already open, for which no change signal would
// come.
NoteTakerPageModel::NoteTakerPageModel(NoteTakerWorkspace *workspace, QObject *parent)
    : QObject(parent), m_workspace(workspace), m_openFolder([](const QString &folder) { FileReveal::openFolder(folder); })
{
    registerResources();
    connect(workspace, &NoteTakerWorkspace::changed, this, &NoteTakerPageModel::refresh);
    refresh();
}

NoteTakerPageModel::~NoteTakerPageModel() = default;

QObject *NoteTakerPageModel::workspaceObject() const { return m_workspace.data(); }

// Forwards every signal the source's class adds to stateChanged, so a new signal there is picked
// up without a change here. The old connections are cut first; otherwise a replaced note would go
// on redrawing the page. A null source only disconnects.
void NoteTakerPageModel::follow(QObject *source, QList<QMetaObject::Connection> &into)
{
    for (const auto &c : std::exchange(into, {}))
        disconnect(c);
    if (!source)
        return;
    const QMetaMethod forward = QMetaMethod::fromSignal(&NoteTakerPageModel::stateChanged);
    const QMetaObject *meta = source->metaObject();
    // Starting after QObject's own methods leaves out destroyed and objectNameChanged, which are
    // no reason to redraw.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i)
        if (meta->method(i).methodType() == QMetaMethod::Signal)
            into << connect(source, meta->method(i), this, forward);
}

void NoteTakerPageModel::refresh()
{
    if (!m_workspace)
        return;
    // The open note's and the coordinator's own changes redraw the page too.
    QObject *document = m_workspace->document();
    // Reconnecting only for a different object keeps the existing connections through the many
    // refreshes that leave the note open.
    if (document != m_document) {
        m_document = document;
        follow(document, m_documentConnections);
    }
    QObject *coordinator = m_workspace->transcription();
    if (coordinator != m_coordinator) {
        m_coordinator = coordinator;
        follow(coordinator, m_coordinatorConnections);
    }
    QVariantList rows;
    for (const auto &item : m_workspace->items()) {
        // The time is made local before the date is taken: 23:30 UTC on the 1st is already the 2nd
        // at UTC+8.
        rows << QVariantMap{
            {QStringLiteral("relativePath"), item.meeting.relativePath},
            {QStringLiteral("title"), item.meeting.title},
            {QStringLiteral("created"),
             QLocale().toString(item.meeting.createdAt.toLocalTime().date(), QLocale::ShortFormat)},
            {QStringLiteral("issue"), item.issue.value_or(QString())},
            {QStringLiteral("folderURL"), item.meeting.folderURL},
        };
    }
    // The list is announced only when a row differs, so an ordinary state change does not make the
    // view rebuild its rows. stateChanged below is emitted in both cases.
    if (rows != m_items) {
        m_items = rows;
        Q_EMIT itemsChanged();
    }
    Q_EMIT stateChanged();
}

QString NoteTakerPageModel::saveLabel(NoteTakerDocumentSession::SaveState state)
{
    using S = NoteTakerDocumentSession::SaveState;
    switch (state) {
    case S::unloaded:
    case S::loading: return t("正在载入…");
    case S::saved: return t("已保存");
    case S::pending:
    case S::saving: return t("正在保存…");
    case S::failed: return t("保存失败；编辑仍保留在内存中");
    }
    return {};
}

// Picks the one button offered for a transcription; the order of the tests matters. Busy wins over
// all phases. An applied record is judged before its phase, so one that is applied, completed and
// without a receipt still offers prepareCorrection, while a completed one that was not applied
// offers nothing. What is left, such as a stopped run, offers retry.
NoteTakerPageModel::Action NoteTakerPageModel::action(bool busy, const NoteTakerPostMeetingCoordinator::Record &record)
{
    using Phase = NoteTakerPostMeetingCoordinator::Phase;
    if (busy)
        return Action::cancel;
    if (record.phase == Phase::awaitingTranscription)
        return Action::start;
    // Needs both a draft publication and a receipt in it; a draft alone does not count.
    const bool receipt = record.draftPublication && record.draftPublication->semanticReceipt;
    if (record.applied)
        return receipt ? Action::none : Action::prepareCorrection;
    if (record.phase == Phase::correcting || record.phase == Phase::completed)
        return Action::none;
    return Action::retry;
}

// An error or a recorded takeover means that preparation was already tried, so the label speaks of
// retrying. Returns the key, which prepareLabel() translates.
QString NoteTakerPageModel::prepareLabelKey(const NoteTakerPostMeetingCoordinator::Record &record)
{
    const bool takeover = record.draftPublication && record.draftPublication->semanticTakeover;
    return record.error || takeover ? QStringLiteral("重试准备校对") : QStringLiteral("准备校对");
}

bool NoteTakerPageModel::canCreateNote() const { return m_workspace && m_workspace->isCurrentOwner(); }

// An open document wins over archived text, so the page shows one branch even if both are present.
QString NoteTakerPageModel::branch() const
{
    if (!m_workspace)
        return QStringLiteral("empty");
    if (m_workspace->document())
        return QStringLiteral("editor");
    if (m_workspace->archivedText())
        return QStringLiteral("archive");
    return QStringLiteral("empty");
}

QString NoteTakerPageModel::emptyText() const
{
    // A note chosen that has nothing to show (its file went): its own lines below say why.
    if (m_workspace && !m_workspace->isBusy() && m_workspace->selection())
        return {};
    return m_workspace && m_workspace->isBusy() ? t("正在保存并载入笔记…")
                                                : t("选择或新建一篇笔记。归档中的录音和转录材料在此版本中只读。");
}

// The page hands this string back to notes() and updateNotes(), where QUuid parses it; the braces
// are optional there. Empty when no note is open.
QString NoteTakerPageModel::documentEpoch() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d ? d->epoch().toString(QUuid::WithoutBraces) : QString();
}

QString NoteTakerPageModel::noteText() const { return m_workspace ? m_workspace->notes() : QString(); }

QString NoteTakerPageModel::saveLabelText() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d ? saveLabel(d->saveState()) : QString();
}

bool NoteTakerPageModel::saveFailed() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d && d->saveState() == NoteTakerDocumentSession::SaveState::failed;
}

// Reloading is offered only for a failure caused by an outside change to the file. For other
// errors the text in memory may be the sole copy of the edits, so the page gets no reload.
bool NoteTakerPageModel::canReload() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    if (!d || !d->error())
        return false;
    const auto issue = NoteTakerReadIssue::from(d->error());
    return issue.failure() && issue.failure()->kind() == NoteTakerVaultFailure::Kind::externalChange;
}

QString NoteTakerPageModel::documentError() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d && d->error() ? NoteTakerWorkspace::describe(d->error()) : QString();
}

// The ternary yields an optional either way, so a missing workspace and a missing archive both end
// as an empty string.
QString NoteTakerPageModel::archivePath() const
{
    const auto a = m_workspace ? m_workspace->archivedText() : std::nullopt;
    return a ? a->path : QString();
}

QString NoteTakerPageModel::archiveNotes() const
{
    const auto a = m_workspace ? m_workspace->archivedText() : std::nullopt;
    return a ? a->notes : QString();
}

QString NoteTakerPageModel::archiveTranscript() const
{
    const auto a = m_workspace ? m_workspace->archivedText() : std::nullopt;
    return a ? a->transcript : QString();
}

bool NoteTakerPageModel::hasTranscription() const { return m_workspace && m_workspace->transcription(); }

QString NoteTakerPageModel::transcriptionStatus() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    return c ? c->phaseDescription() : QString();
}

// Without a coordinator the answer is "none", the same as for a record that has nothing left to
// do.
QString NoteTakerPageModel::transcriptionAction() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    if (!c)
        return QStringLiteral("none");
    switch (action(c->isBusy(), c->record())) {
    case Action::none: return QStringLiteral("none");
    case Action::cancel: return QStringLiteral("cancel");
    case Action::start: return QStringLiteral("start");
    case Action::prepareCorrection: return QStringLiteral("prepareCorrection");
    case Action::retry: return QStringLiteral("retry");
    }
    return QStringLiteral("none");
}

bool NoteTakerPageModel::showLater() const { return m_workspace && !m_workspace->transcriptionPostponed(); }

QString NoteTakerPageModel::prepareLabel() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    return c ? L10n::render(prepareLabelKey(c->record()), {}) : QString();
}

QStringList NoteTakerPageModel::transcriptionWarnings() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    // Stored as the interface language had them then: shown in the language of now.
    QStringList warnings = c ? c->record().warnings.value_or(QStringList()) : QStringList();
    // Works on a copy of the list, so the record keeps its warnings as stored.
    for (QString &w : warnings)
        w = L10n::retranslated(w);
    return warnings;
}

QString NoteTakerPageModel::transcriptionIssue() const
{
    return m_workspace ? m_workspace->transcriptionIssue().value_or(QString()) : QString();
}

QStringList NoteTakerPageModel::globalIssues() const { return m_workspace ? m_workspace->globalIssues() : QStringList(); }

QString NoteTakerPageModel::notice() const
{
    return m_workspace ? m_workspace->notice().value_or(QString()) : QString();
}

QString NoteTakerPageModel::errorMessage() const
{
    return m_workspace ? m_workspace->errorMessage().value_or(QString()) : QString();
}

QString NoteTakerPageModel::recoveryFolderURL() const
{
    return m_workspace ? m_workspace->recoveryFolderURL().value_or(QString()) : QString();
}

QUrl NoteTakerPageModel::transportSource() const
{
    // The saved-audio transport bar, where this build carries it.
    const QString file = QStringLiteral(":/Brintovale/NoteTaker/NoteTakerAudioTransport.qml");
    // QFile wants the ":/" form and QML the "qrc:/" form; prefixing "qrc" turns one into the
    // other. An empty URL tells the page that there is no bar to load.
    return QFile::exists(file) ? QUrl(QStringLiteral("qrc") + file) : QUrl();
}

// --- actions -------------------------------------------------------------------------

void NoteTakerPageModel::createNote()
{
    if (m_workspace)
        m_workspace->createNote();
}

void NoteTakerPageModel::select(const QString &path)
{
    if (m_workspace)
        m_workspace->select(path);
}

QString NoteTakerPageModel::notes(const QString &epoch) const
{
    return m_workspace ? m_workspace->notes(QUuid(epoch)) : QString();
}

// The epoch travels with the text so that the workspace can tell which opened note an edit belongs
// to, even if another has been opened since. A malformed string becomes a null id.
void NoteTakerPageModel::updateNotes(const QString &text, const QString &epoch)
{
    if (m_workspace)
        m_workspace->updateNotes(text, QUuid(epoch));
}

void NoteTakerPageModel::retry()
{
    if (m_workspace)
        m_workspace->retry();
}

void NoteTakerPageModel::reload()
{
    if (m_workspace)
        m_workspace->reloadNote();
}

// The path is the one the page was showing. If the selection has moved on since, nothing is
// copied, rather than the text of a different note.
void NoteTakerPageModel::copyArchivedText(const QString &path, bool transcript)
{
    const auto archive = m_workspace ? m_workspace->archivedText() : std::nullopt;
    if (!archive || archive->path != path)
        return;
    QGuiApplication::clipboard()->setText(transcript ? archive->transcript : archive->notes);
}

// Goes through the runtime, not the coordinator, and needs both the workspace and its runtime to
// exist.
void NoteTakerPageModel::cancelTranscription()
{
    if (m_workspace && m_workspace->runtime())
        m_workspace->runtime()->invalidateTranscription();
}

void NoteTakerPageModel::startTranscription(bool retry)
{
    if (m_workspace)
        m_workspace->startTranscription(retry);
}

void NoteTakerPageModel::postponeTranscription()
{
    if (m_workspace)
        m_workspace->setTranscriptionPostponed(true);
}

void NoteTakerPageModel::prepareCorrection()
{
    if (m_workspace)
        m_workspace->prepareCorrection();
}

// An empty path is dropped here, so callers may pass a missing folder on as an empty string.
void NoteTakerPageModel::openFolder(const QString &folder)
{
    if (!folder.isEmpty() && m_openFolder)
        m_openFolder(folder);
}

void NoteTakerPageModel::openRecoveryFolder()
{
    if (const auto folder = m_workspace ? m_workspace->recoveryFolderURL() : std::nullopt)
        openFolder(*folder);
}

} // namespace brintovale
