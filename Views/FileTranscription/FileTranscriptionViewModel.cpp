/*
 * Backs the file-transcription page: it turns queue items or manager jobs into list rows, lists
 * recent transcripts, and passes the page's actions on through the ports. When a
 * transcriptionQueue port is set, it supplies the rows and receives the row actions, and the
 * manager adds job progress; otherwise the manager does both. Change signals lead to
 * rebuildQueue(), which resets the row model and then emits queueChanged. The recent list is read
 * on a detached thread and handed back to the main thread, where a generation number drops
 * outdated listings.
 */
#include "Views/FileTranscription/FileTranscriptionViewModel.h"
#include "Models/L10n.h"
#include "Models/InterfacePreferences.h"
#include "Models/OutputPreferences.h"
#include "Models/Settings.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/Core/MainThread.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/Recognition/RecognitionResult.h"
#include "Views/FileTranscription/FileTranscriptionQueueRow.h"
#include "Views/FileTranscription/TranscriptFilesProjection.h"
#include "Views/FileTranscription/TranscriptModelPreferencesPanel.h"
#include "Platform/Core/NotificationCenter.h"
#include "Models/TranscriptionModel.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/ModelManager.h"
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVariantMap>
#include <algorithm>
#include <thread>

// Resources of a static library are initialised by name, outside any namespace.
static void initFileTranscriptionResources()
{
    // Without these calls the linker may leave a static library's resource objects out, and their
    // qrc paths would not resolve.
    Q_INIT_RESOURCE(file_transcription);
    Q_INIT_RESOURCE(qmlcache_file_transcription);
}

namespace brintovale {

namespace {

using S = ImportedTranscriptionJobStatus;

// One queue entry as plain data, filled either from a queue item or from a job snapshot.
// Translated texts are not stored; data() makes them on each read, so a language change needs only
// a model reset.
struct Row {
    QUuid id;
    QString fileName;
    FileTranscriptionQueueSource source = FileTranscriptionQueueSource::manual;
    FileTranscriptionQueueItemStatus status = FileTranscriptionQueueItemStatus::waiting;
    std::optional<QString> error;
    std::optional<QString> errorCode;
    std::optional<QString> recovery;
    bool hasJob = false; // the job manager knows the row's job (else it was refused, or not sent yet)
    double progress = 0;
    QString progressDescription;
    bool canMoveUp = false;
    bool canMoveDown = false;
};

// A new role needs an entry here, a name in roleNames() and a case in data(); QML sees only the
// names.
enum Roles {
    IdRole = Qt::UserRole + 1, FileNameRole, BadgeRole, StatusRole, StatusTextRole, ProgressRole, DescriptionRole,
    CanMoveUpRole, CanMoveDownRole, IsDjiRole, CanRetryRole
};

} // namespace

// The list model behind the page's queue. Both rebuild overloads replace all rows at once, in the
// order active, cancelled, waiting, failed.
class FileTranscriptionViewModel::QueueModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    QList<Row> rows;
    // Ids of jobs hidden from this page although the manager still lists them. Only the
    // manager-based rebuild consults it, and it lasts as long as this model.
    QSet<QUuid> dismissed;

    // A flat list: a valid parent is a row, and rows have no children.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QHash<int, QByteArray> roleNames() const override
    {
        return {{IdRole, "jobId"},         {FileNameRole, "fileName"},   {BadgeRole, "badge"},
                {StatusRole, "status"},     {StatusTextRole, "statusText"}, {ProgressRole, "progress"},
                {DescriptionRole, "progressDescription"}, {CanMoveUpRole, "canMoveUp"},
                {CanMoveDownRole, "canMoveDown"}, {IsDjiRole, "isDji"}, {CanRetryRole, "canRetry"}};
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= rows.size())
            return {};
        const Row &r = rows.at(index.row());
        switch (role) {
        case IdRole: return r.id.toString(QUuid::WithoutBraces);
        case FileNameRole: return r.fileName;
        case BadgeRole: return FileTranscriptionQueueRow::sourceBadge(r.source);
        case StatusRole: return rawValue(r.status);
        case StatusTextRole: return FileTranscriptionQueueRow::statusText(r.status, r.error, r.recovery, r.errorCode);
        case ProgressRole: return r.progress;
        case DescriptionRole: return L10n::translated(r.progressDescription); // services keep fixed texts as keys
        case CanMoveUpRole: return r.canMoveUp;
        case CanMoveDownRole: return r.canMoveDown;
        case IsDjiRole: return r.source == FileTranscriptionQueueSource::djiMic3;
        case CanRetryRole: return FileTranscriptionQueueRow::canRetry(r.status, r.errorCode, r.recovery, r.hasJob);
        }
        return {};
    }
    // The user-visible queue's entries: refused files stay as failed rows with their reason.
    void rebuild(const FileTranscriptionQueue &queue, const TranscriptionJobManager *manager)
    {
        // Copies the item and, when the manager knows a job with the same id, adds its progress.
        // Otherwise hasJob stays false and progress 0, which also matters to canRetry().
        auto row = [manager](const FileTranscriptionQueueItem &item) {
            Row r;
            r.id = item.id;
            r.fileName = QFileInfo(FileTranscriptionQueue::sourcePath(item.url)).fileName();
            r.source = item.source;
            r.status = item.status;
            r.error = item.errorMessage;
            r.errorCode = item.errorCode;
            r.recovery = item.recoveryFilePath;
            if (manager)
                if (const auto job = manager->job(item.id)) {
                    r.hasJob = true;
                    r.progress = job->progress;
                    r.progressDescription = job->progressDescription.value_or(QString());
                }
            return r;
        };
        QList<Row> next;
        if (const auto active = queue.activeItem())
            next.append(row(*active));
        for (const auto &item : queue.cancelledItems())
            next.append(row(item));
        const QList<FileTranscriptionQueueItem> waiting = queue.waitingItems();
        for (qsizetype i = 0; i < waiting.size(); ++i) {
            Row r = row(waiting[i]);
            // With three waiting items the first can only move down, the middle one both ways, the
            // last only up. A single item can do neither.
            r.canMoveUp = i > 0;
            r.canMoveDown = i < waiting.size() - 1;
            next.append(r);
        }
        for (const auto &item : queue.failedItems())
            next.append(row(item));
        // The rows must change between begin and end, or attached views would read data that no
        // longer matches their indexes.
        beginResetModel();
        rows = next;
        endResetModel();
    }
    void rebuild(const TranscriptionJobManager *manager)
    {
        // One list per section, joined at the end. A null manager leaves all four empty and so
        // clears the page.
        QList<Row> active, cancelled, waiting, failed;
        if (manager) {
            for (const JobSnapshot &j : manager->jobs()) {
                // Jobs from other sources, such as meetings, are not part of this page's queue.
                if (j.sourceKind != ImportedTranscriptionSourceKind::manual && j.sourceKind != ImportedTranscriptionSourceKind::dji)
                    continue;
                // Completed jobs leave the queue; their transcripts appear in the recent list
                // instead.
                if (j.status == S::completed || dismissed.contains(j.operationID))
                    continue;
                Row r;
                r.id = j.operationID;
                r.hasJob = true;
                // The recorded display name comes first; the name from the source path is used
                // only when there is none.
                r.fileName = j.sourceDisplayName.value_or(QFileInfo(j.sourceFilePath).fileName());
                r.source = j.sourceKind == ImportedTranscriptionSourceKind::dji ? FileTranscriptionQueueSource::djiMic3
                                                                                : FileTranscriptionQueueSource::manual;
                r.progress = j.progress;
                r.progressDescription = j.progressDescription.value_or(QString());
                r.error = j.error;
                r.errorCode = j.errorCode;
                r.recovery = j.recoveryFilePath;
                switch (j.status) {
                case S::running: r.status = FileTranscriptionQueueItemStatus::processing; active.append(r); break;
                case S::queued: r.status = FileTranscriptionQueueItemStatus::waiting; waiting.append(r); break;
                case S::failed: r.status = FileTranscriptionQueueItemStatus::failed; failed.append(r); break;
                case S::cancelled: r.status = FileTranscriptionQueueItemStatus::cancelled; cancelled.append(r); break;
                // Already skipped above; the case keeps the switch complete.
                case S::completed: break;
                }
            }
            const QList<QUuid> order = manager->pendingQueue();
            // Puts waiting jobs in the order they will run. An id missing from the pending queue
            // has index -1 and sorts first: with pending [A, B], the rows [B, X, A] become [X, A,
            // B]. Several missing ids keep their relative order, because the sort is stable.
            std::stable_sort(waiting.begin(), waiting.end(), [&](const Row &a, const Row &b) {
                return order.indexOf(a.id) < order.indexOf(b.id);
            });
            for (qsizetype i = 0; i < waiting.size(); ++i) {
                waiting[i].canMoveUp = i > 0;
                waiting[i].canMoveDown = i < waiting.size() - 1;
            }
        }
        beginResetModel();
        rows = active + cancelled + waiting + failed;
        endResetModel();
    }
};

// Wires up the sources of change and then loads both lists. Each port is optional, so each
// connection is made only if its source exists.
FileTranscriptionViewModel::FileTranscriptionViewModel(TranscriptionJobManager *manager, Ports ports, QObject *parent)
    : QObject(parent), m_manager(manager), m_ports(std::move(ports)), m_queue(new QueueModel(this))
{
    initFileTranscriptionResources();
    // "管理共享模型…": the settings view closes and the main window shows the shared models' page.
    m_modelPanel = new TranscriptModelPreferencesPanel(m_ports.store, m_ports.companions, [this] {
        setShowingSettings(false);
        NotificationCenter::shared().post(QStringLiteral("NavigateToSidebarItem"), {{QStringLiteral("item"), QStringLiteral("aiEngine")}});
    }, this);
    // lastErrorMessageChanged also goes through rebuildQueue(), whose queueChanged signal tells
    // the page to read the message again.
    if (m_ports.transcriptionQueue) {
        connect(m_ports.transcriptionQueue.data(), &FileTranscriptionQueue::itemsChanged, this,
                &FileTranscriptionViewModel::rebuildQueue);
        connect(m_ports.transcriptionQueue.data(), &FileTranscriptionQueue::lastErrorMessageChanged, this,
                &FileTranscriptionViewModel::rebuildQueue);
    }
    // Connected even when a transcriptionQueue is set, since the rows take their progress from the
    // manager's jobs.
    if (m_manager) {
        auto refresh = [this] { rebuildQueue(); };
        connect(m_manager, &TranscriptionJobManager::jobsChanged, this, refresh);
        connect(m_manager, &TranscriptionJobManager::pendingQueueChanged, this, refresh);
        // A finished job adds a transcript to the output folder.
        connect(m_manager, &TranscriptionJobManager::runnerActiveChanged, this, [this] {
            if (!m_manager->isRunnerActive())
                reloadRecent();
        });
    }
    // The stores publish from their worker threads: queued onto this object's thread.
    if (m_ports.companions)
        connect(m_ports.companions.get(), &FileTranscriptionModelManager::changed, this,
                &FileTranscriptionViewModel::modelsChanged, Qt::QueuedConnection);
    if (m_ports.store)
        connect(m_ports.store.get(), &ModelManager::changed, this, &FileTranscriptionViewModel::modelsChanged,
                Qt::QueuedConnection);
    // The preferences when the application has built them (a page shown without them follows nothing).
    if (Settings *settings = Settings::existing()) {
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, this,
                &FileTranscriptionViewModel::refreshTexts);
        connect(settings->output.get(), &OutputPreferences::outputDirectoryURLChanged, this,
                &FileTranscriptionViewModel::followOutputDirectory);
    }
    // The signals above report only later changes, so both lists are filled once here.
    rebuildQueue();
    reloadRecent();
}

FileTranscriptionViewModel::~FileTranscriptionViewModel() = default;

// Chooses the source of the rows and emits queueChanged only after the model is reset, so
// listeners that call hasQueue() or showsLastError() see the new rows.
void FileTranscriptionViewModel::rebuildQueue()
{
    if (m_ports.transcriptionQueue)
        m_queue->rebuild(*m_ports.transcriptionQueue, m_manager);
    else
        m_queue->rebuild(m_manager);
    Q_EMIT queueChanged();
}

// An import refusal takes precedence over everything else. Next comes the queue's own message,
// with m_lastError as the fallback; m_lastError is set by a failed retry() on the manager path.
QString FileTranscriptionViewModel::lastErrorMessage() const
{
    if (!m_importRefusal.isEmpty())
        return m_importRefusal;
    if (m_ports.transcriptionQueue)
        return m_ports.transcriptionQueue->lastErrorMessage().value_or(m_lastError);
    return m_lastError;
}

QAbstractListModel *FileTranscriptionViewModel::queue() const { return m_queue; }
bool FileTranscriptionViewModel::hasQueue() const { return !m_queue->rows.isEmpty(); }

void FileTranscriptionViewModel::setRecentExpanded(bool expanded)
{
    if (m_recentExpanded == expanded)
        return;
    m_recentExpanded = expanded;
    Q_EMIT recentChanged();
}

// How many files lie beyond the first ten, whether or not the list is expanded: 13 files give 3,
// and 4 files give 0 instead of -6. The limit must match the one in visibleRecentFiles().
int FileTranscriptionViewModel::hiddenRecentCount() const { return int(std::max<qsizetype>(0, m_recent.size() - 10)); }

QStringList FileTranscriptionViewModel::visibleRecentFiles(const QStringList &recent, bool expanded)
{
    return expanded || recent.size() <= 10 ? recent : recent.mid(0, 10);
}

namespace {
// The folder's Markdown files, newest first; each one's times are read once.
QFileInfoList newestMarkdownFirst(const QString &folder)
{
    // Looks only at the folder itself, not at subfolders, and a missing folder gives an empty
    // list. QDir takes an empty path as the current directory, so callers must not pass one.
    QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.md")}, QDir::Files);
    std::sort(files.begin(), files.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    return files;
}
} // namespace

// Reads the folder on the calling thread, unlike reloadRecent().
QStringList FileTranscriptionViewModel::recentFiles(const QString &folder)
{
    QStringList paths;
    for (const QFileInfo &f : newestMarkdownFirst(folder))
        paths.append(f.absoluteFilePath());
    return paths;
}

// Builds the rows QML shows from the cached facts, without touching the disk. Ages and notes are
// worked out on each call, so emitting recentChanged is enough to refresh them.
QVariantList FileTranscriptionViewModel::recentFilesForView() const
{
    QVariantList list;
    // Taken once, so that all rows are measured against the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString &path : visibleRecentFiles(m_recent, m_recentExpanded)) {
        // showRecent() fills the path list and this map together, so each listed path has its
        // facts.
        const RecentFile file = m_recentFacts.value(path);
        // Whole minutes, rounded down: 119 seconds count as 1. A modification time in the future
        // gives zero or a negative number and falls into the first case below.
        const qint64 minutes = file.modified.secsTo(now) / 60;
        QString when;
        // Each unit is rounded down as well: 59 minutes stay minutes, 60 become 1 hour, 1439
        // become 23 hours and 1440 become 1 day.
        if (minutes < 1)
            when = L10n::translated(QStringLiteral("刚刚"));
        else if (minutes < 60)
            when = L10n::render(QStringLiteral("{0} 分钟前"), {QString::number(minutes)});
        else if (minutes < 24 * 60)
            when = L10n::render(QStringLiteral("{0} 小时前"), {QString::number(minutes / 60)});
        else
            when = L10n::render(QStringLiteral("{0} 天前"), {QString::number(minutes / (24 * 60))});
        list.append(QVariantMap{{QStringLiteral("path"), path},
                                {QStringLiteral("name"), file.name},
                                {QStringLiteral("source"), file.sources},
                                {QStringLiteral("speakerNote"), speakerNote(file.speakerCount)},
                                {QStringLiteral("modified"), when}});
    }
    return list;
}

// Scans the header line by line and collects the names that directly follow the heading. An
// unreadable file gives an empty list, just like a file without the heading.
QStringList FileTranscriptionViewModel::transcriptSourceNames(const QString &path)
{
    // The transcript's header lists its sources ("- Source Files:" then "  - name" lines).
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Only the first 8192 bytes are read, which keeps listing a folder of long transcripts cheap.
    // Names beyond that point are not found.
    const QStringList lines = QString::fromUtf8(file.read(8192)).split(QLatin1Char('\n'));
    QStringList names;
    bool inSources = false;
    for (const QString &line : lines) {
        if (line == QLatin1String("- Source Files:")) {
            inSources = true;
        } else if (inSources && line.startsWith(QLatin1String("  - "))) {
            // Drops the four characters of the list marker, so "  - talk.wav" yields "talk.wav".
            names.append(line.mid(4).trimmed());
        } else if (inSources || line == QLatin1String("---")) {
            // The first line after the heading that is not a name ends the list. Before the
            // heading, a "---" line ends the search, so text below it cannot be mistaken for a
            // header.
            break;
        }
    }
    return names;
}

// Reads the count from the JSON file beside the transcript. A missing, unreadable or malformed
// companion gives nullopt, which means unknown and is different from a count of 0.
std::optional<int> FileTranscriptionViewModel::transcriptSpeakerCount(const QString &path)
{
    const QFileInfo md(path);
    // completeBaseName() removes only the last suffix, so "talk.v2.md" is paired with
    // "talk.v2.json".
    const QFileInfo companion(QDir(md.absolutePath()).filePath(md.completeBaseName() + QStringLiteral(".json")));
    QFile file(companion.absoluteFilePath());
    if (!companion.isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Every listing reads every companion: only its head. The store writes the keys in
    // order ("language", "speakerCount", then "utterances"), so for a long transcript
    // the keys before its turns, closed off, are read; a head that is not such a
    // prefix is no claim.
    constexpr qint64 kHead = 64 * 1024;
    // A companion that fits within 64 KB is parsed whole; the cut below applies only to longer
    // ones.
    QByteArray head = file.read(kHead);
    if (!file.atEnd()) {
        const qsizetype turns = head.indexOf("\"utterances\":");
        if (turns < 0)
            return std::nullopt;
        // Replaces the turns with an empty array, so that {"speakerCount":2,"utterances":[...
        // becomes {"speakerCount":2,"utterances":[]}, which is complete JSON again.
        head = head.left(turns) + "\"utterances\":[]}";
    }
    const QJsonDocument doc = QJsonDocument::fromJson(head);
    return doc.isObject() ? RecognitionResult::speakerCountFromJson(doc.object()) : std::nullopt;
}

// An unknown count equals neither 0 nor 1, so it gives no note, and the same goes for two or more
// speakers.
QString FileTranscriptionViewModel::speakerNote(std::optional<int> speakerCount)
{
    // The same words the meeting notes use: news about the transcript, not a failure.
    if (speakerCount == 0)
        return L10n::translated(QStringLiteral("未能区分说话人：文稿中的发言没有说话人标签。"));
    if (speakerCount == 1)
        return L10n::translated(QStringLiteral("只找到一位说话人。"));
    return {};
}

// Keeps file URLs only and preserves their order; a dragged web link, for example, is dropped.
QList<QUrl> FileTranscriptionViewModel::droppedFileURLs(const QList<QUrl> &urls)
{
    QList<QUrl> files;
    for (const QUrl &url : urls)
        if (url.isLocalFile())
            files.append(url);
    return files;
}

// Asks afresh on every import attempt and stores the answer, so a refusal from an earlier attempt
// is cleared once imports are allowed again. Returns true when the caller must stop. The signal
// makes the page read the message again in both cases.
bool FileTranscriptionViewModel::showImportRefusal()
{
    const std::optional<QString> refusal = m_ports.importRefusal ? m_ports.importRefusal() : std::nullopt;
    m_importRefusal = refusal.value_or(QString());
    Q_EMIT queueChanged();
    return refusal.has_value();
}

void FileTranscriptionViewModel::chooseFiles()
{
    if (showImportRefusal())
        return;
    if (m_ports.importFiles)
        m_ports.importFiles();
}

bool FileTranscriptionViewModel::handleDrop(const QList<QUrl> &urls)
{
    const QList<QUrl> files = droppedFileURLs(urls);
    // A drop without local files does not ask, so a refusal already on display stays there.
    if (!files.isEmpty() && showImportRefusal())
        return true;
    if (!files.isEmpty() && m_ports.importDroppedFiles)
        m_ports.importDroppedFiles(files);
    return true; // the drop is always accepted
}

// Hands the row to the queue when there is one. On the manager path it starts the retry, removes
// the old job and refreshes the list itself.
void FileTranscriptionViewModel::retry(const QString &id)
{
    if (m_ports.transcriptionQueue) {
        m_ports.transcriptionQueue->retryItem(QUuid::fromString(id));
        return;
    }
    if (!m_manager)
        return;
    try {
        const QUuid old = QUuid::fromString(id);
        // Comes before the removal on purpose: if it throws, the failed job stays in the list and
        // the error is shown.
        m_manager->retry(old);
        // The retry takes the row's place: the failed job leaves the list for good.
        if (!m_manager->removeJob(old))
            m_queue->dismissed.insert(old);
        m_lastError.clear();
    } catch (const TranscriptionJobError &e) {
        m_lastError = e.errorDescription();
    }
    // Runs after success and failure alike. A change to dismissed or m_lastError sends no signal
    // of its own, so the rows and the message are refreshed here.
    m_queue->rebuild(m_manager);
    Q_EMIT queueChanged();
}

// Does not touch the rows itself; they follow the change signals connected in the constructor.
void FileTranscriptionViewModel::cancel(const QString &id)
{
    const QUuid uuid = QUuid::fromString(id);
    if (m_ports.transcriptionQueue)
        m_ports.transcriptionQueue->cancelItem(uuid);
    else if (m_manager)
        m_manager->cancel(uuid);
}

// Asks the queue when there is one. Otherwise it tries to delete the job in the manager, and hides
// the row on this page if that does not succeed.
void FileTranscriptionViewModel::remove(const QString &id)
{
    const QUuid uuid = QUuid::fromString(id);
    if (m_ports.transcriptionQueue) {
        m_ports.transcriptionQueue->removeItem(uuid);
        return;
    }
    if (m_manager) {
        // A job that has not started is cancelled first, then removed. A running job is not
        // cancelled here.
        if (const auto job = m_manager->job(uuid); job && job->status == S::queued)
            m_manager->cancel(uuid);
        // Gone for good, not only from this page's view of the list.
        if (m_manager->removeJob(uuid)) {
            m_queue->rebuild(m_manager);
            Q_EMIT queueChanged();
            return;
        }
    }
    // Reached when there is no manager or it did not remove the job. The id is remembered, so
    // later rebuilds keep the row out.
    m_queue->dismissed.insert(uuid);
    m_queue->rebuild(m_manager);
    Q_EMIT queueChanged();
}

// A negative direction moves the item up; any other value, zero included, moves it down.
void FileTranscriptionViewModel::move(const QString &id, int direction)
{
    if (m_ports.transcriptionQueue) {
        m_ports.transcriptionQueue->moveWaitingItem(QUuid::fromString(id), direction < 0
                                                                                ? FileTranscriptionQueue::MoveDirection::up
                                                                                : FileTranscriptionQueue::MoveDirection::down);
        return;
    }
    if (!m_manager)
        return;
    // Collected from the displayed rows, which the last rebuild put in pending order, so a
    // position here matches what the user sees.
    QList<QUuid> waiting;
    for (const Row &r : m_queue->rows)
        if (r.status == FileTranscriptionQueueItemStatus::waiting)
            waiting.append(r.id);
    // With [A, B, C], moving B up gives i = 1 and j = 0, and so [B, A, C]. An unknown id gives i =
    // -1, and moving the first up or the last down puts j out of range; all of these return
    // without a change.
    const qsizetype i = waiting.indexOf(QUuid::fromString(id));
    const qsizetype j = i + (direction < 0 ? -1 : 1);
    if (i < 0 || j < 0 || j >= waiting.size())
        return;
    waiting.swapItemsAt(i, j);
    // The manager gets the complete new order, not just the swapped pair. The rows then follow its
    // pendingQueueChanged signal.
    m_manager->reorderQueuedJobs(waiting);
}

// Does the slow file reading for reloadRecent() and runs on its worker thread, so it must not
// touch the view model or its ports. Each transcript is opened for its source names, and its
// companion for the speaker count.
QList<FileTranscriptionViewModel::RecentFile> FileTranscriptionViewModel::readRecentFiles(const QString &folder)
{
    QList<RecentFile> out;
    for (const QFileInfo &info : newestMarkdownFirst(folder)) {
        const QString path = info.absoluteFilePath();
        out.append({path, info.completeBaseName(), info.lastModified(), transcriptSourceNames(path).join(QStringLiteral(", ")),
                    transcriptSpeakerCount(path)});
    }
    return out;
}

// Starts a listing and returns at once; recentChanged follows when the result is in. Calls may
// overlap, and only the latest one is shown.
void FileTranscriptionViewModel::reloadRecent()
{
    // The port is asked on the calling thread, so the worker needs nothing but the resulting
    // string.
    const QString folder = m_ports.outputDirectory ? m_ports.outputDirectory() : QString();
    // If listing 5 is still reading when listing 6 starts, the late result of 5 no longer matches
    // the counter and is dropped.
    const quint64 generation = ++m_recentGeneration;
    QPointer<FileTranscriptionViewModel> self(this);
    // A thread of its own, not a shared pool's: a listing stuck on a dead share must
    // hold up neither a later listing nor any other work (nor the application's exit).
    std::thread([self, folder, generation]() mutable {
        // No folder means no files; the empty path must not reach QDir, which would list the
        // current directory.
        QList<RecentFile> listed = folder.isEmpty() ? QList<RecentFile>() : readRecentFiles(folder);
        // The worker only carries the QPointer. It is tested on the main thread, where this object
        // lives, so the object cannot be destroyed between the test and the call.
        runOnMain([self = std::move(self), generation, listed = std::move(listed)]() mutable {
            if (self && self->m_recentGeneration == generation)
                self->showRecent(std::move(listed));
        });
    }).detach();
}

// Replaces the recent list with a finished listing, leaving out meeting transcripts. It runs on
// the main thread because it reads the manager's jobs and the members QML uses.
void FileTranscriptionViewModel::showRecent(QList<RecentFile> listed)
{
    // A meeting's track transcripts belong to its note, not to the user's documents.
    QSet<QString> meetings;
    // Both sides are compared as absolute paths. Without a manager no meeting is known and nothing
    // is left out.
    if (m_manager)
        for (const JobSnapshot &job : m_manager->jobs())
            if (job.sourceKind == ImportedTranscriptionSourceKind::meeting && job.outputMarkdownPath)
                meetings.insert(QFileInfo(*job.outputMarkdownPath).absoluteFilePath());
    // The list keeps the order and the map holds the facts for each path, so the two must be
    // cleared and filled together.
    m_recent.clear();
    m_recentFacts.clear();
    for (RecentFile &file : listed) {
        if (meetings.contains(file.path))
            continue;
        m_recent.append(file.path);
        m_recentFacts.insert(file.path, std::move(file));
    }
    Q_EMIT recentChanged();
}

// A new folder is a new list, so it starts collapsed again.
void FileTranscriptionViewModel::followOutputDirectory()
{
    m_recentExpanded = false;
    reloadRecent();
}

// Translated texts are made when they are read, so after a language change it is enough to
// announce everything the page displays, including the model panel.
void FileTranscriptionViewModel::refreshTexts()
{
    rebuildQueue();
    Q_EMIT recentChanged();
    Q_EMIT modelsChanged();
    Q_EMIT static_cast<TranscriptModelPreferencesPanel *>(m_modelPanel)->changed();
}

// Decides whether the page shows the error line. A refusal always shows, because a refused import
// adds no row to explain it; any other message is held back while a failed or processing row is in
// the list.
bool FileTranscriptionViewModel::showsLastError() const
{
    if (!m_importRefusal.isEmpty())
        return true;
    if (lastErrorMessage().isEmpty())
        return false;
    return std::none_of(m_queue->rows.cbegin(), m_queue->rows.cend(), [](const Row &r) {
        return r.status == FileTranscriptionQueueItemStatus::failed || r.status == FileTranscriptionQueueItemStatus::processing;
    });
}

void FileTranscriptionViewModel::openFile(const QString &path)
{
    if (m_ports.openPath)
        m_ports.openPath(path);
}

void FileTranscriptionViewModel::openTranscriptFolder()
{
    if (!m_ports.outputDirectory)
        return;
    const QString folder = m_ports.outputDirectory();
    // Creates the folder and any missing parents first, so there is something to open before the
    // first transcript is written.
    QDir().mkpath(folder);
    if (m_ports.openPath)
        m_ports.openPath(folder);
}

// The early return prevents needless signals, and keeps a repeated close from starting another
// listing.
void FileTranscriptionViewModel::setShowingSettings(bool showing)
{
    if (m_showingSettings == showing)
        return;
    m_showingSettings = showing;
    Q_EMIT settingsChanged();
    if (!showing)
        reloadRecent(); // back from the settings: the folder may have changed
}

void FileTranscriptionViewModel::setSettingsTab(int tab)
{
    // There are two tabs, 0 and 1; a value such as 5 becomes 1 and a negative one 0.
    tab = std::clamp(tab, 0, 1);
    if (m_settingsTab == tab)
        return;
    m_settingsTab = tab;
    Q_EMIT settingsChanged();
}

void FileTranscriptionViewModel::showModelSettings()
{
    // The tab is set first, so the settings open directly on the models tab.
    setSettingsTab(0);
    setShowingSettings(true);
}

namespace {
// The chosen model, with a fixed default when no port supplies one.
TranscriptionModel selected(const FileTranscriptionViewModel::Ports &ports)
{
    return ports.selectedModel ? ports.selectedModel() : TranscriptionModel::qwen3ASR06B4Bit;
}
} // namespace

// Says whether the page should point out missing models. Without a companion manager the map holds
// only needsAttention, so QML must not expect the other keys in that case.
QVariantMap FileTranscriptionViewModel::attention() const
{
    if (!m_ports.companions)
        return {{QStringLiteral("needsAttention"), false}};
    const TranscriptionModel model = selected(m_ports);
    const auto state = TranscriptFilesProjection::attentionState(
        m_ports.store.get(), *m_ports.companions, model,
        m_ports.variantModel ? m_ports.variantModel() : TranscriptionModel::qwen3ASR06B4Bit);
    // The detailed summary is used for Qwen3 ASR models only; others get a general text that
    // points to the settings.
    return {{QStringLiteral("needsAttention"), state.needsAttention},
            {QStringLiteral("title"), state.title},
            {QStringLiteral("canDownload"), state.canDownload},
            {QStringLiteral("downloadTitle"), state.downloadTitle},
            {QStringLiteral("summary"), isQwen3ASR(model) ? state.summary
                                                          : L10n::translated(QStringLiteral("在文件转录设置中查看并配置识别模型。"))}};
}

// Starts every download that is still needed. The store is asked for the variant model, the
// companion manager for what the selected model requires, and either one may be absent.
void FileTranscriptionViewModel::downloadMissingModels()
{
    const TranscriptionModel variant = m_ports.variantModel ? m_ports.variantModel() : TranscriptionModel::qwen3ASR06B4Bit;
    // Skips a model that is installed or already downloading, so pressing the button again starts
    // nothing twice.
    if (m_ports.store && !m_ports.store->isDownloaded(variant) && !m_ports.store->isDownloading().value(rawValue(variant)))
        m_ports.store->downloadModel(variant);
    if (!m_ports.companions)
        return;
    for (const FileTranscriptionSpecializedModel c : m_ports.companions->missingRequiredModels(selected(m_ports)))
        if (!m_ports.companions->isDownloading().value(rawValue(c)))
            m_ports.companions->downloadModel(c);
}

// One map per companion model, always the same two in the same order. The projection decides the
// phase; this method turns it into a status text and the flags for the buttons.
QVariantList FileTranscriptionViewModel::companionRows() const
{
    QVariantList rows;
    if (!m_ports.companions)
        return rows;
    using P = FileModelRowDisplay::Phase;
    using S = FileModelRowDisplay::CaptionStyle;
    // Asked once, since the answer applies to both rows. Inside this function S means the caption
    // style and hides the job-status alias of the same name.
    const bool deletable = !m_ports.companions->deletionUnavailableReason();
    for (auto c : {FileTranscriptionSpecializedModel::pyannoteDiarization, FileTranscriptionSpecializedModel::qwen3ForcedAligner}) {
        const FileModelRowDisplay d = TranscriptFilesProjection::companionRowDisplay(c, *m_ports.companions);
        QString status;
        switch (d.phase) {
        case P::downloading: status = d.message; break;
        case P::checking: status = L10n::translated(QStringLiteral("正在检查…")); break;
        case P::installed: status = L10n::translated(QStringLiteral("已就绪")); break;
        // The caption says what the check found wrong; the status that the files are there
        // and unusable (not a version, not missing).
        case P::reinstall: status = L10n::translated(d.incompatible ? QStringLiteral("文件无法使用") : QStringLiteral("未完成")); break;
        case P::migrateLegacy: status = L10n::translated(QStringLiteral("发现旧模型")); break;
        case P::offerDownload: status = L10n::translated(QStringLiteral("未下载")); break;
        // Both phases read as ready in the status text, yet installed and canDelete below stay
        // false for them, because those flags test for the installed phase alone.
        case P::notice:
        case P::duplicates: status = L10n::translated(QStringLiteral("已就绪")); break;
        }
        // The keys are what QML reads by name. canDownload is false only while downloading or
        // checking, so it is also true for an installed model.
        rows.append(QVariantMap{
            {QStringLiteral("raw"), rawValue(c)},
            {QStringLiteral("name"), c == FileTranscriptionSpecializedModel::pyannoteDiarization
                                         ? QStringLiteral("Pyannote Diarization") : QStringLiteral("Qwen3 Forced Aligner")},
            {QStringLiteral("title"), TranscriptFilesProjection::companionTitle(c)},
            {QStringLiteral("summary"), summary(c)},
            {QStringLiteral("status"), status},
            {QStringLiteral("downloading"), d.phase == P::downloading},
            {QStringLiteral("progress"), d.progress},
            {QStringLiteral("caption"), d.caption},
            {QStringLiteral("captionIsError"), d.captionStyle == S::destructive},
            {QStringLiteral("canDownload"), d.phase != P::downloading && d.phase != P::checking},
            {QStringLiteral("installed"), d.phase == P::installed},
            {QStringLiteral("canDelete"), d.phase == P::installed && deletable},
        });
    }
    return rows;
}

QString FileTranscriptionViewModel::mainModelName() const { return displayName(selected(m_ports)); }

// A download in progress comes first, then installed or not downloaded. Without a store the model
// is reported as unavailable.
QString FileTranscriptionViewModel::mainModelStatus() const
{
    if (!m_ports.store)
        return L10n::translated(QStringLiteral("不可用"));
    const TranscriptionModel model = selected(m_ports);
    const QString raw = rawValue(model);
    if (m_ports.store->isDownloading().value(raw)) {
        const auto bytes = m_ports.store->downloadBytes().value(raw);
        // Rounded down, so a progress of 0.456 shows as 45% and 100% appears only at the very end.
        const int percent = int(m_ports.store->downloadProgress().value(raw) * 100);
        // The byte counts are shown only when the total is known; until then the percentage stands
        // alone.
        return bytes.second > 0 ? QStringLiteral("%1% · %2 / %3")
                                      .arg(percent)
                                      .arg(ByteCountFormatter::string(quint64(bytes.first)),
                                           ByteCountFormatter::string(quint64(bytes.second)))
                                : QStringLiteral("%1%").arg(percent);
    }
    return L10n::translated(m_ports.store->isDownloaded(model) ? QStringLiteral("已就绪") : QStringLiteral("未下载"));
}

QString FileTranscriptionViewModel::outputDirectoryText() const
{
    return m_ports.outputDirectory ? m_ports.outputDirectory() : QString();
}

// The raw value comes from the map built in companionRows(). One that names no model starts
// nothing, though modelsChanged is still emitted.
void FileTranscriptionViewModel::downloadCompanion(const QString &raw)
{
    if (!m_ports.companions)
        return;
    if (const auto c = fromRawValue<FileTranscriptionSpecializedModel>(raw))
        m_ports.companions->downloadModel(*c);
    Q_EMIT modelsChanged();
}

// Works like downloadCompanion(): an unknown raw value deletes nothing, and the page is told to
// read its rows again either way.
void FileTranscriptionViewModel::deleteCompanion(const QString &raw)
{
    if (!m_ports.companions)
        return;
    if (const auto c = fromRawValue<FileTranscriptionSpecializedModel>(raw))
        m_ports.companions->deleteModel(*c);
    Q_EMIT modelsChanged();
}

void FileTranscriptionViewModel::chooseOutputDirectory()
{
    if (m_ports.chooseOutputDirectory)
        m_ports.chooseOutputDirectory();
    // Lists the folder that is current once the port returns. If the preference signal starts a
    // listing too, the generation number leaves only the later one.
    reloadRecent();
}

} // namespace brintovale
