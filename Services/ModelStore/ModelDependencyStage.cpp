/*
 * Keeps the post-install messages by model key and works out the message for a freshly installed
 * SenseVoice model. postInstallMessage checks the runtime, then the model files, and turns a
 * thrown error into a message flagged true. It does not store its result: a caller has to pass it
 * to setMessage. The message table is guarded by m_mutex, while the checks run without that lock.
 */
#include "Services/ModelStore/ModelDependencyStage.h"
#include "Models/L10n.h"
#include "Services/ModelStore/ManagedModelFilesystem.h"

#include "Errors/TranscriptionError.h"
#include "Models/SenseVoiceModelSpec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace brintovale {

namespace {
QString presetName(SenseVoicePreset preset)
{
    return preset == SenseVoicePreset::quantized ? QStringLiteral("quantized") : QStringLiteral("fp16");
}
} // namespace

ModelDependencyStage::ModelDependencyStage(SenseVoiceChecks checks) : m_checks(std::move(checks))
{
    // Filled in once here so that postInstallMessage can call it without a null test. A
    // replacement must report a missing runtime by throwing, because the returned path is not
    // looked at there.
    if (!m_checks.resolveRuntime)
        m_checks.resolveRuntime = [] {
            const QString path = defaultRuntimeLocation();
            if (!QFileInfo(path).isExecutable())
                throw TranscriptionError::engineInitFailed(QStringLiteral("SenseVoice Rust 运行时未随应用正确打包"));
            return path;
        };
}

QHash<QString, ModelPostInstallMessage> ModelDependencyStage::messages() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so later changes to the table do not show in it.
    return m_messages;
}

void ModelDependencyStage::setMessage(const QString &model, const ModelPostInstallMessage &message)
{
    std::lock_guard lock(m_mutex);
    // A second message for the same key replaces the first.
    m_messages.insert(model, message);
}

void ModelDependencyStage::removeMessage(const QString &model)
{
    std::lock_guard lock(m_mutex);
    m_messages.remove(model);
}

void ModelDependencyStage::clearMessages()
{
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

QString ModelDependencyStage::defaultRuntimeLocation()
{
    // Relative to the executable's folder: a program in /usr/bin gives
    // /usr/bin/../libexec/brintovale/sensevoice-rs.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../libexec/brintovale/sensevoice-rs"));
}

SenseVoicePreset ModelDependencyStage::preset() const
{
    // The preset callback is optional, and without one fp16 applies.
    return m_checks.preset ? m_checks.preset() : SenseVoicePreset::fp16;
}

void ModelDependencyStage::validateSenseVoiceModelAssets(TranscriptionModel model, const QString &folder) const
{
    if (model != TranscriptionModel::senseVoiceSmall)
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("缺少 SenseVoice 预设配置"));
    // Read once, so the asset list and the preset named in the error agree even if the setting
    // changes meanwhile.
    const SenseVoicePreset p = preset();
    // Stops at the first asset that fails, so the error names one file even when several are
    // missing.
    for (const SenseVoiceModelAsset &asset : SenseVoiceModelSpec::forPreset(p).assets)
        if (!ManagedModelFilesystem::isNonEmptyFile(QDir(folder).filePath(asset.relativePath)))
            throw TranscriptionError::modelDownloadFailed(L10n::render(
                QStringLiteral("{0} 模型安装不完整，缺少 {1}"), {QStringLiteral("SenseVoice ") + presetName(p), asset.relativePath}));
}

std::optional<ModelPostInstallMessage> ModelDependencyStage::postInstallMessage(TranscriptionModel model,
                                                                                const QString &folder) const
{
    if (model != TranscriptionModel::senseVoiceSmall)
        return std::nullopt;
    try {
        // The runtime comes before the files, so when both are at fault the message is about the
        // runtime.
        m_checks.resolveRuntime();
        validateSenseVoiceModelAssets(model, folder);
        return ModelPostInstallMessage{L10n::translated(QStringLiteral("模型文件已下载，可直接使用。")), false};
    } catch (const TranscriptionError &e) {
        return ModelPostInstallMessage{userFacingSenseVoiceRuntimeMessage(model, e.localizedDescription(), preset()), true};
    } catch (const std::exception &e) {
        return ModelPostInstallMessage{QString::fromUtf8(e.what()), true};
    }
}

QString ModelDependencyStage::userFacingSenseVoiceRuntimeMessage(TranscriptionModel model, const QString &errorDescription,
                                                                 SenseVoicePreset preset)
{
    QString text = errorDescription;
    // Strips the error-category prefixes wherever they occur, so they do not appear in the texts
    // that embed or return the rest.
    text.remove(QStringLiteral("转写引擎初始化失败: "));
    text.remove(QStringLiteral("模型下载失败: "));
    // The search is done on a lower-case copy, so the needles below must be lower case as well;
    // text keeps its own case for display.
    const QString lowered = text.toLower();
    const QString name = model == TranscriptionModel::senseVoiceSmall ? presetName(preset) : QString();
    const QString prefix = QStringLiteral("SenseVoice ") + name;
    // The first match wins, so the specific file names stand ahead of the broad "onnx" and "infer"
    // tests, which could also match a longer error that names a file.
    if (lowered.contains(QStringLiteral("chn_jpn_yue_eng_ko_spectok.bpe.model")))
        return L10n::render(QStringLiteral("{0} 模型安装不完整，缺少 chn_jpn_yue_eng_ko_spectok.bpe.model。"), {prefix});
    if (lowered.contains(QStringLiteral("sensevoice rust 运行时未随应用正确打包")))
        return L10n::translated(QStringLiteral("SenseVoice Rust 运行时未随应用正确打包。"));
    if (lowered.contains(QStringLiteral("tokens 文件不存在")))
        return L10n::render(QStringLiteral("{0} 模型安装不完整，缺少 tokens.json。"), {prefix});
    if (lowered.contains(QStringLiteral("模型文件不存在")))
        return L10n::render(QStringLiteral("{0} 模型安装不完整，缺少主模型文件。"), {prefix});
    // For example, with fp16 the text "ONNX load failed" matches "onnx" and becomes "SenseVoice
    // fp16 预热失败：ONNX load failed".
    if (lowered.contains(QStringLiteral("预热校验失败")) || lowered.contains(QStringLiteral("onnx"))
        || lowered.contains(QStringLiteral("infer")))
        return L10n::render(QStringLiteral("{0} 预热失败：{1}"), {prefix, text});
    // Text that matches no marker is returned as it is, minus the prefixes.
    return text;
}

} // namespace brintovale
