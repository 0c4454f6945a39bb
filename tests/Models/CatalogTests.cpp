/*
 * Pins the fixed tables behind speech models and AI providers: which strings parse to an enum,
 * what names, sizes and repositories a model reports, which endpoint comes out of a base URL, and
 * which stored provider lists are refused. The tests call lookup functions with literal inputs and
 * compare with literals, so a table edit has to be matched by an edit here. Display names follow
 * the current language held in L10n, which the tests share. The test that switches it therefore
 * ends by setting "zh", and the Chinese names expected in other tests rely on Chinese being
 * current.
 */
#include <gtest/gtest.h>

#include "Models/AppAppearance.h"
#include "Models/CustomAIProvider.h"
#include "Models/DictationMode.h"
#include "Models/FileTranscriptionSpecializedModel.h"
#include "Models/HUDPosition.h"
#include "Models/L10n.h"
#include "Models/LoadingStyle.h"
#include "Models/ProviderCatalog.h"
#include "Models/SenseVoiceModelSpec.h"
#include "Models/TranscriptionModel.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace brintovale;

// Parsing has no tolerance for case, spaces or prefixes; a string that is not an exact raw value
// gives an empty optional, which lets callers fall back to a default.
TEST(PreferenceEnums, OnlyExactRawValuesParse)
{
    // Near misses of real values: a capital letter, a trailing space, an empty string, and "ask",
    // which is just the beginning of "askAnything".
    for (const QString &bad : {QStringLiteral("Dictate"), QStringLiteral("dictate "), QString(), QStringLiteral("ask")})
        EXPECT_FALSE(dictationModeFromRawValue(bad)) << bad.toStdString();
    EXPECT_EQ(dictationModeFromRawValue(QStringLiteral("askAnything")), DictationMode::askAnything);
    // The raw value of a HUD position is the Chinese word, not the enumerator's name, so "顶部"
    // parses while "top" must not.
    EXPECT_EQ(fromRawValue<HUDPosition>(QStringLiteral("顶部")), HUDPosition::top);
    EXPECT_FALSE(fromRawValue<HUDPosition>(QStringLiteral("top")));
    EXPECT_FALSE(fromRawValue<AppAppearance>(QStringLiteral("dark")));
    // Vector equality compares the order too, so reordering the cases fails here even if the same
    // four remain.
    EXPECT_EQ(allCases<LoadingStyle>(), (std::vector<LoadingStyle>{LoadingStyle::pixelScan, LoadingStyle::inkMist,
                                                                  LoadingStyle::roseCurve, LoadingStyle::lemniscate}));
}

TEST(TranscriptionModelCatalog, RowsAndRepositories)
{
    // A model added to or removed from the enum has to change this count as well.
    EXPECT_EQ(allCases<TranscriptionModel>().size(), 12u);
    // The second string is the last part of a repository ID, as the repoID check further down
    // shows; it must not be taken for a model's raw value.
    for (const QString &bad : {QStringLiteral("parakeet-tdt-0.6b"), QStringLiteral("Qwen3-ASR-0.6B-4bit"), QString()})
        EXPECT_FALSE(fromRawValue<TranscriptionModel>(bad));
    // One expected catalog row; download is the answer expected from supportsManagedDownload.
    struct Row {
        TranscriptionModel model;
        QString name, size, modelName;
        bool download;
    };
    // A sample from different families of model. Note that the Qwen model names contain "MLX"
    // while the repository ID checked below does not, so one cannot be derived from the other by
    // cutting off the owner. Apple's model has an empty model name.
    const std::vector<Row> rows{
        {TranscriptionModel::tiny, QStringLiteral("Whisper Tiny"), QStringLiteral("75 MB"), QStringLiteral("openai_whisper-tiny"), false},
        {TranscriptionModel::largeV3, QStringLiteral("Whisper Large V3"), QStringLiteral("3.0 GB"),
         QStringLiteral("openai_whisper-large-v3-v20240930_626MB"), false},
        {TranscriptionModel::qwen3ASR06B4Bit, QStringLiteral("Qwen3-ASR 0.6B (4-bit)"), QStringLiteral("680 MB"),
         QStringLiteral("Qwen3-ASR-0.6B-MLX-4bit"), true},
        {TranscriptionModel::qwen3ASR17B8Bit, QStringLiteral("Qwen3-ASR 1.7B (8-bit)"), QStringLiteral("3.2 GB"),
         QStringLiteral("Qwen3-ASR-1.7B-MLX-8bit"), true},
        {TranscriptionModel::doubaoSentenceRecognition, QStringLiteral("豆包一句话识别"), QStringLiteral("云端"),
         QStringLiteral("openai_whisper-doubao-sentence-recognition"), false},
        {TranscriptionModel::appleSpeech, QStringLiteral("Apple 语音分析器"), QStringLiteral("内置"), QString(), false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(displayName(r.model), r.name);
        EXPECT_EQ(sizeLabel(r.model), r.size);
        EXPECT_EQ(modelName(r.model), r.modelName);
        EXPECT_EQ(supportsManagedDownload(r.model), r.download);
    }
    // Models without a repository give an empty string rather than an optional. QString compares
    // null and empty as equal, so either form passes.
    EXPECT_EQ(repoID(TranscriptionModel::appleSpeech), QString());
    EXPECT_EQ(repoID(TranscriptionModel::doubaoSentenceRecognition), QString());
    EXPECT_EQ(repoID(TranscriptionModel::qwen3ASR06B4Bit), QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit"));
    // Only the number of candidates is fixed here, not their names or order.
    EXPECT_EQ(qwenRepoCandidates(TranscriptionModel::qwen3ASR17B4Bit).size(), 3);
    // The cache path is the fixed prefix "qwen3-speech/models/" followed by the whole repository
    // ID, owner included.
    EXPECT_EQ(qwenCacheRelativePath(TranscriptionModel::qwen3ASR06B4Bit, QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit")),
              QStringLiteral("qwen3-speech/models/mlx-community/Qwen3-ASR-0.6B-4bit"));
    // A Whisper model has no Qwen cache folder, so the result is an empty optional whatever
    // repository is passed.
    EXPECT_FALSE(qwenCacheRelativePath(TranscriptionModel::largeV3, QStringLiteral("x/y")));
    // Asked about a model that is not SenseVoice and without a preset, the function still answers
    // with a file name, the same one the quantized preset uses.
    EXPECT_EQ(senseVoiceModelFileName(TranscriptionModel::tiny), QStringLiteral("model_quant.onnx"));
    EXPECT_TRUE(requiredModels(TranscriptionModel::doubaoSentenceRecognition).empty());
    // The order is part of the expectation: diarization first, then the aligner.
    EXPECT_EQ(requiredModels(TranscriptionModel::qwen3ASR17B8Bit),
              (std::vector<FileTranscriptionSpecializedModel>{FileTranscriptionSpecializedModel::pyannoteDiarization,
                                                              FileTranscriptionSpecializedModel::qwen3ForcedAligner}));
    // Normalizing does not keep each variant as it is: the large 4-bit one comes back as the small
    // 4-bit one.
    EXPECT_EQ(releaseNormalized(Qwen3ASRVariant::large4Bit), Qwen3ASRVariant::small4Bit);
    // Only the opening words are checked, so the rest of the description can be reworded. They are
    // Chinese, which needs the current language to be Chinese.
    EXPECT_TRUE(description(TranscriptionModel::qwen3ASR06B4Bit).startsWith(QStringLiteral("基于 ")));
}

// One enum case stands for two downloads. The preset passed as second argument decides the name,
// size, folder and file name, so these four have to change together.
TEST(TranscriptionModelCatalog, SenseVoiceRowFollowsThePreset)
{
    const auto q = SenseVoicePreset::quantized;
    const auto fp = SenseVoicePreset::fp16;
    const auto sv = TranscriptionModel::senseVoiceSmall;
    EXPECT_EQ(displayName(sv, q), QStringLiteral("SenseVoice Small (quantized)"));
    EXPECT_EQ(sizeLabel(sv, q), QStringLiteral("230 MB"));
    EXPECT_EQ(localDirectoryName(sv, q), QStringLiteral("SenseVoiceSmall-onnx-quantized"));
    // The file name differs by preset, "model_quant.onnx" here against "model.onnx" for fp16, so
    // code that looks for the model on disk must know the preset.
    EXPECT_EQ(senseVoiceModelFileName(sv, q), QStringLiteral("model_quant.onnx"));
    EXPECT_EQ(displayName(sv, fp), QStringLiteral("SenseVoice Small (fp16)"));
    EXPECT_EQ(sizeLabel(sv, fp), QStringLiteral("450 MB"));
    EXPECT_EQ(localDirectoryName(sv, fp), QStringLiteral("SenseVoiceSmall-onnx-fp16"));
    EXPECT_EQ(senseVoiceModelFileName(sv, fp), QStringLiteral("model.onnx"));
    const auto fpSpec = SenseVoiceModelSpec::forPreset(fp);
    EXPECT_EQ(fpSpec.requiredFiles().size(), 6);
    // The last fp16 asset comes from the quantized preset's repository. An asset therefore carries
    // its own source, and a download must not assume one repository for the whole preset.
    EXPECT_EQ(fpSpec.assets.back().sourceRepo, SenseVoiceModelSpec::forPreset(q).huggingFaceRepo);
}

// Covers how a base URL typed in different forms is completed to the request URL, without doubling
// a path that is already there.
TEST(ProviderCatalog, ResolvedEndpointTable)
{
    struct Case {
        CustomProviderType type;
        QString base, expected;
    };
    const std::vector<Case> cases{
        {CustomProviderType::openai, QStringLiteral("https://h/v1"), QStringLiteral("https://h/v1/chat/completions")},
        {CustomProviderType::openai, QStringLiteral("https://h/v1/"), QStringLiteral("https://h/v1/chat/completions")},
        {CustomProviderType::deepseek, QStringLiteral("https://h/chat/completions"), QStringLiteral("https://h/chat/completions")},
        {CustomProviderType::tongyi, QStringLiteral("https://h//"), QStringLiteral("https://h//chat/completions")},
        {CustomProviderType::openaiCompatible, QString(), QStringLiteral("/chat/completions")},
        {CustomProviderType::anthropic, QStringLiteral("https://h"), QStringLiteral("https://h/v1/messages")},
        {CustomProviderType::anthropic, QStringLiteral("https://h/v1"), QStringLiteral("https://h/v1/messages")},
        {CustomProviderType::anthropic, QStringLiteral("https://h/v1/messages"), QStringLiteral("https://h/v1/messages")},
        {CustomProviderType::kimiAnthropic, defaultBaseURL(CustomProviderType::kimiAnthropic),
         defaultBaseURL(CustomProviderType::kimiAnthropic) + QStringLiteral("/v1/messages")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolvedEndpoint(c.type, c.base), c.expected) << c.base.toStdString();
    // This ending explains the last row above: the default base has no "/v1", so the full
    // "/v1/messages" is appended.
    EXPECT_TRUE(defaultBaseURL(CustomProviderType::kimiAnthropic).endsWith(QStringLiteral("/coding")));
    EXPECT_FALSE(modelsDocURL(CustomProviderType::openaiCompatible));
    // The two Kimi types share a documentation page but differ in how they authenticate, as the
    // next two checks show.
    EXPECT_EQ(modelsDocURL(CustomProviderType::kimi), modelsDocURL(CustomProviderType::kimiAnthropic));
    EXPECT_TRUE(usesAnthropicAuth(CustomProviderType::kimiAnthropic));
    EXPECT_FALSE(usesAnthropicAuth(CustomProviderType::kimi));
}

TEST(ProviderCatalog, ModelListsKeysAndLanguages)
{
    // A provider string without a list of its own falls back to the Claude models. The match is
    // case-sensitive, so "OpenAI" falls back too and just "openai" reaches its ten models.
    EXPECT_EQ(ProviderCatalog::availableModels(QStringLiteral("doubao")), ProviderCatalog::claudeModels());
    EXPECT_EQ(ProviderCatalog::availableModels(QStringLiteral("OpenAI")), ProviderCatalog::claudeModels());
    EXPECT_EQ(ProviderCatalog::availableModels(QStringLiteral("openai")).size(), 10);
    // value(0) returns a default element when the list is empty, so a missing list fails the
    // comparison instead of reading out of bounds.
    EXPECT_EQ(ProviderCatalog::availableModels(QStringLiteral("gemma-local")).value(0).id,
              QStringLiteral("mlx-community/gemma-4-e4b-it-4bit"));
    // Blanks and line breaks at both ends are cut, as left by pasting a key. If nothing remains,
    // the result is no key at all rather than an empty one.
    EXPECT_EQ(ProviderCatalog::validatedAPIKey(QStringLiteral("  sk-1\n")), QStringLiteral("sk-1"));
    EXPECT_FALSE(ProviderCatalog::validatedAPIKey(QStringLiteral("   ")));
    EXPECT_FALSE(ProviderCatalog::validatedAPIKey(QString()));

    EXPECT_EQ(displayName(CustomProviderType::zhipu), QStringLiteral("智谱 AI"));
    // Names are looked up when asked for, so the same call gives the English text right after the
    // switch, and "en-GB" is enough to select English.
    L10n::setLanguage(QStringLiteral("en-GB"));
    EXPECT_EQ(displayName(CustomProviderType::zhipu), QStringLiteral("Zhipu AI"));
    EXPECT_EQ(displayName(CustomProviderType::openaiCompatible), QStringLiteral("OpenAI-compatible"));
    // The name carries a translated remark, but the id sent as a model identifier must stay free
    // of it and independent of the language.
    EXPECT_EQ(ProviderCatalog::openaiModels().value(0).name, QStringLiteral("GPT-5.4 ⭐ Most capable"));
    EXPECT_EQ(ProviderCatalog::openaiModels().value(0).id, QStringLiteral("gpt-5.4"));
    // A longer Chinese tag also gives Chinese names.
    L10n::setLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(displayName(CustomProviderType::doubao), QStringLiteral("豆包"));
    // Leaves Chinese current for tests that run later in the same process.
    L10n::setLanguage(QStringLiteral("zh"));
}

// One bad entry makes the whole list fail to decode, so a caller gets either the full list or an
// empty optional, not a shortened list.
TEST(CustomAIProvider, ListDecodingIsAllOrNothing)
{
    const CustomAIProvider p{QUuid::createUuid(), QStringLiteral("n"), CustomProviderType::google, QString(),
                             QString(), QString(), true};
    // The same provider is encoded twice, so a repeated id does not make decoding fail.
    const auto back = CustomAIProvider::decodeList(CustomAIProvider::encodeList({p, p}));
    // An assertion, because the next line dereferences the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value(0), p);
    // The complete entry stands first in the array, which shows that entries already read do not
    // survive a later failure.
    QJsonObject missing = p.toJsonObject();
    missing.remove(QStringLiteral("isEnabled"));
    EXPECT_FALSE(CustomAIProvider::decodeList(QJsonDocument(QJsonArray{p.toJsonObject(), missing}).toJson()));
    // An unknown provider type is treated like a missing field: it is not replaced by a default
    // type.
    QJsonObject unknown = p.toJsonObject();
    unknown.insert(QStringLiteral("providerType"), QStringLiteral("mistral"));
    EXPECT_FALSE(CustomAIProvider::decodeList(QJsonDocument(QJsonArray{unknown}).toJson()));
    // The id is written as 36 characters in upper case without braces, whereas QUuid's own default
    // text has braces and lower-case digits.
    EXPECT_TRUE(p.toJsonObject().value(QStringLiteral("id")).toString().contains(QRegularExpression(QStringLiteral("^[0-9A-F-]{36}$"))));
}
