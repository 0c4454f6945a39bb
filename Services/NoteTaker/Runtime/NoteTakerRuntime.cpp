#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/NoteTaker/Vault/NoteTakerEditJournal.h"
#include "Platform/Core/BlockingWork.h"
#include "Platform/Logging/AppLog.h"

#include "Models/L10n.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cerrno>

namespace brintovale {

void NoteTakerRuntimeTask::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    Q_EMIT finished();
}

QCoro::Task<> NoteTakerRuntimeTask::wait(std::shared_ptr<NoteTakerRuntimeTask> task)
{
    if (!task || task->isFinished())
        co_return;
    co_await qCoro(task.get(), &NoteTakerRuntimeTask::finished);
}

namespace {

const AppLog &runtimeLog()
{
    static const AppLog log(QStringLiteral("NoteTaker"));
    return log;
}

QString bodyOf(const QString &text) { return text.mid(NoteTakerVaultIO::frontMatterLength(text)); }

} // namespace

NoteTakerRuntime::NoteTakerRuntime(QString root, std::optional<QString> workStoreBase, ManagerProvider managerProvider,
                                   NoteTakerVaultIO::Hook ioHook,
                                   std::shared_ptr<MeetingAudioPlaybackDriver> playbackDriver, MakeStore makeStore,
                                   QObject *parent)
    : QObject(parent),
      m_managerProvider(std::move(managerProvider)),
      m_io(std::make_shared<NoteTakerVaultIO>(root, std::move(workStoreBase), std::move(ioHook))),
      m_recoveryRoot(root),
      m_makeStore(makeStore ? std::move(makeStore) : MakeStore([] { return std::make_shared<NoteTakerDocumentStore>(); })),
      m_journal(std::make_shared<NoteTakerEditJournal>(NoteTakerEditJournal::defaultFolder()))
{
    setUpPlayback(std::move(playbackDriver));
}

NoteTakerRuntime::~NoteTakerRuntime()
{
    invalidateTranscription();
    // Sessions go before the reader: a session's worker never touches it.
    m_documents.clear();
}

void NoteTakerRuntime::setItems(std::vector<Item> items)
{
    for (const Item &item : items)
        m_listedMeetings.insert_or_assign(item.id(), item.meeting);
    m_items = std::move(items);
    Q_EMIT itemsChanged();
}

void NoteTakerRuntime::setOpened(std::optional<Opened> opened)
{
    if (m_opened == opened)
        return;
    m_opened = std::move(opened);
    Q_EMIT openedChanged();
    if (!m_noteIssues.empty())
        Q_EMIT globalIssuesChanged(); // the opened note's own line comes or goes
    Q_EMIT noteTextChanged();
    Q_EMIT saveStateChanged();
    Q_EMIT messageChanged();
}

void NoteTakerRuntime::setMessage(const QString &text)
{
    if (m_message == text)
        return;
    m_message = text;
    Q_EMIT messageChanged();
}

// A meeting folder's problem names the note as the list would (its title), not
// the folder's path inside the vault; a vault-wide problem is its message alone
// (its key is only the order it was found in).
// A listed note's title is the list's; an unlisted folder is named by its name's title part.
static QString issueLine(const QString &key, const QString &message, const std::optional<QString> &listedTitle)
{
    static const QString meetings = QStringLiteral("raw/meetings/");
    if (!key.startsWith(meetings))
        return message;
    const QString leaf = key.mid(meetings.size());
    const qsizetype marker = leaf.indexOf(QStringLiteral("-meeting-"));
    const QString title = listedTitle ? *listedTitle
                          : marker >= 0 && marker + 9 < leaf.size() ? leaf.mid(marker + 9)
                                                                    : leaf;
    return L10n::render(QStringLiteral("笔记“{0}”：{1}"), {title, message});
}

QStringList NoteTakerRuntime::globalIssues() const
{
    QStringList lines = m_globalIssues;
    // A listed note's problem belongs to its own page.
    if (m_opened)
        if (const auto it = m_noteIssues.find(m_opened->path); it != m_noteIssues.end())
            lines << it->second;
    return lines;
}

QCoro::Task<> NoteTakerRuntime::loadForActivation()
{
    auto io = m_io;
    // Edits a killed process had not saved go where they belong before the listing
    // sweeps what its saves left behind. Once: later the journal holds this runtime's
    // own unsaved edits, which its sessions are saving.
    if (!std::exchange(m_journalReplayed, true)) {
        auto replaying = io->run<QStringList>([journal = m_journal, root = localRoot(), recovery = rescueFolder()](
                                                  NoteTakerVaultIO &) { return journal->replay(root, recovery); });
        for (const QString &file : co_await replaying)
            runtimeLog().warning(QStringLiteral("note text not saved before an unclean end kept in %1").arg(file));
    }
    auto scanning = io->run<NoteTakerVaultIO::Discovery>([](NoteTakerVaultIO &reader) { return reader.scan(); });
    const NoteTakerVaultIO::Discovery discovery = co_await scanning;
    m_recoveryRoot = discovery.root;
    std::vector<Item> items;
    // Notes still being made are not on disk yet; they stay listed first.
    for (const auto &item : m_items)
        if (isBeingMade(item.id())
            && std::none_of(discovery.entries.begin(), discovery.entries.end(),
                            [&](const NoteTakerVaultIO::Entry &e) { return e.meeting.relativePath == item.id(); }))
            items.push_back(item);
    for (const auto &entry : discovery.entries) {
        Item item{entry.meeting, std::nullopt, entry.canEdit};
        if (entry.issue)
            item.issue = entry.issue->message();
        else if (!entry.canEdit)
            item.issue = Failure::message(FailureKind::readOnly);
        items.push_back(std::move(item));
    }
    QStringList issues;
    std::map<QString, QString> noteIssues;
    const auto titleIn = [](const std::vector<Item> &list, const QString &key) -> std::optional<QString> {
        const auto it = std::find_if(list.begin(), list.end(), [&](const Item &i) { return i.id() == key; });
        return it == list.end() ? std::nullopt : std::optional<QString>(it->meeting.title);
    };
    for (const auto &[key, issue] : discovery.issues) { // a std::map: ascending keys
        // Still listed: on its own page.
        if (const auto listed = titleIn(items, key)) {
            noteIssues.emplace(key, issueLine(key, issue.message(), listed));
            continue;
        }
        // A note whose file went stays listed, as missing, under the title the list
        // showed (or gives it), its problem on its own page.
        const auto was = m_listedMeetings.find(key);
        const auto missing = discovery.missingNotes.find(key);
        if (was != m_listedMeetings.end() || missing != discovery.missingNotes.end()) {
            Item item;
            item.meeting = was != m_listedMeetings.end() ? was->second : missing->second;
            item.issue = issue.message();
            item.missing = true;
            noteIssues.emplace(key, issueLine(key, issue.message(), item.meeting.title));
            items.push_back(std::move(item));
            continue;
        }
        issues << issueLine(key, issue.message(), std::nullopt);
    }
    if (issues != m_globalIssues || noteIssues != m_noteIssues) {
        m_globalIssues = issues;
        m_noteIssues = std::move(noteIssues);
        Q_EMIT globalIssuesChanged();
    }
    setItems(std::move(items));
}

QCoro::Task<> NoteTakerRuntime::open(QString path)
{
    invalidateTranscription();
    if (auto running = m_transcriptionTask) {
        co_await NoteTakerRuntimeTask::wait(running);
        setTranscriptionTask({});
    }
    setTranscription({});
    setTranscriptionIssue({});
    setOpened({});
    const auto listed = [this](const QString &p) {
        return std::find_if(m_items.begin(), m_items.end(), [&](const Item &i) { return i.id() == p; });
    };
    if (listed(path) == m_items.end())
        throw Failure::unavailable();
    if (isBeingMade(path) && m_documents.count(path)) {
        // Still being made: its session is all there is to open.
        setOpened(Opened{Opened::Kind::manual, path, {}});
        co_return;
    }
    if (listed(path)->missing) {
        // Its file went: a session that still holds its text opens (Retry Save writes it
        // back); else its page has only its problem to show.
        setOpened(Opened{Opened::Kind::manual, path, {}});
        co_return;
    }

    auto io = m_io;
    auto opening = io->run<NoteTakerVaultIO::Entry>([path](NoteTakerVaultIO &reader) { return reader.open(path); });
    const NoteTakerVaultIO::Entry entry = co_await opening;

    // The list may have changed while the reader worked: replace the row only if it is
    // still there.
    if (const auto row = listed(path); row != m_items.end()) {
        std::vector<Item> items = m_items;
        items[size_t(row - m_items.begin())] =
            Item{entry.meeting,
                 entry.canEdit ? std::nullopt : std::optional<QString>(Failure::message(FailureKind::readOnly)),
                 entry.canEdit};
        setItems(std::move(items));
    }
    if (!entry.canEdit && m_documents.count(path))
        m_retiredPaths.insert(path);
    if (m_retiredPaths.count(path) && m_documents.count(path)) {
        // What was typed into the old session is written before it goes.
        NoteTakerDocumentSession *retired = m_documents.at(path).note.get();
        co_await retired->flush();
        auto node = m_documents.extract(path);
        node.mapped().note.release()->deleteLater();
        m_retiredPaths.erase(path);
        Q_EMIT saveStateChanged();
    }
    if (entry.canEdit) {
        co_await loadDocuments(entry.meeting);
        m_retiredPaths.erase(path);
        setOpened(Opened{Opened::Kind::manual, path, {}});
        co_return;
    }
    auto reading = io->run<ArchivedText>([path](NoteTakerVaultIO &reader) { return reader.readArchive(path); });
    const ArchivedText text = co_await reading;
    setOpened(Opened{Opened::Kind::archive, path, ArchivedText{path, bodyOf(text.notes), bodyOf(text.transcript)}});
    co_await loadTranscription(path);
}

QCoro::Task<QString> NoteTakerRuntime::createScheduledMeeting(std::optional<QString> title, QDateTime createdAt)
{
    setOpened({});
    const QString name = title ? *title
                               : L10n::render(QStringLiteral("新笔记"), {}) + u' '
                                     + QUuid::createUuid().toString(QUuid::WithoutBraces).left(6).toUpper();
    auto io = m_io;
    // Only the plan is waited for: it reads. The folder and its files are made off the
    // reader while the note is already open; what is typed meanwhile is journaled and
    // saved once the note file is there.
    auto planning = io->run<NoteTakerVaultIO::NewMeeting>(
        [name, createdAt](NoteTakerVaultIO &reader) { return reader.planMeeting(name, createdAt); });
    NoteTakerVaultIO::NewMeeting made = co_await planning;
    const NoteTakerMeeting &meeting = made.plan.meeting;
    const QString path = meeting.relativePath;
    // A note made a moment ago under the same name may not be on disk yet.
    if (m_documents.count(path)
        || std::any_of(m_items.begin(), m_items.end(), [&](const Item &i) { return i.id() == path; }))
        throw NoteTakerVaultFailure::collision();
    std::vector<Item> items = m_items;
    items.insert(items.begin(), Item{meeting, std::nullopt, true});
    setItems(std::move(items));
    auto session = std::make_unique<NoteTakerDocumentSession>(meeting.noteURL, m_makeStore());
    session->openUnwritten(QString::fromUtf8(NoteTakerVault::frontmatter(meeting.title, meeting.createdAt)));
    m_creations.emplace(path, Creation{std::move(made), false});
    adoptDocument(path, std::move(session));
    setOpened(Opened{Opened::Kind::manual, path, {}});
    buildMeeting(path);
    co_return path;
}

QCoro::Task<> NoteTakerRuntime::buildMeeting(QString path)
{
    const auto creation = m_creations.find(path);
    if (creation == m_creations.end() || creation->second.building)
        co_return;
    creation->second.building = true;
    const NoteTakerVaultIO::NewMeeting made = creation->second.made;
    QPointer<NoteTakerRuntime> self(this);
    std::optional<NoteTakerMeeting> built;
    std::exception_ptr failure;
    // Named, not a temporary of the await: the compiler would destroy the lambda twice.
    QFuture<NoteTakerMeeting> building = runBlocking([made, hook = m_io->hook()] {
        if (hook)
            hook(NoteTakerIOOperation::make);
        return made.builder->buildMeeting(made.plan);
    });
    try {
        built = co_await building;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    const auto documents = m_documents.find(path);
    NoteTakerDocumentSession *session = documents == m_documents.end() ? nullptr : documents->second.note.get();
    if (failure) {
        if (const auto again = m_creations.find(path); again != m_creations.end())
            again->second.building = false;
        runtimeLog().warning(QStringLiteral("a new note's folder could not be made: %1").arg(describeError(failure)));
        if (session)
            session->fileNotMade(failure);
        co_return;
    }
    m_creations.erase(path);
    if (const auto row = std::find_if(m_items.begin(), m_items.end(), [&](const Item &i) { return i.id() == path; });
        row != m_items.end() && !(row->meeting == *built)) {
        std::vector<Item> items = m_items;
        items[size_t(row - m_items.begin())].meeting = *built;
        setItems(std::move(items));
    }
    if (session) {
        session->fileMade();
        session->followOutsideChanges();
    }
}

QCoro::Task<> NoteTakerRuntime::loadDocuments(NoteTakerMeeting meeting)
{
    const QString path = meeting.relativePath;
    if (m_documents.count(path))
        co_return; // the open session keeps its text and unsaved edits
    auto session = std::make_unique<NoteTakerDocumentSession>(meeting.noteURL, m_makeStore());
    co_await session->load(true);
    if (m_documents.count(path))
        co_return;
    NoteTakerDocumentSession *raw = session.get();
    adoptDocument(path, std::move(session));
    raw->followOutsideChanges();
}

void NoteTakerRuntime::adoptDocument(const QString &path, std::unique_ptr<NoteTakerDocumentSession> session)
{
    NoteTakerDocumentSession *raw = session.get();
    raw->setJournal(m_journal);
    const QString header = raw->text().left(NoteTakerVaultIO::frontMatterLength(raw->text()));
    const auto isOpened = [this, path] { return m_opened && m_opened->kind == Opened::Kind::manual && m_opened->path == path; };
    connect(raw, &NoteTakerDocumentSession::textChanged, this, [this, isOpened] {
        if (isOpened())
            Q_EMIT noteTextChanged();
    });
    connect(raw, &NoteTakerDocumentSession::saveStateChanged, this, &NoteTakerRuntime::saveStateChanged);
    connect(raw, &NoteTakerDocumentSession::errorChanged, this, &NoteTakerRuntime::messageChanged);
    // Another program's version of the file brings its own header.
    connect(raw, &NoteTakerDocumentSession::takenFromDisk, this, [this, path, raw] {
        if (const auto it = m_documents.find(path); it != m_documents.end() && it->second.note.get() == raw)
            it->second.noteHeader = raw->text().left(NoteTakerVaultIO::frontMatterLength(raw->text()));
    });
    m_documents.emplace(path, Documents{std::move(session), header});
}

NoteTakerDocumentSession *NoteTakerRuntime::document(const QString &path) const
{
    if (!m_opened || m_opened->kind != Opened::Kind::manual || m_opened->path != path)
        return nullptr;
    const auto it = m_documents.find(path);
    return it == m_documents.end() ? nullptr : it->second.note.get();
}

QString NoteTakerRuntime::notes(const QString &path) const
{
    const auto *session = document(path);
    if (!session)
        return {};
    return session->text().mid(m_documents.at(path).noteHeader.size());
}

void NoteTakerRuntime::updateNotes(const QString &path, const QString &text)
{
    auto *session = document(path);
    if (!session)
        throw Failure::readOnly();
    // The header read at load time goes back in front: the editor edits the body only.
    session->update(m_documents.at(path).noteHeader + text);
}

std::optional<NoteTakerRuntime::ArchivedText> NoteTakerRuntime::archivedText(const QString &path) const
{
    if (m_opened && m_opened->kind == Opened::Kind::archive && m_opened->archive.path == path)
        return m_opened->archive;
    return std::nullopt;
}

bool NoteTakerRuntime::hasPendingSave() const
{
    using State = NoteTakerDocumentSession::SaveState;
    return std::any_of(m_documents.begin(), m_documents.end(), [](const auto &d) {
        const State s = d.second.note->saveState();
        return s == State::pending || s == State::saving || s == State::failed;
    });
}

QCoro::Task<> NoteTakerRuntime::flushAll()
{
    std::vector<QPointer<NoteTakerDocumentSession>> sessions;
    for (const auto &[path, d] : m_documents)
        sessions.emplace_back(d.note.get());
    for (const auto &session : sessions)
        if (session)
            co_await session->flush();
}

QCoro::Task<> NoteTakerRuntime::retryAll(std::optional<QString> selected)
{
    // A note whose folder could not be made is made first; its session then saves.
    QStringList unmade;
    for (const auto &[path, creation] : m_creations)
        if (!creation.building)
            unmade << path;
    QPointer<NoteTakerRuntime> self(this);
    for (const QString &path : unmade) {
        co_await buildMeeting(path);
        if (!self)
            co_return;
    }
    std::vector<std::pair<QPointer<NoteTakerDocumentSession>, bool>> sessions;
    for (const auto &[path, d] : m_documents) {
        const bool isSelected = selected && path == *selected;
        if (isSelected)
            sessions.insert(sessions.begin(), {d.note.get(), true});
        else
            sessions.emplace_back(d.note.get(), false);
    }
    std::exception_ptr selectedFailure;
    for (const auto &[session, isSelected] : sessions) {
        if (!session)
            continue;
        try {
            if (session->fileFailed())
                std::rethrow_exception(session->error());
            if (session->error())
                co_await session->retry();
            else
                co_await session->flush();
        } catch (...) {
            if (!selected)
                throw;
            // Another note's failure stays in its own session, for its own page.
            if (isSelected)
                selectedFailure = std::current_exception();
        }
        if (!self)
            co_return;
    }
    if (selectedFailure)
        std::rethrow_exception(selectedFailure);
}

QString NoteTakerRuntime::localRoot() const
{
    return QDir::cleanPath(m_recoveryRoot.startsWith(QLatin1String("file:")) ? QUrl(m_recoveryRoot).toLocalFile()
                                                                             : m_recoveryRoot);
}

QString NoteTakerRuntime::rescueFolder() const { return localRoot() + QStringLiteral("/recovered-notes"); }

QString NoteTakerRuntime::rescueText(const QString &path, const NoteTakerDocumentSession &session)
{
    const QString name = QFileInfo(path).fileName().isEmpty() ? QStringLiteral("note") : QFileInfo(path).fileName();
    // The vault's own folder first; the application's data folder when the vault
    // cannot take it (gone, read-only), so the text is kept somewhere either way.
    const QStringList folders{rescueFolder(),
                              QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                                  + QStringLiteral("/recovered-notes")};
    for (const QString &folder : folders) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        // A text the folder already holds is not kept twice.
        const QString file = NoteTakerEditJournal::keepInRecovery(folder, name, session.text().toUtf8());
        if (!file.isEmpty()) {
            m_journal->clear(session.url()); // kept: nothing for a restart to put back
            return file;
        }
    }
    return {};
}

QStringList NoteTakerRuntime::rescueUnsavedNotes()
{
    using State = NoteTakerDocumentSession::SaveState;
    QStringList files;
    for (const auto &[path, d] : m_documents) {
        const State state = d.note->saveState();
        if (state != State::pending && state != State::saving && state != State::failed)
            continue;
        const QString file = rescueText(path, *d.note);
        if (!file.isEmpty())
            files << file;
    }
    return files;
}

QCoro::Task<QString> NoteTakerRuntime::reloadNote(QString path)
{
    QString rescued;
    if (const auto it = m_documents.find(path); it != m_documents.end()) {
        using State = NoteTakerDocumentSession::SaveState;
        const State state = it->second.note->saveState();
        if (state == State::pending || state == State::saving || state == State::failed) {
            rescued = rescueText(path, *it->second.note);
            if (rescued.isEmpty())
                throw NoteTakerVaultFailure::io(EIO); // the unsaved text is not dropped unkept
        }
        auto node = m_documents.extract(it);
        node.mapped().note.release()->deleteLater();
        Q_EMIT saveStateChanged();
        Q_EMIT messageChanged();
    }
    m_retiredPaths.erase(path);
    co_await open(path);
    co_return rescued;
}

QString NoteTakerRuntime::recoveryFolder(const std::optional<QString> &selection) const
{
    std::optional<QString> path = selection;
    std::exception_ptr error;
    for (const auto &[p, d] : m_documents) // ascending paths
        if (d.note->error()) {
            path = p;
            error = d.note->error();
            break;
        }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const NoteTakerDocumentStore::SaveFailure &failure) {
            return QFileInfo(failure.recoveryURL).absolutePath();
        } catch (...) {
        }
    }
    if (path) {
        const auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Item &i) { return i.id() == *path; });
        if (it != m_items.end())
            return it->meeting.folderURL;
    }
    return m_recoveryRoot;
}

} // namespace brintovale
