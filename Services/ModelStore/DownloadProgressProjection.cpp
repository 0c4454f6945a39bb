/*
 * Sorts English status lines and error texts into phases and user messages by looking for known
 * phrases in a lower-cased copy. The first matching test wins, so the order of the tests is part
 * of the rules: narrow phrases stand before the wider ones that contain them. A joined download
 * error is split into attempts, and causeOfAttempt judges each one alone until one yields a
 * message. Texts that match nothing fall to a default phase, a general message or the text itself.
 */
#include "Services/ModelStore/DownloadProgressProjection.h"

#include "Models/L10n.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Logging/AppLogger.h"

#include <QRegularExpression>
#include <QUrl>
#include <cmath>
#include <optional>

namespace brintovale {

namespace {

// The comparison is case-sensitive and the callers pass lower-cased text, so a key with a capital
// letter would never match.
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
    // An address without a scheme has no host in QUrl and gives an empty word, which
    // userFacingDownloadMessage has to guard against.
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
    // "downloading" contains "loading", so this test must stay before the loading one. The bar is
    // indeterminate until progress rises above 0: 0 gives true, 0.3 gives false, and NaN gives
    // false too.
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
        return L10n::translated(QStringLiteral("检查本地缓存..."));
    if (containsAny(s, {"switching endpoint", "switching to direct download"}))
        return L10n::translated(QStringLiteral("网络不稳定，正在重试..."));
    if (containsAny(s, {"trying direct download from ", "syncing hub metadata via "}))
        return L10n::translated(QStringLiteral("准备下载模型..."));
    if (s.contains(QStringLiteral("download stalled on ")))
        return L10n::translated(QStringLiteral("下载暂时停滞，正在重试..."));
    if (s.contains(QStringLiteral("downloading model.safetensors from ")))
        return L10n::translated(QStringLiteral("正在下载模型文件..."));
    // This comes after the weights file's own line and before the "loading ..." tests:
    // "downloading tokenizer.json from x" also contains "loading tokenizer" and would otherwise be
    // shown as loading.
    if (s.contains(QStringLiteral("downloading ")) && s.contains(QStringLiteral(" from ")))
        return L10n::translated(QStringLiteral("正在下载模型资源..."));
    if (containsAny(s, {"downloading weights", "downloading model"}))
        return L10n::translated(QStringLiteral("正在下载模型文件..."));
    if (s.contains(QStringLiteral("loading tokenizer")))
        return L10n::translated(QStringLiteral("加载分词器..."));
    if (s.contains(QStringLiteral("loading audio encoder weights")))
        return L10n::translated(QStringLiteral("加载音频编码器..."));
    if (s.contains(QStringLiteral("loading text decoder weights")))
        return L10n::translated(QStringLiteral("加载文本解码器..."));
    if (s.contains(QStringLiteral("ready")))
        return L10n::translated(QStringLiteral("模型已就绪"));
    // An unknown line is returned as it came, with its capitals, not as the lower-cased copy.
    return status;
}

ModelDownloadPhase DownloadProgressProjection::phase(const QString &errorDescription)
{
    const QString d = errorDescription.toLower();
    // Timeouts and failed connections count as stalled along with real stalls; every other error
    // is a plain failure.
    if (containsAny(d, {"stalled", "停滞", "timed out", "timeout", "无法连接"}))
        return ModelDownloadPhase::stalled;
    return ModelDownloadPhase::failed;
}

namespace {

// The message for one attempt's failure when its text names a cause; none otherwise.
std::optional<QString> causeOfAttempt(const QString &attempt, const QString &log)
{
    const QString d = attempt.toLower();
    if (d.contains(QStringLiteral("chn_jpn_yue_eng_ko_spectok.bpe.model")))
        return L10n::translated(QStringLiteral("SenseVoice fp16 模型安装不完整，缺少 chn_jpn_yue_eng_ko_spectok.bpe.model"));
    if (containsAny(d, {"stalled", "停滞"}))
        return L10n::translated(QStringLiteral("下载停滞，请重试"));
    if (containsAny(d, {"timed out", "timeout"}))
        return L10n::translated(QStringLiteral("下载超时，请重试"));
    static const QRegularExpression unresolved(QStringLiteral("could not resolve (?:host|proxy):?\\s*([^\\s|]+)"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Matched against the original text so that the host keeps its spelling: "Could not resolve
    // host: Example.org" captures "Example.org".
    if (const auto m = unresolved.match(attempt); m.hasMatch())
        return L10n::render(QStringLiteral("找不到下载源 {0}（域名解析失败），请检查网络连接后重试"), {m.captured(1)});
    if (containsAny(d, {"could not connect", "cannot connect", "无法连接"}))
        return L10n::translated(QStringLiteral("下载源连接失败，已停止本次下载"));
    // A retry fails the same way for these: the card says what failed and where the log is.
    static const QRegularExpression mismatch(QStringLiteral("([^\\s:|/]+): downloaded size mismatch"));
    // The name stops at a slash, so "models/a.bin: downloaded size mismatch" names only "a.bin".
    if (const auto m = mismatch.match(attempt); m.hasMatch())
        return L10n::render(QStringLiteral("下载的文件大小与下载源所列不符（{0}），请换一个下载源后重试。日志：{1}"),
                            {m.captured(1), log});
    if (containsAny(d, {"integrity", "sha256", "完整性", "不完整或不兼容"}))
        return L10n::render(QStringLiteral("下载的模型文件未通过完整性校验，请换一个下载源后重试。日志：{0}"), {log});
    // The transfer ended before the file was whole (curl's partial-file and closed-transfer errors).
    if (containsAny(d, {"transfer closed with", "partial file", "(18)"}))
        return L10n::render(QStringLiteral("下载的文件不完整（传输中途断开），请重试。日志：{0}"), {log});
    static const QRegularExpression refusal(QStringLiteral("(?:http|error:)\\s*([45]\\d\\d)\\b"));
    // Only codes 400 to 599 count: "error: 404" gives 404, while "http 302" and "http 4041" match
    // nothing.
    if (const auto m = refusal.match(d); m.hasMatch()) {
        // The host of this attempt, never one another attempt named.
        static const QRegularExpression host(QStringLiteral("https?://([^/\\s:|]+)"));
        const auto h = host.match(attempt);
        if (h.hasMatch())
            return L10n::render(QStringLiteral("下载源 {0} 拒绝了请求（HTTP {1}）。日志：{2}"), {h.captured(1), m.captured(1), log});
        return L10n::render(QStringLiteral("下载源拒绝了请求（HTTP {0}）。日志：{1}"), {m.captured(1), log});
    }
    return std::nullopt;
}

} // namespace

QString DownloadProgressProjection::userFacingDownloadMessage(const QString &errorDescription)
{
    // A download tries each source in turn and lists every attempt's failure, first the
    // first: the earliest attempt whose failure names a cause is the one the user hears of.
    const QString log = AppLogger::shared().logFilePath();
    // With "A | B", B is looked at only when A names no known cause, so a later timeout cannot
    // hide an earlier refusal.
    for (const QString &attempt : errorDescription.split(QStringLiteral(" | ")))
        if (auto message = causeOfAttempt(attempt, log))
            return *message;
    const QString d = errorDescription.toLower();
    const QString official = hostWord(TranscriptionPreferences::officialEndpoint);
    const QString mirror = hostWord(TranscriptionPreferences::mirrorEndpoint);
    // Text that mentions a source or an address is replaced by a general message with the log's
    // path. The empty checks are needed because every string contains the empty string, which
    // would make all errors match.
    if ((!official.isEmpty() && d.contains(official)) || (!mirror.isEmpty() && d.contains(mirror))
        || containsAny(d, {"http://", "https://"}))
        return L10n::render(QStringLiteral("下载失败，请重试。日志：{0}"), {log});
    // What remains names no source and no address, and is shown unchanged.
    return errorDescription;
}

QString DownloadProgressProjection::userFacingMigrationMessage(const QString &errorDescription)
{
    const QString d = errorDescription.toLower();
    // A text that names both a conflict and a permission problem is reported as the conflict.
    if (containsAny(d, {"file exists", "already exists"}))
        return L10n::translated(QStringLiteral("迁移失败，目标目录已存在冲突文件"));
    if (containsAny(d, {"permission", "not permitted"}))
        return L10n::translated(QStringLiteral("迁移失败，缺少文件访问权限"));
    return L10n::translated(QStringLiteral("迁移失败，请重试"));
}

} // namespace brintovale
