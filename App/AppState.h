#pragma once
#include "Models/DictationMode.h"
#include "Models/RecentTranscription.h"
#include "Models/TranscriptionModel.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/DictationState/PipelineStatus.h"
#include "Services/DictationState/RecoveryRecording.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace brintovale {

class UserDefaults;

// The application-wide status: what the foreground work is doing, the engine's
// load state, the local API flag, the update state, the recovery rows and the
// recent transcriptions. Services write it, the interface reads it. A write of an
// equal value is stored silently; the two lists notify on every assignment.
// Main thread only.
class AppState : public QObject, public DictationStatusModel {
    Q_OBJECT
    Q_PROPERTY(int currentStatus READ currentStatusValue NOTIFY currentStatusChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString currentTaskDescription READ currentTaskDescription NOTIFY currentTaskDescriptionChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isLocalAPIServerRunning READ isLocalAPIServerRunning NOTIFY isLocalAPIServerRunningChanged)
    Q_PROPERTY(int recentCount READ recentCount NOTIFY recentTranscriptionsChanged)

public:
    struct EngineState {
        enum class Kind { idle, loading, ready, failed };
        Kind kind = Kind::idle;
        QString message; // failed only
        friend bool operator==(const EngineState &, const EngineState &) = default;
    };

    struct UpdateStatus {
        enum class Kind { idle, checking, upToDate, available, downloading, readyToInstall, installing,
                          downloadFailed, installationFailed, failed };
        Kind kind = Kind::idle;
        QString version;
        QString message;
        friend bool operator==(const UpdateStatus &, const UpdateStatus &) = default;

        // What a status looks like; the colour is a role name the view maps
        // ("secondary", "orange", "success", "destructive").
        struct Presentation {
            QString text;
            std::optional<QString> symbolName;
            QString color;
        };
        Presentation presentation() const;
    };

    // The row labels of a recovery recording.
    static QString modeLabel(const RecoveryRecording &row);
    static QString timeLabel(const RecoveryRecording &row, const QDateTime &now = QDateTime::currentDateTime());
    // The time a recording's archive folders name ("yyyy-MM-dd/HH-mm-ss_…"), if any.
    static std::optional<QDateTime> parseFolderTimestamp(const QString &url);

    static constexpr const char *recentTranscriptionsKey = "com.brintovale.recentTranscriptions";
    static constexpr const char *dismissedRecoveryPathsKey = "com.brintovale.dismissedRecoveryPaths";

    // defaults: the store for the recent list (the standard defaults when absent).
    explicit AppState(std::shared_ptr<UserDefaults> defaults = nullptr, QObject *parent = nullptr);
    ~AppState() override;

    // DictationStatusModel
    PipelineStatus currentStatus() const override { return m_currentStatus; }
    void setCurrentStatus(PipelineStatus s) override;
    QString currentTaskDescription() const override { return shown(m_currentTaskDescription); }
    void setCurrentTaskDescription(const QString &t) override;
    double progress() const override { return m_progress; }
    void setProgress(double p) override;
    std::optional<QString> errorMessage() const override
    {
        return m_errorMessage ? std::optional(shown(*m_errorMessage)) : std::nullopt;
    }
    void setErrorMessage(const std::optional<QString> &m) override;
    void setLastProcessedFile(const std::optional<QString> &v) override;
    void setTotalSlices(int v) override;
    void setCurrentSliceNumber(std::optional<int> v) override;
    void setCurrentCompletedSlices(int v) override;
    void setCurrentSliceFile(const std::optional<QString> &v) override;
    void setIsPipelineStalled(bool v) override;
    void setPipelineStallMessage(const std::optional<QString> &v) override;
    QList<RecoveryRecording> recoveryRecordings() const override { return m_recoveryRecordings; }
    void setRecoveryRecordings(const QList<RecoveryRecording> &rows) override;
    void addRecentTranscription(const QString &text, DictationMode mode) override;

    int currentStatusValue() const { return int(m_currentStatus); }
    QString errorText() const { return errorMessage().value_or(QString()); }
    // The lookup the services render their status texts with: it notes each text's
    // key and arguments, so the status line and error read back in the interface
    // language of the moment, also after a switch. An argument that is a lookup key
    // is looked up as well.
    std::function<QString(const QString &, const QStringList &)> renderer();
    std::optional<QString> lastProcessedFile() const { return m_lastProcessedFile; }
    int totalSlices() const { return m_totalSlices; }
    std::optional<int> currentSliceNumber() const { return m_currentSliceNumber; }
    int currentCompletedSlices() const { return m_currentCompletedSlices; }
    std::optional<QString> currentSliceFile() const { return m_currentSliceFile; }
    bool isPipelineStalled() const { return m_isPipelineStalled; }
    std::optional<QString> pipelineStallMessage() const { return m_pipelineStallMessage; }

    EngineState engineState() const { return m_engineState; }
    void setEngineState(const EngineState &s);
    std::optional<TranscriptionModel> engineStateModel() const { return m_engineStateModel; }
    void setEngineStateModel(std::optional<TranscriptionModel> m);
    QString engineStatusText() const { return m_engineStatusText; }
    void setEngineStatusText(const QString &t);
    bool isLocalAPIServerRunning() const { return m_isLocalAPIServerRunning; }
    void setIsLocalAPIServerRunning(bool v);
    // Stored and shown, never written by anything (a companion connection that is not built).
    bool isPelmiraConnected() const { return false; }
    std::optional<QDateTime> lastPelmiraPingTime() const { return std::nullopt; }
    UpdateStatus updateStatus() const { return m_updateStatus; }
    void setUpdateStatus(const UpdateStatus &s);

    const QList<RecentTranscription> &recentTranscriptions() const { return m_recentTranscriptions; }
    int recentCount() const { return int(m_recentTranscriptions.size()); }
    void setRecentTranscriptions(const QList<RecentTranscription> &list);
    void loadRecentTranscriptions();

    // Kinds of a recording-history clean-up.
    enum class CleanupKind { audio, rawTranscript, processedTranscript, all };
    void clearRecentTranscriptions(CleanupKind kind, UserDefaults &defaults, const QString &archiveRoot);

    // Adds a recovery row, or refreshes the row of the same recording (canonical
    // path). A restored row stays hidden while its path is dismissed, unless
    // bypassDismissal; a fresh failure takes its path off the dismissed list.
    void addRecoveryRecording(const QString &url, const QString &mode, const std::optional<QDateTime> &date,
                              const std::optional<QUuid> &sourceEventID, const std::optional<QString> &retainedText,
                              bool hasAudio, const std::optional<RecoveryDisposition> &disposition, bool isRestoring,
                              bool bypassDismissal, UserDefaults &defaults);
    void dismissRecoveryRecording(const RecoveryRecording &row, UserDefaults &defaults);

    // Whether `path` lies strictly below `root` (both canonical).
    static bool isInside(const QString &path, const QString &root);

Q_SIGNALS:
    void currentStatusChanged();
    void progressChanged();
    void currentTaskDescriptionChanged();
    void errorMessageChanged();
    void sliceProgressChanged();
    void stallChanged();
    void engineStateChanged();
    void isLocalAPIServerRunningChanged();
    void updateStatusChanged();
    void recoveryRecordingsChanged();
    void recentTranscriptionsChanged();

private:
    void persistRecentTranscriptions();
    QString shown(const QString &stored) const;

    struct Source {
        QString key;
        QStringList args;
    };
    // Rendered text → what it was rendered from; kept small (a status holds a few).
    mutable QHash<QString, Source> m_renderings;
    UserDefaults &defaults() const;

    std::shared_ptr<UserDefaults> m_defaults;
    PipelineStatus m_currentStatus = PipelineStatus::idle;
    double m_progress = 0;
    QString m_currentTaskDescription;
    std::optional<QString> m_errorMessage;
    EngineState m_engineState;
    std::optional<TranscriptionModel> m_engineStateModel;
    QString m_engineStatusText;
    int m_currentCompletedSlices = 0;
    int m_totalSlices = 0;
    std::optional<QString> m_lastProcessedFile;
    std::optional<int> m_currentSliceNumber;
    std::optional<QString> m_currentSliceFile;
    bool m_isPipelineStalled = false;
    bool m_isLocalAPIServerRunning = false;
    std::optional<QString> m_pipelineStallMessage;
    UpdateStatus m_updateStatus;
    QList<RecoveryRecording> m_recoveryRecordings;
    QList<RecentTranscription> m_recentTranscriptions;
};

} // namespace brintovale
