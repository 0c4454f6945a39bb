#pragma once
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

namespace brintovale {

class TranscriptionJobManager;
class FileTranscriptionModelManager;
class ModelManager;
enum class TranscriptionModel;

// The file-transcription page's state: the queue rows (the job manager's unfinished and
// failed jobs of the user's own imports), the recent transcripts of the output folder, and
// the page's actions (choose files, a drop of file URLs, retry, remove, cancel, move).
class FileTranscriptionViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QAbstractListModel *queue READ queue CONSTANT)
    Q_PROPERTY(bool hasQueue READ hasQueue NOTIFY queueChanged)
    Q_PROPERTY(QVariantList recentFiles READ recentFilesForView NOTIFY recentChanged)
    Q_PROPERTY(bool recentExpanded READ recentExpanded WRITE setRecentExpanded NOTIFY recentChanged)
    Q_PROPERTY(int hiddenRecentCount READ hiddenRecentCount NOTIFY recentChanged)
    Q_PROPERTY(QString lastErrorMessage READ lastErrorMessage NOTIFY queueChanged)
    // The last error line shows only while no row has failed (failed rows carry their own
    // message) and none is being transcribed.
    Q_PROPERTY(bool showsLastError READ showsLastError NOTIFY queueChanged)
    // The settings view ("文件转录设置") in place of the main view, and its tab (0 models, 1 saving).
    Q_PROPERTY(bool showingSettings READ showingSettings WRITE setShowingSettings NOTIFY settingsChanged)
    Q_PROPERTY(int settingsTab READ settingsTab WRITE setSettingsTab NOTIFY settingsChanged)
    Q_PROPERTY(QVariantMap attention READ attention NOTIFY modelsChanged)
    Q_PROPERTY(QVariantList companionRows READ companionRows NOTIFY modelsChanged)
    Q_PROPERTY(QString mainModelName READ mainModelName NOTIFY modelsChanged)
    Q_PROPERTY(QString mainModelStatus READ mainModelStatus NOTIFY modelsChanged)
    Q_PROPERTY(QString outputDirectoryText READ outputDirectoryText NOTIFY recentChanged)
    // The model panel of the settings view's first tab.
    Q_PROPERTY(QObject *modelPanel READ modelPanel CONSTANT)
public:
    struct Ports {
        std::function<void()> importFiles;                       // the file chooser
        // Why files cannot be taken now (a model or companion missing); none: they can.
        std::function<std::optional<QString>()> importRefusal;
        std::function<void(const QList<QUrl> &)> importDroppedFiles; // the application's import of files
        std::function<QString()> outputDirectory;
        std::function<void(const QString &)> openPath;
        std::function<void()> chooseOutputDirectory;             // the folder chooser of the saving tab
        // The model stores (null: the rows read "not available").
        std::shared_ptr<FileTranscriptionModelManager> companions;
        std::shared_ptr<ModelManager> store;
        std::function<TranscriptionModel()> selectedModel; // empty: the 0.6B 4-bit Qwen3-ASR model
        std::function<TranscriptionModel()> variantModel;  // empty: the same
        // The user-visible queue whose entries the page lists and changes; null: the
        // job manager's unfinished and failed jobs of the user's imports.
        QPointer<FileTranscriptionQueue> transcriptionQueue;
    };

    FileTranscriptionViewModel(TranscriptionJobManager *manager, Ports ports, QObject *parent = nullptr);
    ~FileTranscriptionViewModel() override;

    QAbstractListModel *queue() const;
    bool hasQueue() const;
    bool recentExpanded() const { return m_recentExpanded; }
    void setRecentExpanded(bool expanded);
    int hiddenRecentCount() const;
    QString lastErrorMessage() const;
    bool showsLastError() const;
    QVariantList recentFilesForView() const;
    bool showingSettings() const { return m_showingSettings; }
    void setShowingSettings(bool showing);
    int settingsTab() const { return m_settingsTab; }
    void setSettingsTab(int tab);
    QVariantMap attention() const;
    QVariantList companionRows() const;
    QString mainModelName() const;
    QString mainModelStatus() const;
    QString outputDirectoryText() const;
    QObject *modelPanel() const { return m_modelPanel; }

    // At most ten unless expanded.
    static QStringList visibleRecentFiles(const QStringList &recent, bool expanded);
    // The newest Markdown transcripts of a folder, newest first.
    static QStringList recentFiles(const QString &folder);
    // What a row of the recent list shows of one transcript, read with the listing.
    struct RecentFile {
        QString path;
        QString name;
        QDateTime modified;
        QString sources; // the header's source files, comma-separated
        // How many speakers its JSON companion says were found, for a transcript that
        // asked for them; none makes no claim.
        std::optional<int> speakerCount;
    };
    // The recent list of a folder as the page shows it, newest first (file reads:
    // never on the main thread).
    static QList<RecentFile> readRecentFiles(const QString &folder);
    // The source file names a transcript's header lists; none when it lists none.
    static QStringList transcriptSourceNames(const QString &path);
    // The speaker count of a transcript's JSON companion (the same name, ".json").
    static std::optional<int> transcriptSpeakerCount(const QString &path);
    // What a transcript's row says of fewer than two speakers found; empty otherwise.
    static QString speakerNote(std::optional<int> speakerCount);
    // Keeps the local file URLs of a drop, in drop order.
    static QList<QUrl> droppedFileURLs(const QList<QUrl> &urls);

    Q_INVOKABLE void chooseFiles();
    Q_INVOKABLE bool handleDrop(const QList<QUrl> &urls);
    Q_INVOKABLE void retry(const QString &id);
    Q_INVOKABLE void remove(const QString &id);
    // Stops a row's running transcription.
    Q_INVOKABLE void cancel(const QString &id);
    Q_INVOKABLE void move(const QString &id, int direction);
    // Lists the output folder again off the main thread (it may be on a share that
    // answers slowly or not at all); recentChanged() once the listing is in. Only the
    // latest listing asked is shown.
    Q_INVOKABLE void reloadRecent();
    // Another output folder: the list collapses to ten and lists the new folder.
    Q_INVOKABLE void followOutputDirectory();
    // The interface language changed: every text the model computed is computed again.
    Q_INVOKABLE void refreshTexts();
    Q_INVOKABLE void openFile(const QString &path);
    Q_INVOKABLE void openTranscriptFolder();
    // "查看模型": the settings view on its models tab.
    Q_INVOKABLE void showModelSettings();
    // Downloads the recognition model and the companions the selected model still lacks.
    Q_INVOKABLE void downloadMissingModels();
    Q_INVOKABLE void downloadCompanion(const QString &raw);
    Q_INVOKABLE void deleteCompanion(const QString &raw);
    Q_INVOKABLE void chooseOutputDirectory();

Q_SIGNALS:
    void queueChanged();
    void recentChanged();
    void settingsChanged();
    void modelsChanged();

private:
    class QueueModel;
    void rebuildQueue();
    bool showImportRefusal();
    QPointer<TranscriptionJobManager> m_manager;
    Ports m_ports;
    QObject *m_modelPanel = nullptr;
    QueueModel *m_queue;
    void showRecent(QList<RecentFile> listed);
    QStringList m_recent;
    QHash<QString, RecentFile> m_recentFacts;
    quint64 m_recentGeneration = 0;
    bool m_recentExpanded = false;
    QString m_lastError;
    QString m_importRefusal; // the last refused import's reason, until the next attempt
    bool m_showingSettings = false;
    int m_settingsTab = 0;
};

} // namespace brintovale
