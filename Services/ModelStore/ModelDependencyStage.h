#pragma once
#include "Models/SenseVoicePreset.h"
#include "Models/TranscriptionModel.h"

#include <QHash>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

namespace brintovale {

struct ModelPostInstallMessage {
    QString message;
    bool isError = false;
    bool operator==(const ModelPostInstallMessage &) const = default;
};

// Post-install messages per model identifier, and the post-install check of SenseVoice
// copies: the SenseVoice runtime must be installed and every asset of the current preset
// present and non-empty; failures and the runtime's own error texts become messages a
// user can act on. Discovery scans only Qwen3-ASR models, so with the present catalogue
// only a blocked download records a message.
class ModelDependencyStage {
public:
    struct SenseVoiceChecks {
        // Where the SenseVoice runtime lies; throws TranscriptionError when it is not
        // installed. Empty: the program's libexec folder.
        std::function<QString()> resolveRuntime;
        std::function<SenseVoicePreset()> preset; // empty: fp16
    };
    explicit ModelDependencyStage(SenseVoiceChecks checks = {});

    QHash<QString, ModelPostInstallMessage> messages() const;
    void setMessage(const QString &model, const ModelPostInstallMessage &message);
    void removeMessage(const QString &model);
    void clearMessages();

    // Nothing for a model other than SenseVoice Small; never throws.
    std::optional<ModelPostInstallMessage> postInstallMessage(TranscriptionModel model, const QString &folder) const;
    // Throws TranscriptionError (modelDownloadFailed) naming the first missing asset.
    void validateSenseVoiceModelAssets(TranscriptionModel model, const QString &folder) const;
    static QString userFacingSenseVoiceRuntimeMessage(TranscriptionModel model, const QString &errorDescription,
                                                      SenseVoicePreset preset);
    // The runtime beside the program: <prefix>/libexec/brintovale/sensevoice-rs.
    static QString defaultRuntimeLocation();

private:
    SenseVoicePreset preset() const;

    SenseVoiceChecks m_checks;
    mutable std::mutex m_mutex;
    QHash<QString, ModelPostInstallMessage> m_messages;
};

} // namespace brintovale
