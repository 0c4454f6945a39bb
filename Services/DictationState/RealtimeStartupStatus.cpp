/*
 * Maps each start-up status to its raw value and label, and a raw value back to its status, by
 * scanning one shared table.
 */
#include "Services/DictationState/RealtimeStartupStatus.h"

namespace brintovale {

namespace {
struct Row {
    RealtimeStartupStatus status;
    const char *raw;
    const char *label;
};
// Every status needs a row here: without one, its raw value and label come back empty and its raw
// text can't be parsed.
const Row kRows[] = {
    {RealtimeStartupStatus::disabled, "disabled", "未启用"},
    {RealtimeStartupStatus::prewarming, "prewarming", "预热中"},
    {RealtimeStartupStatus::ready, "ready", "已就绪"},
    {RealtimeStartupStatus::modelMissing, "modelMissing", "模型缺失"},
    {RealtimeStartupStatus::prewarmNotReady, "prewarmNotReady", "预热未完成"},
    {RealtimeStartupStatus::preloadFailed, "preloadFailed", "预加载失败"},
    {RealtimeStartupStatus::startedButNoInput, "startedButNoInput", "已启动但无输入"},
    {RealtimeStartupStatus::activeButNoTranscript, "activeButNoTranscript", "已启动但无文本"},
    {RealtimeStartupStatus::active, "active", "已进入实时"},
};
} // namespace

QString rawValue(RealtimeStartupStatus status)
{
    for (const auto &r : kRows)
        if (r.status == status) return QString::fromLatin1(r.raw);
    return {};
}

std::optional<RealtimeStartupStatus> realtimeStartupStatusFromRawValue(const QString &raw)
{
    // The match is exact and case-sensitive: "ready" gives ready, while "Ready" gives no value.
    for (const auto &r : kRows)
        if (raw == QLatin1String(r.raw)) return r.status;
    return std::nullopt;
}

QString label(RealtimeStartupStatus status)
{
    // Labels need UTF-8 decoding because they hold Chinese text; the raw values are plain ASCII.
    for (const auto &r : kRows)
        if (r.status == status) return QString::fromUtf8(r.label);
    return {};
}

} // namespace brintovale
