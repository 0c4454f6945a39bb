/*
 * Answers questions about speech-recognition models from tables fixed in code: what to show a
 * user, where to download from and which directory and file names to use. The functions hold no
 * state of their own, though SenseVoice answers depend on a preset that falls back to the saved
 * preference. Those answers come from SenseVoiceModelSpec, while the other rows are spelled out in
 * switches here. The release functions narrow the catalogue to one offered Qwen model, a limit
 * that TranscriptionPreferences applies to stored and newly set choices.
 */
#include "Models/TranscriptionModel.h"

#include "Models/FileTranscriptionSpecializedModel.h"
#include "Models/L10n.h"
#include "Models/SenseVoiceModelSpec.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"

namespace brintovale {

// Static QString members have no set construction order across source files, so static
// initialisers elsewhere must not read them.
const QString TranscriptionModelCatalog::speechLibraryName = QStringLiteral("Brintovale Speech");
const QString TranscriptionModelCatalog::whisperCoreMLRepo = QStringLiteral("brintovale-models/whisper-coreml");
const QString TranscriptionModelCatalog::qwenFallbackAccount = QStringLiteral("brintovale-mirror");

namespace {

// An explicit preset wins; otherwise the saved one is used. Settings::existing() can return null,
// and then fp16 stands in, so labels can be asked for before the settings exist. Once it returns
// an object, its transcription member must already be set, because it is dereferenced here.
SenseVoiceModelSpec modelSpec(std::optional<SenseVoicePreset> preset)
{
    if (!preset) {
        const Settings *settings = Settings::existing();
        preset = settings ? settings->transcription->senseVoicePreset() : SenseVoicePreset::fp16;
    }
    return SenseVoiceModelSpec::forPreset(*preset);
}

// Takes the text after the last slash: "a/b/model.onnx" gives "model.onnx", a path without a slash
// comes back whole, and one ending in a slash gives an empty string.
QString lastComponent(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

QString qwenDescription(const QString &key) { return L10n::render(key, {TranscriptionModelCatalog::speechLibraryName}); }

} // namespace

QString displayName(TranscriptionModel m, std::optional<SenseVoicePreset> preset)
{
    switch (m) {
    case TranscriptionModel::appleSpeech: return L10n::translated(QStringLiteral("Apple 语音分析器"));
    case TranscriptionModel::tiny: return QStringLiteral("Whisper Tiny");
    case TranscriptionModel::base: return QStringLiteral("Whisper Base");
    case TranscriptionModel::small: return QStringLiteral("Whisper Small");
    case TranscriptionModel::largeV3Turbo: return QStringLiteral("Whisper Large V3 Turbo");
    case TranscriptionModel::largeV3: return QStringLiteral("Whisper Large V3");
    case TranscriptionModel::senseVoiceSmall: {
        const SenseVoiceModelSpec s = modelSpec(preset);
        return s.displayName + QStringLiteral(" (") + rawValue(s.preset) + QLatin1Char(')');
    }
    case TranscriptionModel::qwen3ASR06B4Bit: return QStringLiteral("Qwen3-ASR 0.6B (4-bit)");
    case TranscriptionModel::qwen3ASR06B8Bit: return QStringLiteral("Qwen3-ASR 0.6B (8-bit)");
    case TranscriptionModel::qwen3ASR17B4Bit: return QStringLiteral("Qwen3-ASR 1.7B (4-bit)");
    case TranscriptionModel::qwen3ASR17B8Bit: return QStringLiteral("Qwen3-ASR 1.7B (8-bit)");
    case TranscriptionModel::doubaoSentenceRecognition: return L10n::translated(QStringLiteral("豆包一句话识别"));
    }
    // Without a default case, compilers can warn about a model added without a name; this line
    // serves only values outside the enum.
    return {};
}

QString description(TranscriptionModel m, std::optional<SenseVoicePreset> preset)
{
    switch (m) {
    case TranscriptionModel::appleSpeech:
        return L10n::translated(QStringLiteral("新一代设备端语音识别。需要 macOS 14+，速度极快，自带标点。"));
    case TranscriptionModel::tiny:
        return L10n::translated(QStringLiteral("最适合内存较小或需要极速出稿的场景，准确率一般。"));
    case TranscriptionModel::base: return L10n::translated(QStringLiteral("速度与准确率的基础平衡，适合日常对话。"));
    case TranscriptionModel::small:
        return L10n::translated(QStringLiteral("较好的准确率表现，适合有一定口音的录音。"));
    case TranscriptionModel::largeV3Turbo:
        return L10n::translated(QStringLiteral(
            "最适合任何语言的长音频转录。压缩模型提供出色的精准度，同时比全尺寸模型使用更少的内存。"));
    case TranscriptionModel::largeV3:
        return L10n::translated(QStringLiteral("最高准度，但处理速度最慢，适合对错别字零容忍的场景。"));
    case TranscriptionModel::senseVoiceSmall: return modelSpec(preset).marketingDescription;
    case TranscriptionModel::qwen3ASR06B4Bit:
        return qwenDescription(QStringLiteral("基于 {0} 的本地 Qwen3-ASR 小模型，支持 52 种语言。4-bit "
                                              "量化更省空间，适合日常录音与语音输入。"));
    case TranscriptionModel::qwen3ASR06B8Bit:
        return qwenDescription(QStringLiteral("基于 {0} 的本地 Qwen3-ASR 小模型，支持 52 种语言。8-bit "
                                              "量化更稳，但下载和显存占用更高。"));
    case TranscriptionModel::qwen3ASR17B4Bit:
        return qwenDescription(QStringLiteral("基于 {0} 的本地 Qwen3-ASR 大模型，支持 52 种语言。4-bit "
                                              "量化兼顾准确率与本地可运行性。"));
    case TranscriptionModel::qwen3ASR17B8Bit:
        return qwenDescription(QStringLiteral("基于 {0} 的本地 Qwen3-ASR 大模型，支持 52 种语言。8-bit "
                                              "量化追求最高精度，但体积与内存压力最大。"));
    case TranscriptionModel::doubaoSentenceRecognition:
        return L10n::translated(
            QStringLiteral("火山引擎云端一句话识别，适合快捷录音转写与点击测试，不参与文件导入转录。"));
    }
    return {};
}

// Sizes are fixed text, not measured from disk or server, so they have to be edited by hand when a
// model's files change. Only the SenseVoice size varies, with the preset.
QString sizeLabel(TranscriptionModel m, std::optional<SenseVoicePreset> preset)
{
    switch (m) {
    case TranscriptionModel::appleSpeech: return L10n::translated(QStringLiteral("内置"));
    case TranscriptionModel::tiny: return QStringLiteral("75 MB");
    case TranscriptionModel::base: return QStringLiteral("150 MB");
    case TranscriptionModel::small: return QStringLiteral("500 MB");
    case TranscriptionModel::largeV3Turbo: return QStringLiteral("1.5 GB");
    case TranscriptionModel::largeV3: return QStringLiteral("3.0 GB");
    case TranscriptionModel::senseVoiceSmall: return modelSpec(preset).sizeLabel;
    case TranscriptionModel::qwen3ASR06B4Bit: return QStringLiteral("680 MB");
    case TranscriptionModel::qwen3ASR06B8Bit: return QStringLiteral("1.0 GB");
    case TranscriptionModel::qwen3ASR17B4Bit: return QStringLiteral("2.1 GB");
    case TranscriptionModel::qwen3ASR17B8Bit: return QStringLiteral("3.2 GB");
    case TranscriptionModel::doubaoSentenceRecognition: return L10n::translated(QStringLiteral("云端"));
    }
    return {};
}

// The built-in Apple recogniser has no model name, so callers must handle an empty string.
QString modelName(TranscriptionModel m, std::optional<SenseVoicePreset> preset)
{
    switch (m) {
    case TranscriptionModel::appleSpeech: return {};
    // The two large Whisper names carry a version and size that cannot be derived from the raw
    // value, so they are written out.
    case TranscriptionModel::largeV3Turbo: return QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB");
    case TranscriptionModel::largeV3: return QStringLiteral("openai_whisper-large-v3-v20240930_626MB");
    case TranscriptionModel::senseVoiceSmall: return lastComponent(modelSpec(preset).primaryModelPath);
    case TranscriptionModel::qwen3ASR06B4Bit: return QStringLiteral("Qwen3-ASR-0.6B-MLX-4bit");
    case TranscriptionModel::qwen3ASR06B8Bit: return QStringLiteral("Qwen3-ASR-0.6B-MLX-8bit");
    case TranscriptionModel::qwen3ASR17B4Bit: return QStringLiteral("Qwen3-ASR-1.7B-MLX-4bit");
    case TranscriptionModel::qwen3ASR17B8Bit: return QStringLiteral("Qwen3-ASR-1.7B-MLX-8bit");
    // Builds the short Whisper names from the raw value, for example "tiny" gives
    // "openai_whisper-tiny". A new model without its own case lands here too, without a compiler
    // warning.
    default: return QStringLiteral("openai_whisper-") + rawValue(m);
    }
}

// SenseVoice needs its own branch because modelName gives the last part of its model path, while
// the directory name is a separate field of the spec. Other rows use modelName unchanged, which is
// empty for Apple speech.
QString localDirectoryName(TranscriptionModel m, std::optional<SenseVoicePreset> preset)
{
    if (m == TranscriptionModel::senseVoiceSmall)
        return modelSpec(preset).localDirectoryName;
    return modelName(m, preset);
}

QString senseVoiceModelFileName(TranscriptionModel m, std::optional<SenseVoicePreset> preset)
{
    if (m == TranscriptionModel::senseVoiceSmall)
        return lastComponent(modelSpec(preset).primaryModelPath);
    return QStringLiteral("model_quant.onnx");
}

// This is the single test for the Qwen family: managed download, cache paths, required helper
// models and the variant sync in TranscriptionPreferences rely on it. A new Qwen row has to be
// added here as well as to the switches.
bool isQwen3ASR(TranscriptionModel m)
{
    return m == TranscriptionModel::qwen3ASR06B4Bit || m == TranscriptionModel::qwen3ASR06B8Bit
        || m == TranscriptionModel::qwen3ASR17B4Bit || m == TranscriptionModel::qwen3ASR17B8Bit;
}

bool supportsManagedDownload(TranscriptionModel m)
{
    return isQwen3ASR(m);
}

// Order matters, because repoID takes the first entry. The second is the fallback account followed
// by the row's modelName, for example "brintovale-mirror/Qwen3-ASR-0.6B-MLX-4bit". The 1.7B rows
// add a third, under the same account but without "MLX" in the name. Models outside the family get
// an empty list.
QStringList qwenRepoCandidates(TranscriptionModel m)
{
    const QString fb = TranscriptionModelCatalog::qwenFallbackAccount + QLatin1Char('/');
    switch (m) {
    case TranscriptionModel::qwen3ASR06B4Bit:
        return {QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit"), fb + QStringLiteral("Qwen3-ASR-0.6B-MLX-4bit")};
    case TranscriptionModel::qwen3ASR06B8Bit:
        return {QStringLiteral("mlx-community/Qwen3-ASR-0.6B-8bit"), fb + QStringLiteral("Qwen3-ASR-0.6B-MLX-8bit")};
    case TranscriptionModel::qwen3ASR17B4Bit:
        return {QStringLiteral("mlx-community/Qwen3-ASR-1.7B-4bit"), fb + QStringLiteral("Qwen3-ASR-1.7B-MLX-4bit"),
                fb + QStringLiteral("Qwen3-ASR-1.7B-4bit")};
    case TranscriptionModel::qwen3ASR17B8Bit:
        return {QStringLiteral("mlx-community/Qwen3-ASR-1.7B-8bit"), fb + QStringLiteral("Qwen3-ASR-1.7B-MLX-8bit"),
                fb + QStringLiteral("Qwen3-ASR-1.7B-8bit")};
    default: return {};
    }
}

QString repoID(TranscriptionModel m, std::optional<SenseVoicePreset> preset)
{
    switch (m) {
    case TranscriptionModel::appleSpeech:
    case TranscriptionModel::doubaoSentenceRecognition: return {};
    case TranscriptionModel::tiny:
    case TranscriptionModel::base:
    case TranscriptionModel::small:
    case TranscriptionModel::largeV3Turbo:
    case TranscriptionModel::largeV3: return TranscriptionModelCatalog::whisperCoreMLRepo;
    case TranscriptionModel::senseVoiceSmall: return modelSpec(preset).huggingFaceRepo;
    // value(0) yields an empty string when the candidate list is empty, whereas at(0) requires an
    // entry to exist.
    default: return qwenRepoCandidates(m).value(0);
    }
}

// Joins the repository to a fixed prefix without checking it, so
// "mlx-community/Qwen3-ASR-0.6B-4bit" becomes
// "qwen3-speech/models/mlx-community/Qwen3-ASR-0.6B-4bit". Each candidate repository therefore has
// its own cache path.
std::optional<QString> qwenCacheRelativePath(TranscriptionModel m, const QString &repo)
{
    if (!isQwen3ASR(m))
        return std::nullopt;
    return QStringLiteral("qwen3-speech/models/") + repo;
}

std::optional<Qwen3ASRVariant> qwenVariant(TranscriptionModel m)
{
    switch (m) {
    case TranscriptionModel::qwen3ASR06B4Bit:
    case TranscriptionModel::qwen3ASR06B8Bit: return Qwen3ASRVariant::small4Bit;
    case TranscriptionModel::qwen3ASR17B4Bit:
    case TranscriptionModel::qwen3ASR17B8Bit: return Qwen3ASRVariant::large4Bit;
    default: return std::nullopt;
    }
}

// Not a full inverse of qwenVariant, which drops the bit width: qwen3ASR06B8Bit maps to small4Bit,
// and that maps back to qwen3ASR06B4Bit.
TranscriptionModel qwenModel(Qwen3ASRVariant v)
{
    return v == Qwen3ASRVariant::large4Bit ? TranscriptionModel::qwen3ASR17B4Bit : TranscriptionModel::qwen3ASR06B4Bit;
}

// Ignores its argument, so large4Bit also becomes small4Bit. Offering a second variant means
// changing this together with the three release lists below and the places in
// TranscriptionPreferences that name qwen3ASR06B4Bit directly.
Qwen3ASRVariant releaseNormalized(Qwen3ASRVariant)
{
    return Qwen3ASRVariant::small4Bit;
}

QList<TranscriptionModel> selectableTranscriptionModels()
{
    return {TranscriptionModel::qwen3ASR06B4Bit};
}

QList<TranscriptionModel> hiddenQwen3ASRModels()
{
    return {TranscriptionModel::qwen3ASR06B8Bit, TranscriptionModel::qwen3ASR17B4Bit, TranscriptionModel::qwen3ASR17B8Bit};
}

QList<Qwen3ASRVariant> releaseQwen3ASRVariants()
{
    return {Qwen3ASRVariant::small4Bit};
}

// Any variant other than small4Bit gets the higher-accuracy text, so a third variant would need
// its own branch.
QString detail(Qwen3ASRVariant v)
{
    return v == Qwen3ASRVariant::small4Bit
        ? L10n::translated(QStringLiteral("更轻量，启动与下载成本更低，适合日常录音与语音输入。"))
        : L10n::translated(QStringLiteral("更高精度，适合长音频、专有名词和更复杂的多语言场景。"));
}

QString displayName(Qwen3ASRLanguageMode mode)
{
    switch (mode) {
    case Qwen3ASRLanguageMode::auto_: return L10n::translated(QStringLiteral("自动"));
    case Qwen3ASRLanguageMode::zh: return L10n::translated(QStringLiteral("中文"));
    case Qwen3ASRLanguageMode::en: return QStringLiteral("English");
    case Qwen3ASRLanguageMode::ja: return L10n::translated(QStringLiteral("日本語"));
    case Qwen3ASRLanguageMode::ko: return QStringLiteral("한국어");
    }
    return {};
}

QString displayName(SenseVoicePreset preset)
{
    return preset == SenseVoicePreset::quantized ? L10n::translated(QStringLiteral("轻量（quantized）"))
                                                 : L10n::translated(QStringLiteral("默认（fp16）"));
}

QString displayName(SenseVoiceLanguageMode mode)
{
    switch (mode) {
    case SenseVoiceLanguageMode::auto_: return L10n::translated(QStringLiteral("自动"));
    case SenseVoiceLanguageMode::zh: return L10n::translated(QStringLiteral("中文"));
    case SenseVoiceLanguageMode::en: return QStringLiteral("English");
    }
    return {};
}

QString summary(FileTranscriptionSpecializedModel model)
{
    return model == FileTranscriptionSpecializedModel::pyannoteDiarization
        ? L10n::translated(QStringLiteral("为文件转录补充说话人区分。"))
        : L10n::translated(QStringLiteral("为 Qwen3-ASR 结果补充更稳的时间锚点。"));
}

// Both helper models, one separating speakers and one steadying time anchors, are returned for
// each Qwen row, whatever its size or bit width. Other models get an empty list.
std::vector<FileTranscriptionSpecializedModel> requiredModels(TranscriptionModel model)
{
    if (!isQwen3ASR(model))
        return {};
    return {FileTranscriptionSpecializedModel::pyannoteDiarization, FileTranscriptionSpecializedModel::qwen3ForcedAligner};
}

} // namespace brintovale
