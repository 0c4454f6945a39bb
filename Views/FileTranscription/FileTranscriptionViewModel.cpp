#include "Views/FileTranscription/FileTranscriptionViewModel.h"
#include "Models/L10n.h"
#include "Models/InterfacePreferences.h"
#include "Models/OutputPreferences.h"
#include "Models/Settings.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Views/FileTranscription/FileTranscriptionQueueRow.h"
#include "Views/FileTranscription/TranscriptFilesProjection.h"
#include "Views/FileTranscription/TranscriptModelPreferencesPanel.h"
#include "Platform/Core/NotificationCenter.h"
#include "Models/TranscriptionModel.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/ModelManager.h"
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QVariantMap>
#include <algorithm>

// Resources of a static library are initialised by name, outside any namespace.
static void initFileTranscriptionResources() { Q_INIT_RESOURCE(file_transcription); }

namespace brintovale {

namespace {

using S = ImportedTranscriptionJobStatus;

struct Row {
    QUuid id;
    QString fileName;
    FileTranscriptionQueueSource source = FileTranscriptionQueueSource::manual;
    FileTranscriptionQueueItemStatus status = FileTranscriptionQueueItemStatus::waiting;
    std::optional<QString> error;
    std::optional<QString> recovery;
    double progress = 0;
    QString progressDescription;
    bool canMoveUp = false;
    bool canMoveDown = false;
};

enum Roles {
    IdRole = Qt::UserRole + 1, FileNameRole, BadgeRole, StatusRole, StatusTextRole, ProgressRole, DescriptionRole,
    CanMoveUpRole, CanMoveDownRole, IsDjiRole
};

} // namespace

class FileTranscriptionViewModel::QueueModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    QList<Row> rows;
    QSet<QUuid> dismissed;

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QHash<int, QByteArray> roleNames() const override
    {
        return {{IdRole, "jobId"},         {FileNameRole, "fileName"},   {BadgeRole, "badge"},
                {StatusRole, "status"},     {StatusTextRole, "statusText"}, {ProgressRole, "progress"},
                {DescriptionRole, "progressDescription"}, {CanMoveUpRole, "canMoveUp"},
                {CanMoveDownRole, "canMoveDown"}, {IsDjiRole, "isDji"}};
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
        case StatusTextRole: return FileTranscriptionQueueRow::statusText(r.status, r.error, r.recovery);
        case ProgressRole: return r.progress;
        case DescriptionRole: return r.progressDescription;
        case CanMoveUpRole: return r.canMoveUp;
        case CanMoveDownRole: return r.canMoveDown;
        case IsDjiRole: return r.source == FileTranscriptionQueueSource::djiMic3;
        }
        return {};
    }
    void rebuild(const TranscriptionJobManager *manager)
    {
        QList<Row> active, cancelled, waiting, failed;
        if (manager) {
            for (const JobSnapshot &j : manager->jobs()) {
                if (j.sourceKind != ImportedTranscriptionSourceKind::manual && j.sourceKind != ImportedTranscriptionSourceKind::dji)
                    continue;
                if (j.status == S::completed || dismissed.contains(j.operationID))
                    continue;
                Row r;
                r.id = j.operationID;
                r.fileName = j.sourceDisplayName.value_or(QFileInfo(j.sourceFilePath).fileName());
                r.source = j.sourceKind == ImportedTranscriptionSourceKind::dji ? FileTranscriptionQueueSource::djiMic3
                                                                                : FileTranscriptionQueueSource::manual;
                r.progress = j.progress;
                r.progressDescription = j.progressDescription.value_or(QString());
                r.error = j.error;
                r.recovery = j.recoveryFilePath;
                switch (j.status) {
                case S::running: r.status = FileTranscriptionQueueItemStatus::processing; active.append(r); break;
                case S::queued: r.status = FileTranscriptionQueueItemStatus::waiting; waiting.append(r); break;
                case S::failed: r.status = FileTranscriptionQueueItemStatus::failed; failed.append(r); break;
                case S::cancelled: r.status = FileTranscriptionQueueItemStatus::cancelled; cancelled.append(r); break;
                case S::completed: break;
                }
            }
            const QList<QUuid> order = manager->pendingQueue();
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

FileTranscriptionViewModel::FileTranscriptionViewModel(TranscriptionJobManager *manager, Ports ports, QObject *parent)
    : QObject(parent), m_manager(manager), m_ports(std::move(ports)), m_queue(new QueueModel(this))
{
    initFileTranscriptionResources();
    // "管理共享模型…": the settings view closes and the main window shows the shared models' page.
    m_modelPanel = new TranscriptModelPreferencesPanel(m_ports.store, m_ports.companions, [this] {
        setShowingSettings(false);
        NotificationCenter::shared().post(QStringLiteral("NavigateToSidebarItem"), {{QStringLiteral("item"), QStringLiteral("aiEngine")}});
    }, this);
    if (m_manager) {
        auto refresh = [this] {
            m_queue->rebuild(m_manager);
            Q_EMIT queueChanged();
        };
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
    m_queue->rebuild(m_manager);
    reloadRecent();
}

FileTranscriptionViewModel::~FileTranscriptionViewModel() = default;

QAbstractListModel *FileTranscriptionViewModel::queue() const { return m_queue; }
bool FileTranscriptionViewModel::hasQueue() const { return !m_queue->rows.isEmpty(); }

void FileTranscriptionViewModel::setRecentExpanded(bool expanded)
{
    if (m_recentExpanded == expanded)
        return;
    m_recentExpanded = expanded;
    Q_EMIT recentChanged();
}

int FileTranscriptionViewModel::hiddenRecentCount() const { return int(std::max<qsizetype>(0, m_recent.size() - 10)); }

QStringList FileTranscriptionViewModel::visibleRecentFiles(const QStringList &recent, bool expanded)
{
    return expanded || recent.size() <= 10 ? recent : recent.mid(0, 10);
}

QStringList FileTranscriptionViewModel::recentFiles(const QString &folder)
{
    QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.md")}, QDir::Files);
    std::sort(files.begin(), files.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    QStringList paths;
    for (const QFileInfo &f : files)
        paths.append(f.absoluteFilePath());
    return paths;
}

QVariantList FileTranscriptionViewModel::recentFilesForView() const
{
    QVariantList list;
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString &path : visibleRecentFiles(m_recent, m_recentExpanded)) {
        const QFileInfo info(path);
        const qint64 minutes = info.lastModified().secsTo(now) / 60;
        QString when;
        if (minutes < 1)
            when = L10n::translated(QStringLiteral("刚刚"));
        else if (minutes < 60)
            when = L10n::render(QStringLiteral("{0} 分钟前"), {QString::number(minutes)});
        else if (minutes < 24 * 60)
            when = L10n::render(QStringLiteral("{0} 小时前"), {QString::number(minutes / 60)});
        else
            when = L10n::render(QStringLiteral("{0} 天前"), {QString::number(minutes / (24 * 60))});
        list.append(QVariantMap{{QStringLiteral("path"), path},
                                {QStringLiteral("name"), info.completeBaseName()},
                                {QStringLiteral("modified"), when}});
    }
    return list;
}

QList<QUrl> FileTranscriptionViewModel::droppedFileURLs(const QList<QUrl> &urls)
{
    QList<QUrl> files;
    for (const QUrl &url : urls)
        if (url.isLocalFile())
            files.append(url);
    return files;
}

void FileTranscriptionViewModel::chooseFiles()
{
    if (m_ports.importFiles)
        m_ports.importFiles();
}

bool FileTranscriptionViewModel::handleDrop(const QList<QUrl> &urls)
{
    const QList<QUrl> files = droppedFileURLs(urls);
    if (!files.isEmpty() && m_ports.importDroppedFiles)
        m_ports.importDroppedFiles(files);
    return true; // the drop is always accepted
}

void FileTranscriptionViewModel::retry(const QString &id)
{
    if (!m_manager)
        return;
    try {
        m_manager->retry(QUuid::fromString(id));
        m_queue->dismissed.insert(QUuid::fromString(id));
        m_lastError.clear();
    } catch (const TranscriptionJobError &e) {
        m_lastError = e.errorDescription();
    }
    m_queue->rebuild(m_manager);
    Q_EMIT queueChanged();
}

void FileTranscriptionViewModel::remove(const QString &id)
{
    const QUuid uuid = QUuid::fromString(id);
    if (m_manager) {
        if (const auto job = m_manager->job(uuid); job && job->status == S::queued)
            m_manager->cancel(uuid);
    }
    m_queue->dismissed.insert(uuid);
    m_queue->rebuild(m_manager);
    Q_EMIT queueChanged();
}

void FileTranscriptionViewModel::move(const QString &id, int direction)
{
    if (!m_manager)
        return;
    QList<QUuid> waiting;
    for (const Row &r : m_queue->rows)
        if (r.status == FileTranscriptionQueueItemStatus::waiting)
            waiting.append(r.id);
    const qsizetype i = waiting.indexOf(QUuid::fromString(id));
    const qsizetype j = i + (direction < 0 ? -1 : 1);
    if (i < 0 || j < 0 || j >= waiting.size())
        return;
    waiting.swapItemsAt(i, j);
    m_manager->reorderQueuedJobs(waiting);
}

void FileTranscriptionViewModel::reloadRecent()
{
    m_recent = m_ports.outputDirectory ? recentFiles(m_ports.outputDirectory()) : QStringList();
    Q_EMIT recentChanged();
}

void FileTranscriptionViewModel::followOutputDirectory()
{
    m_recentExpanded = false;
    reloadRecent();
}

void FileTranscriptionViewModel::refreshTexts()
{
    m_queue->rebuild(m_manager);
    Q_EMIT queueChanged();
    Q_EMIT recentChanged();
    Q_EMIT modelsChanged();
    Q_EMIT static_cast<TranscriptModelPreferencesPanel *>(m_modelPanel)->changed();
}

bool FileTranscriptionViewModel::showsLastError() const
{
    if (m_lastError.isEmpty())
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
    QDir().mkpath(folder);
    if (m_ports.openPath)
        m_ports.openPath(folder);
}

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
    tab = std::clamp(tab, 0, 1);
    if (m_settingsTab == tab)
        return;
    m_settingsTab = tab;
    Q_EMIT settingsChanged();
}

void FileTranscriptionViewModel::showModelSettings()
{
    setSettingsTab(0);
    setShowingSettings(true);
}

namespace {
TranscriptionModel selected(const FileTranscriptionViewModel::Ports &ports)
{
    return ports.selectedModel ? ports.selectedModel() : TranscriptionModel::qwen3ASR06B4Bit;
}
} // namespace

QVariantMap FileTranscriptionViewModel::attention() const
{
    if (!m_ports.companions)
        return {{QStringLiteral("needsAttention"), false}};
    const TranscriptionModel model = selected(m_ports);
    const auto state = TranscriptFilesProjection::attentionState(
        m_ports.store.get(), *m_ports.companions, model,
        m_ports.variantModel ? m_ports.variantModel() : TranscriptionModel::qwen3ASR06B4Bit);
    return {{QStringLiteral("needsAttention"), state.needsAttention},
            {QStringLiteral("title"), state.title},
            {QStringLiteral("summary"), isQwen3ASR(model) ? state.summary
                                                          : L10n::translated(QStringLiteral("在文件转录设置中查看并配置识别模型。"))}};
}

QVariantList FileTranscriptionViewModel::companionRows() const
{
    QVariantList rows;
    if (!m_ports.companions)
        return rows;
    using P = FileModelRowDisplay::Phase;
    using S = FileModelRowDisplay::CaptionStyle;
    const bool deletable = !m_ports.companions->deletionUnavailableReason();
    for (auto c : {FileTranscriptionSpecializedModel::pyannoteDiarization, FileTranscriptionSpecializedModel::qwen3ForcedAligner}) {
        const FileModelRowDisplay d = TranscriptFilesProjection::companionRowDisplay(c, *m_ports.companions);
        QString status;
        switch (d.phase) {
        case P::downloading: status = d.message; break;
        case P::checking: status = L10n::translated(QStringLiteral("正在检查…")); break;
        case P::installed: status = L10n::translated(QStringLiteral("已就绪")); break;
        case P::reinstall: status = L10n::translated(d.incompatible ? QStringLiteral("版本不兼容") : QStringLiteral("未完成")); break;
        case P::migrateLegacy: status = L10n::translated(QStringLiteral("发现旧模型")); break;
        case P::offerDownload: status = L10n::translated(QStringLiteral("未下载")); break;
        case P::notice:
        case P::duplicates: status = L10n::translated(QStringLiteral("已就绪")); break;
        }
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

QString FileTranscriptionViewModel::mainModelStatus() const
{
    if (!m_ports.store)
        return L10n::translated(QStringLiteral("不可用"));
    const TranscriptionModel model = selected(m_ports);
    const QString raw = rawValue(model);
    if (m_ports.store->isDownloading().value(raw)) {
        const auto bytes = m_ports.store->downloadBytes().value(raw);
        const int percent = int(m_ports.store->downloadProgress().value(raw) * 100);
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

void FileTranscriptionViewModel::downloadCompanion(const QString &raw)
{
    if (!m_ports.companions)
        return;
    if (const auto c = fromRawValue<FileTranscriptionSpecializedModel>(raw))
        m_ports.companions->downloadModel(*c);
    Q_EMIT modelsChanged();
}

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
    reloadRecent();
}

} // namespace brintovale
