#pragma once
#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>

namespace brintovale {

class TranscriptionJobManager;

// The file-transcription page's state: the queue rows (the job manager's unfinished and
// failed jobs of the user's own imports), the recent transcripts of the output folder, and
// the page's actions (choose files, a drop of file URLs, retry, remove, move).
class FileTranscriptionViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QAbstractListModel *queue READ queue CONSTANT)
    Q_PROPERTY(bool hasQueue READ hasQueue NOTIFY queueChanged)
    Q_PROPERTY(QVariantList recentFiles READ recentFilesForView NOTIFY recentChanged)
    Q_PROPERTY(bool recentExpanded READ recentExpanded WRITE setRecentExpanded NOTIFY recentChanged)
    Q_PROPERTY(int hiddenRecentCount READ hiddenRecentCount NOTIFY recentChanged)
    Q_PROPERTY(QString lastErrorMessage READ lastErrorMessage NOTIFY queueChanged)
public:
    struct Ports {
        std::function<void()> importFiles;                       // the file chooser
        std::function<void(const QList<QUrl> &)> importDroppedFiles; // the application's import of files
        std::function<QString()> outputDirectory;
        std::function<void(const QString &)> openPath;
    };

    FileTranscriptionViewModel(TranscriptionJobManager *manager, Ports ports, QObject *parent = nullptr);
    ~FileTranscriptionViewModel() override;

    QAbstractListModel *queue() const;
    bool hasQueue() const;
    bool recentExpanded() const { return m_recentExpanded; }
    void setRecentExpanded(bool expanded);
    int hiddenRecentCount() const;
    QString lastErrorMessage() const { return m_lastError; }
    QVariantList recentFilesForView() const;

    // At most ten unless expanded.
    static QStringList visibleRecentFiles(const QStringList &recent, bool expanded);
    // The newest Markdown transcripts of a folder, newest first.
    static QStringList recentFiles(const QString &folder);
    // Keeps the local file URLs of a drop, in drop order.
    static QList<QUrl> droppedFileURLs(const QList<QUrl> &urls);

    Q_INVOKABLE void chooseFiles();
    Q_INVOKABLE bool handleDrop(const QList<QUrl> &urls);
    Q_INVOKABLE void retry(const QString &id);
    Q_INVOKABLE void remove(const QString &id);
    Q_INVOKABLE void move(const QString &id, int direction);
    Q_INVOKABLE void reloadRecent();
    Q_INVOKABLE void openFile(const QString &path);
    Q_INVOKABLE void openTranscriptFolder();

Q_SIGNALS:
    void queueChanged();
    void recentChanged();

private:
    class QueueModel;
    QPointer<TranscriptionJobManager> m_manager;
    Ports m_ports;
    QueueModel *m_queue;
    QStringList m_recent;
    bool m_recentExpanded = false;
    QString m_lastError;
};

} // namespace brintovale
