#pragma once
#include "Models/FileTranscriptionSpecializedModel.h"

#include <QObject>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class FileTranscriptionModelManager;
class ModelManager;

// The model panel of the file-transcription settings: the recognition language, the
// main Qwen3-ASR model with download, re-download and migration, the two companion
// models with download and a confirmed delete. Rows come from the readiness
// projection; actions go to the two stores.
class TranscriptModelPreferencesPanel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap panel READ panel NOTIFY changed)
public:
    TranscriptModelPreferencesPanel(std::shared_ptr<ModelManager> store, std::shared_ptr<FileTranscriptionModelManager> companions,
                                    std::function<void()> onManageSharedModels, QObject *parent = nullptr);

    QVariantMap panel() const;
    static QString englishName(FileTranscriptionSpecializedModel companion);
    static QString sizeLabel(FileTranscriptionSpecializedModel companion);

    Q_INVOKABLE void setLanguage(const QString &mode);
    Q_INVOKABLE void mainAction();
    Q_INVOKABLE void downloadCompanion(const QString &raw);
    Q_INVOKABLE void requestDelete(const QString &raw);
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void manageSharedModels();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<ModelManager> m_store;
    std::shared_ptr<FileTranscriptionModelManager> m_companions;
    std::function<void()> m_onManageSharedModels;
    std::optional<FileTranscriptionSpecializedModel> m_pendingDeletion;
};

} // namespace brintovale
