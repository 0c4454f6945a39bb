#pragma once
#include "Models/FileTranscriptionSpecializedModel.h"
#include "Models/TranscriptionModel.h"
#include "Services/ModelStore/ManagedModelPaths.h"
#include "Services/ModelStore/ModelSelectionPolicy.h"

#include <QVariantMap>
#include <vector>

namespace brintovale {

class FileTranscriptionModelManager;
class ModelManager;

// The banner of the file-transcription page while its model set is incomplete.
struct FileTranscriptionAttentionState {
    bool needsAttention = false;
    QString title;
    QString summary;
    // Something is missing and nothing is downloading: one click fetches what is missing.
    bool canDownload = false;
    // The download button's text: "download again" when only copies that failed their
    // check are to be fetched.
    QString downloadTitle;
    bool operator==(const FileTranscriptionAttentionState &) const = default;
};

// What one model row of the file-transcription settings shows.
struct FileModelRowDisplay {
    enum class Phase { downloading, checking, installed, reinstall, migrateLegacy, offerDownload, notice, duplicates };
    Phase phase = Phase::checking;
    double progress = 0;
    QString message;     // the download's status line; the reason of migrateLegacy; the text of notice
    bool incompatible = false;
    bool confirmedMissing = false; // offerDownload: the store's check reported the model missing
    int duplicateCount = 0;        // duplicates
    enum class CaptionStyle { none, destructive, warning, secondary };
    CaptionStyle captionStyle = CaptionStyle::none;
    QString caption;
    bool operator==(const FileModelRowDisplay &) const = default;
};

// Projections of the two model stores for the file-transcription page. Pure apart from
// reading the stores' published state.
class TranscriptFilesProjection {
public:
    static QString companionTitle(FileTranscriptionSpecializedModel companion);
    static QString attentionTitle(TranscriptionModel selected, const ImportedTranscriptionReadiness &readiness,
                                  bool downloadInProgress, bool primaryRefused = false);
    static QString modelSetSummary(const ImportedTranscriptionReadiness &readiness, int installedCount, int requiredCount,
                                   bool downloadInProgress, bool primaryModelInstalled,
                                   const std::vector<FileTranscriptionSpecializedModel> &missingCompanions,
                                   const std::vector<FileTranscriptionSpecializedModel> &refusedCompanions = {},
                                   const std::optional<QString> &primaryRefusal = std::nullopt);
    // variantModel: the 4-bit Qwen3-ASR model that the variant preference names.
    static FileTranscriptionAttentionState attentionState(const ModelManager *main,
                                                          const FileTranscriptionModelManager &companions,
                                                          TranscriptionModel selected, TranscriptionModel variantModel);
    // The main model's row: a ready copy with a note or with extra copies says so.
    static FileModelRowDisplay primaryCardDisplay(bool isDownloading, std::optional<double> progress,
                                                  const std::optional<QString> &stateMessage,
                                                  const std::optional<ManagedModelReadiness> &readiness, bool isDownloaded,
                                                  const std::optional<QString> &downloadError);
    static FileModelRowDisplay primaryCardDisplay(TranscriptionModel model, const ModelManager &manager);
    static FileModelRowDisplay companionRowDisplay(FileTranscriptionSpecializedModel companion,
                                                   const FileTranscriptionModelManager &manager);
    static FileModelRowDisplay companionRow(bool downloading, double progress, const QString &status,
                                            const std::optional<ManagedModelReadiness> &readiness, bool downloaded,
                                            const std::optional<QString> &error);
};

} // namespace brintovale
