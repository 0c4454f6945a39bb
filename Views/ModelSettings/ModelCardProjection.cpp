#include "Views/ModelSettings/ModelCardProjection.h"

#include "Models/L10n.h"
#include "Models/Qwen3ASRLanguageMode.h"
#include "Models/SenseVoiceLanguageMode.h"
#include "Models/SenseVoicePreset.h"
#include "Models/TranscriptionPreferences.h"

#include <QVariantMap>

namespace brintovale {

namespace {

using M = TranscriptionModel;
QString tr_(const QString &key) { return L10n::translated(key); }

QString variantLabel(Qwen3ASRVariant v)
{
    return v == Qwen3ASRVariant::large4Bit ? QStringLiteral("1.7B · 4-bit") : QStringLiteral("0.6B · 4-bit");
}

QVariantMap option(const QString &text, const QString &value)
{
    return {{QStringLiteral("text"), text}, {QStringLiteral("value"), value}};
}

QVariantMap picker(const QString &label, int width, const QString &key, const QVariantList &options, const QString &value)
{
    return {{QStringLiteral("label"), label},
            {QStringLiteral("width"), width},
            {QStringLiteral("key"), key},
            {QStringLiteral("options"), options},
            {QStringLiteral("value"), value}};
}

} // namespace

TranscriptionModel ModelCardProjection::shownModel(TranscriptionModel cardModel, Qwen3ASRVariant variant)
{
    if (cardModel == M::qwen3ASR06B4Bit && variant == Qwen3ASRVariant::large4Bit)
        return M::qwen3ASR17B4Bit;
    return cardModel;
}

TranscriptionModel ModelCardProjection::selectedCardModel(TranscriptionModel selected)
{
    return isQwen3ASR(selected) ? M::qwen3ASR06B4Bit : selected;
}

ModelCardDisplay ModelCardProjection::card(const ModelCardInputs &in)
{
    using A = ModelAvailability::Kind;
    ModelCardDisplay d;
    d.shownModel = shownModel(in.model, in.variant);
    d.title = in.model == M::qwen3ASR06B4Bit ? QStringLiteral("Qwen3-ASR") : displayName(in.model);
    if (in.model == M::qwen3ASR06B4Bit)
        d.variantBadge = variantLabel(in.variant);
    d.recommendationBadge = in.model == M::largeV3Turbo;
    d.description = description(d.shownModel);

    const ModelAvailability &av = in.availability;
    switch (av.kind) {
    case A::downloading: {
        d.accessory = ModelCardDisplay::Accessory::progress;
        d.progressMessage = av.state ? av.state->message : tr_(QStringLiteral("下载中..."));
        d.indeterminate = isQwen3ASR(d.shownModel) && (!av.state || av.state->prefersIndeterminateProgress);
        d.progress = av.progress.value_or(0);
        d.percentText = QString::number(int(d.progress * 100)) + QLatin1Char('%');
        break;
    }
    case A::failed:
    case A::idle:
    case A::checking:
        d.accessory = ModelCardDisplay::Accessory::download;
        break;
    case A::ready:
        d.accessory = in.isSelected ? ModelCardDisplay::Accessory::checkmark
                      : supportsManagedDownload(d.shownModel) ? ModelCardDisplay::Accessory::deleteButton
                                                              : ModelCardDisplay::Accessory::none;
        break;
    }
    d.downloadLabel = tr_(in.hasLegacyModel ? QStringLiteral("迁移") : QStringLiteral("下载"));
    d.downloadIcon = in.hasLegacyModel ? QStringLiteral("arrow.down.doc") : QStringLiteral("icloud.and.arrow.down");

    const QString warn = QStringLiteral("⚠️ ");
    if (av.kind == A::failed) {
        d.statusText = warn + av.reason;
        d.statusColor = QStringLiteral("red");
    } else if (in.firstBlockingIssue) {
        d.statusText = warn + in.firstBlockingIssue->message;
        d.statusColor = in.firstBlockingIssue->kind == ModelDependencyIssueKind::appPackaging ? QStringLiteral("red")
                                                                                                : QStringLiteral("orange");
    } else if (in.postInstallMessage) {
        d.statusText = warn + in.postInstallMessage->message;
        d.statusColor = in.postInstallMessage->isError ? QStringLiteral("red") : QStringLiteral("orange");
    } else if (in.hasLegacyModel && av.kind != A::downloading) {
        d.statusText = tr_(QStringLiteral("⚠️ 检测到旧目录中的已下载模型，可直接迁移，无需重新下载"));
        d.statusColor = QStringLiteral("blue");
    } else if (in.model == M::doubaoSentenceRecognition && !in.cloudConfigurationComplete) {
        d.statusText = tr_(QStringLiteral("⚠️ 需要在下方填写 App ID、Cluster 和 Access Token 后才能测试或使用"));
        d.statusColor = QStringLiteral("orange");
    } else if (av.kind == A::idle || av.kind == A::checking) {
        d.statusText = L10n::render(QStringLiteral("⚠️ 需要下载此模型 ({0}) 后才能使用"), {sizeLabel(d.shownModel)});
        d.statusColor = QStringLiteral("orange");
    }
    return d;
}

QVariantMap ModelCardProjection::optionSection(TranscriptionModel cardModel, const TranscriptionPreferences &prefs)
{
    QVariantList pickers;
    QStringList help;
    switch (cardModel) {
    case M::appleSpeech:
        pickers.append(picker(tr_(QStringLiteral("语言：")), 150, QStringLiteral("appleSpeechLanguage"),
                              {option(tr_(QStringLiteral("中文 (中国大陆)")), QStringLiteral("zh-CN")),
                               option(tr_(QStringLiteral("中文 (粤语)")), QStringLiteral("yue-CN")),
                               option(tr_(QStringLiteral("中文 (台湾)")), QStringLiteral("zh-TW")),
                               option(QStringLiteral("English (US)"), QStringLiteral("en-US")),
                               option(QStringLiteral("English (UK)"), QStringLiteral("en-GB")),
                               option(tr_(QStringLiteral("日本語")), QStringLiteral("ja-JP")),
                               option(QStringLiteral("한국어"), QStringLiteral("ko-KR"))},
                              prefs.appleSpeechLanguage()));
        break;
    case M::tiny:
    case M::base:
    case M::small:
    case M::largeV3Turbo:
    case M::largeV3:
        pickers.append(picker(tr_(QStringLiteral("我说的语言：")), 120, QStringLiteral("whisperLanguage"),
                              {option(tr_(QStringLiteral("自动检测")), QStringLiteral("auto")),
                               option(tr_(QStringLiteral("中文")), QStringLiteral("zh")),
                               option(QStringLiteral("English"), QStringLiteral("en")),
                               option(tr_(QStringLiteral("日本語")), QStringLiteral("ja")),
                               option(QStringLiteral("한국어"), QStringLiteral("ko"))},
                              prefs.whisperLanguage()));
        break;
    case M::senseVoiceSmall: {
        QVariantList presets, languages;
        for (SenseVoicePreset p : {SenseVoicePreset::quantized, SenseVoicePreset::fp16})
            presets.append(option(displayName(p), rawValue(p)));
        for (SenseVoiceLanguageMode m : allCases<SenseVoiceLanguageMode>())
            languages.append(option(displayName(m), rawValue(m)));
        pickers.append(picker(tr_(QStringLiteral("模型预设：")), 220, QStringLiteral("senseVoicePreset"), presets,
                              rawValue(prefs.senseVoicePreset())));
        pickers.append(picker(tr_(QStringLiteral("识别语言：")), 140, QStringLiteral("senseVoiceLanguageMode"), languages,
                              rawValue(prefs.senseVoiceLanguageMode())));
        help.append(tr_(prefs.senseVoicePreset() == SenseVoicePreset::fp16
                            ? QStringLiteral("fp16 是当前导入文件识别默认方案，优先覆盖质量与评测口径。")
                            : QStringLiteral("quantized 更轻量，下载更快，适合磁盘或带宽受限时使用。")));
        help.append(tr_(QStringLiteral("导入文件评测会基于这里的 SenseVoice 语言档位运行 zh / en / auto 对照。")));
        break;
    }
    case M::qwen3ASR06B4Bit: {
        QVariantList languages;
        for (Qwen3ASRLanguageMode m : allCases<Qwen3ASRLanguageMode>())
            languages.append(option(displayName(m), rawValue(m)));
        pickers.append(picker(tr_(QStringLiteral("模型档位：")), 180, QStringLiteral("qwen3ASRVariant"),
                              {option(variantLabel(Qwen3ASRVariant::small4Bit), rawValue(Qwen3ASRVariant::small4Bit))},
                              rawValue(prefs.qwen3ASRVariant())));
        pickers.append(picker(tr_(QStringLiteral("识别语言：")), 140, QStringLiteral("qwen3ASRLanguageMode"), languages,
                              rawValue(prefs.qwen3ASRLanguageMode())));
        help.append(detail(prefs.qwen3ASRVariant()));
        help.append(prefs.qwen3ASRLanguageMode() == Qwen3ASRLanguageMode::auto_
                        ? tr_(QStringLiteral("默认自动识别语言；如经常处理中英混合或固定语种录音，可在这里锁定语言标签以减少误判。"))
                        : L10n::render(QStringLiteral("当前会向 Qwen3-ASR 注入 {0} 语言标签，优先按该语种解码。"),
                                       {displayName(prefs.qwen3ASRLanguageMode())}));
        break;
    }
    default: break;
    }
    return {{QStringLiteral("pickers"), pickers}, {QStringLiteral("help"), help}};
}

QString ModelCardProjection::importNote(TranscriptionModel shown, Qwen3ASRVariant variant)
{
    if (isQwen3ASR(shown))
        return L10n::render(QStringLiteral("支持导入文件转录；导入评测走单模型 single-run。当前档位：{0}。"), {variantLabel(variant)});
    if (shown == M::senseVoiceSmall)
        return {};
    return L10n::translated(QStringLiteral("文件导入转录当前正式发布仅支持 Qwen3-ASR。"));
}

std::pair<int, int> ModelCardProjection::scores(TranscriptionModel shown)
{
    switch (shown) {
    case M::appleSpeech: return {5, 5};
    case M::tiny: return {2, 5};
    case M::base: return {3, 4};
    case M::small: return {4, 3};
    case M::largeV3Turbo: return {5, 4};
    case M::largeV3: return {5, 2};
    case M::senseVoiceSmall: return {4, 5};
    case M::qwen3ASR06B4Bit: return {4, 5};
    case M::qwen3ASR06B8Bit: return {4, 4};
    case M::qwen3ASR17B4Bit: return {5, 4};
    case M::qwen3ASR17B8Bit: return {5, 3};
    case M::doubaoSentenceRecognition: return {4, 5};
    }
    return {0, 0};
}

} // namespace brintovale
