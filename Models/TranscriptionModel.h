#pragma once
#include "Models/Qwen3ASRLanguageMode.h"
#include "Models/Qwen3ASRVariant.h"
#include "Models/RawValueEnum.h"
#include "Models/SenseVoiceLanguageMode.h"
#include "Models/SenseVoicePreset.h"

#include <QStringList>
#include <optional>

namespace brintovale {

// Every speech-recognition model the application knows, in catalogue order.
enum class TranscriptionModel {
    appleSpeech,
    tiny,
    base,
    small,
    largeV3Turbo,
    largeV3,
    senseVoiceSmall,
    qwen3ASR06B4Bit,
    qwen3ASR06B8Bit,
    qwen3ASR17B4Bit,
    qwen3ASR17B8Bit,
    doubaoSentenceRecognition,
};

BRINTOVALE_RAW_VALUES(TranscriptionModel, {TranscriptionModel::appleSpeech, QStringLiteral("apple-speech")},
                      {TranscriptionModel::tiny, QStringLiteral("tiny")},
                      {TranscriptionModel::base, QStringLiteral("base")},
                      {TranscriptionModel::small, QStringLiteral("small")},
                      {TranscriptionModel::largeV3Turbo, QStringLiteral("large-v3-turbo")},
                      {TranscriptionModel::largeV3, QStringLiteral("large-v3")},
                      {TranscriptionModel::senseVoiceSmall, QStringLiteral("sensevoice-small")},
                      {TranscriptionModel::qwen3ASR06B4Bit, QStringLiteral("qwen3-asr-0.6b-4bit")},
                      {TranscriptionModel::qwen3ASR06B8Bit, QStringLiteral("qwen3-asr-0.6b-8bit")},
                      {TranscriptionModel::qwen3ASR17B4Bit, QStringLiteral("qwen3-asr-1.7b-4bit")},
                      {TranscriptionModel::qwen3ASR17B8Bit, QStringLiteral("qwen3-asr-1.7b-8bit")},
                      {TranscriptionModel::doubaoSentenceRecognition, QStringLiteral("doubao-sentence-recognition")});

// Catalogue constants.
struct TranscriptionModelCatalog {
    static const QString speechLibraryName;
    static const QString whisperCoreMLRepo;
    static const QString qwenFallbackAccount;
};

// Rows that depend on the SenseVoice preset read the shared transcription
// preferences (fp16 before they exist) unless a preset is given.
QString displayName(TranscriptionModel model, std::optional<SenseVoicePreset> preset = std::nullopt);
QString description(TranscriptionModel model, std::optional<SenseVoicePreset> preset = std::nullopt);
QString sizeLabel(TranscriptionModel model, std::optional<SenseVoicePreset> preset = std::nullopt);
QString modelName(TranscriptionModel model, std::optional<SenseVoicePreset> preset = std::nullopt);
QString localDirectoryName(TranscriptionModel model, std::optional<SenseVoicePreset> preset = std::nullopt);
QString senseVoiceModelFileName(TranscriptionModel model, std::optional<SenseVoicePreset> preset = std::nullopt);
QString repoID(TranscriptionModel model, std::optional<SenseVoicePreset> preset = std::nullopt);
bool supportsManagedDownload(TranscriptionModel model);
bool isQwen3ASR(TranscriptionModel model);
QStringList qwenRepoCandidates(TranscriptionModel model);
std::optional<QString> qwenCacheRelativePath(TranscriptionModel model, const QString &repoID);
// 0.6B rows → small4Bit, 1.7B rows → large4Bit; none for other rows.
std::optional<Qwen3ASRVariant> qwenVariant(TranscriptionModel model);
TranscriptionModel qwenModel(Qwen3ASRVariant variant);

// The release offers only small4Bit.
Qwen3ASRVariant releaseNormalized(Qwen3ASRVariant variant);
// What this release offers: the models a user may select, the Qwen3-ASR rows it keeps
// hidden (a stored choice of one is normalised to the offered model), and the variants.
QList<TranscriptionModel> selectableTranscriptionModels();
QList<TranscriptionModel> hiddenQwen3ASRModels();
QList<Qwen3ASRVariant> releaseQwen3ASRVariants();
QString detail(Qwen3ASRVariant variant);
QString displayName(Qwen3ASRLanguageMode mode);
QString displayName(SenseVoicePreset preset);
QString displayName(SenseVoiceLanguageMode mode);

} // namespace brintovale
