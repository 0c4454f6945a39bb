#include "Services/ModelStore/DownloadProgressProjection.h"

#include "Models/TranscriptionPreferences.h"

#include <QUrl>
#include <cmath>

namespace brintovale {

namespace {

bool containsAny(const QString &s, std::initializer_list<const char *> keys)
{
    for (const char *k : keys)
        if (s.contains(QString::fromUtf8(k)))
            return true;
    return false;
}

// The first label of a built-in endpoint's host ("huggingface" of huggingface.co).
QString hostWord(const QString &endpoint)
{
    return QUrl(endpoint).host().section(QLatin1Char('.'), 0, 0).toLower();
}

} // namespace

DownloadProgressProjection::Classification DownloadProgressProjection::classify(const QString &status, double progress)
{
    const QString s = status.toLower();
    if (s.contains(QStringLiteral("stall")))
        return {ModelDownloadPhase::stalled, true};
    if (containsAny(s, {"switching", "trying direct download", "retry"}))
        return {ModelDownloadPhase::retrying, true};
    if (containsAny(s, {"downloading", "cache"}))
        return {ModelDownloadPhase::downloading, !std::isnan(progress) && progress <= 0};
    if (s.contains(QStringLiteral("loading")))
        return {ModelDownloadPhase::loading, false};
    if (s.contains(QStringLiteral("ready")))
        return {ModelDownloadPhase::verifying, false};
    return {ModelDownloadPhase::preparing, true};
}

QString DownloadProgressProjection::localizedMessage(const QString &status)
{
    const QString s = status.toLower();
    if (s == QStringLiteral("checking local cache..."))
        return QStringLiteral("检查本地缓存...");
    if (containsAny(s, {"switching endpoint", "switching to direct download"}))
        return QStringLiteral("网络不稳定，正在重试...");
    if (containsAny(s, {"trying direct download from ", "syncing hub metadata via "}))
        return QStringLiteral("准备下载模型...");
    if (s.contains(QStringLiteral("download stalled on ")))
        return QStringLiteral("下载暂时停滞，正在重试...");
    if (s.contains(QStringLiteral("downloading model.safetensors from ")))
        return QStringLiteral("正在下载模型文件...");
    if (s.contains(QStringLiteral("downloading ")) && s.contains(QStringLiteral(" from ")))
        return QStringLiteral("正在下载模型资源...");
    if (containsAny(s, {"downloading weights", "downloading model"}))
        return QStringLiteral("正在下载模型文件...");
    if (s.contains(QStringLiteral("loading tokenizer")))
        return QStringLiteral("加载分词器...");
    if (s.contains(QStringLiteral("loading audio encoder weights")))
        return QStringLiteral("加载音频编码器...");
    if (s.contains(QStringLiteral("loading text decoder weights")))
        return QStringLiteral("加载文本解码器...");
    if (s.contains(QStringLiteral("ready")))
        return QStringLiteral("模型已就绪");
    return status;
}

ModelDownloadPhase DownloadProgressProjection::phase(const QString &errorDescription)
{
    const QString d = errorDescription.toLower();
    if (containsAny(d, {"stalled", "停滞", "timed out", "timeout", "无法连接"}))
        return ModelDownloadPhase::stalled;
    return ModelDownloadPhase::failed;
}

QString DownloadProgressProjection::userFacingDownloadMessage(const QString &errorDescription)
{
    const QString d = errorDescription.toLower();
    if (d.contains(QStringLiteral("chn_jpn_yue_eng_ko_spectok.bpe.model")))
        return QStringLiteral("SenseVoice fp16 模型安装不完整，缺少 chn_jpn_yue_eng_ko_spectok.bpe.model");
    if (containsAny(d, {"stalled", "停滞"}))
        return QStringLiteral("下载停滞，请重试");
    if (containsAny(d, {"timed out", "timeout"}))
        return QStringLiteral("下载超时，请重试");
    if (containsAny(d, {"could not connect", "cannot connect", "无法连接"}))
        return QStringLiteral("下载源连接失败，已停止本次下载");
    const QString official = hostWord(TranscriptionPreferences::officialEndpoint);
    const QString mirror = hostWord(TranscriptionPreferences::mirrorEndpoint);
    if ((!official.isEmpty() && d.contains(official)) || (!mirror.isEmpty() && d.contains(mirror))
        || containsAny(d, {"http://", "https://"}))
        return QStringLiteral("下载失败，请重试");
    return errorDescription;
}

QString DownloadProgressProjection::userFacingMigrationMessage(const QString &errorDescription)
{
    const QString d = errorDescription.toLower();
    if (containsAny(d, {"file exists", "already exists"}))
        return QStringLiteral("迁移失败，目标目录已存在冲突文件");
    if (containsAny(d, {"permission", "not permitted"}))
        return QStringLiteral("迁移失败，缺少文件访问权限");
    return QStringLiteral("迁移失败，请重试");
}

} // namespace brintovale
