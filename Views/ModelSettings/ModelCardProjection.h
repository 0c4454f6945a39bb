#pragma once
#include "Models/Qwen3ASRVariant.h"
#include "Models/TranscriptionModel.h"
#include "Services/ModelStore/ModelDependencyChecker.h"
#include "Services/ModelStore/ModelDependencyStage.h"
#include "Services/ModelStore/ModelManager.h"

#include <QVariantList>
#include <optional>

namespace brintovale {

// What one model card shows: its control, its one status line, its option section,
// import note and capability row. Pure: the inputs are read by the page.
struct ModelCardInputs {
    TranscriptionModel model = TranscriptionModel::qwen3ASR06B4Bit;
    bool isSelected = false;
    Qwen3ASRVariant variant = Qwen3ASRVariant::small4Bit;
    ModelAvailability availability;
    bool hasLegacyModel = false;
    std::optional<ModelDependencyIssue> firstBlockingIssue;
    std::optional<ModelPostInstallMessage> postInstallMessage;
    bool cloudConfigurationComplete = false;
};

struct ModelCardDisplay {
    enum class Accessory { progress, download, checkmark, deleteButton, none };
    TranscriptionModel shownModel = TranscriptionModel::qwen3ASR06B4Bit;
    QString title;
    QString variantBadge;       // Qwen3-ASR card only
    bool recommendationBadge = false;
    QString description;
    Accessory accessory = Accessory::none;
    QString downloadLabel;      // "下载" or "迁移"
    QString downloadIcon;
    QString progressMessage;
    bool indeterminate = false;
    double progress = 0;
    QString percentText;
    QString statusText;         // empty: no line
    QString statusColor;        // "red", "orange", "blue"
    bool operator==(const ModelCardDisplay &) const = default;
};

class ModelCardProjection {
public:
    static TranscriptionModel shownModel(TranscriptionModel cardModel, Qwen3ASRVariant variant);
    // The card model the page counts as selected (every Qwen3-ASR model counts as the family's card).
    static TranscriptionModel selectedCardModel(TranscriptionModel selected);
    static ModelCardDisplay card(const ModelCardInputs &in);

    // The option section: pickers {label, width, key, options [{text, value}], value} and help lines.
    static QVariantMap optionSection(TranscriptionModel cardModel, const class TranscriptionPreferences &prefs);
    static QString importNote(TranscriptionModel shown, Qwen3ASRVariant variant);
    static std::pair<int, int> scores(TranscriptionModel shown); // accuracy, speed
};

} // namespace brintovale
