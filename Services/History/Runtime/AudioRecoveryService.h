#pragma once
#include "Services/DictationState/DictationRecoveryRows.h"
#include "Services/DictationState/RecordingArtifact.h"
#include "Platform/Logging/AppLog.h"

#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class DictationStatusModel;
class UserDefaults;

// Keeps the recovery list in step with dictation runs while the application runs:
// one row per recovered recording or source event, the HUD's retry bound to the
// newest one, and copies of recordings that arrived while the session was busy.
// Main thread.
class AudioRecoveryService : public DictationRecoveryRows {
public:
    struct Dependencies {
        DictationStatusModel *appState = nullptr;
        std::shared_ptr<UserDefaults> defaults; // absent: the standard defaults
        // Installs the HUD's retry action (absent: no HUD to bind).
        std::function<void(std::function<void()>)> bindHUDRetry;
        // "Documents/Brintovale/Recovery" unless set.
        std::optional<QString> busyRecoveryRootForTesting;
    };

    explicit AudioRecoveryService(Dependencies deps);
    ~AudioRecoveryService() override;

    // What the HUD's retry does for the bound row.
    std::function<void(const RecoveryRecording &)> onRetry;

    void projectRecovery(const DictationRecovery &recovery, const std::optional<QString> &replacing) override;
    void removeRecoveryRows(const std::optional<QString> &url, const std::optional<QUuid> &sourceEventID) override;
    std::optional<RecoveryRecording> recoveryRecording(const QString &url, const QUuid &sourceEventID) const override;

    // Copies a recording that could not be run now; nothing when it is not a usable
    // file or the copy cannot be verified.
    std::optional<QString> preserveBusyArtifact(const RecordingArtifact &artifact, DictationMode mode);

    // The path when it names an existing, readable regular file (an empty one counts).
    static std::optional<QString> readableRegularFileURL(const QString &path);
    static QString defaultBusyRecoveryRoot();

private:
    Dependencies m_deps;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    AppLog m_log{QStringLiteral("App")};
};

} // namespace brintovale
