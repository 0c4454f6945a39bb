#include "Models/SenseVoiceModelSpec.h"

namespace brintovale {

const QString SenseVoiceModelSpec::quantizedRepo = QStringLiteral("brintovale-onnx/SenseVoiceSmall-onnx");
const QString SenseVoiceModelSpec::fp16Repo = QStringLiteral("brintovale-fp16/SenseVoiceSmall-onnx-fp16");

QStringList SenseVoiceModelSpec::requiredFiles() const
{
    QStringList out;
    for (const auto &a : assets)
        out << a.relativePath;
    return out;
}

SenseVoiceModelSpec SenseVoiceModelSpec::forPreset(SenseVoicePreset preset)
{
    const QString bpe = QStringLiteral("chn_jpn_yue_eng_ko_spectok.bpe.model");
    if (preset == SenseVoicePreset::quantized) {
        return {preset,
                QStringLiteral("SenseVoice Small"),
                QStringLiteral("量化版，多语种、体积更小，适合空间受限或快速试用。"),
                QStringLiteral("230 MB"),
                quantizedRepo,
                {{QStringLiteral("model_quant.onnx"), {}},
                 {QStringLiteral("tokens.json"), {}},
                 {QStringLiteral("config.yaml"), {}},
                 {QStringLiteral("configuration.json"), {}},
                 {bpe, {}},
                 {QStringLiteral("am.mvn"), {}}},
                QStringLiteral("model_quant.onnx"),
                QStringLiteral("SenseVoiceSmall-onnx-quantized")};
    }
    return {preset,
            QStringLiteral("SenseVoice Small"),
            QStringLiteral("导入文件识别默认使用的精度优先版本，适合中文、英文与自动三档导入转写。"),
            QStringLiteral("450 MB"),
            fp16Repo,
            {{QStringLiteral("model.onnx"), {}},
             {QStringLiteral("model.onnx.data"), {}},
             {QStringLiteral("tokens.json"), {}},
             {QStringLiteral("config.yaml"), {}},
             {QStringLiteral("am.mvn"), {}},
             {bpe, quantizedRepo}},
            QStringLiteral("model.onnx"),
            QStringLiteral("SenseVoiceSmall-onnx-fp16")};
}

} // namespace brintovale
