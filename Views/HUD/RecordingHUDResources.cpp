#include "Views/HUD/RecordingHUDResources.h"

#include "Models/L10n.h"
#include "Views/HUD/RecordingLevelBars.h"

#include <QQmlEngine>

#include <QtGlobal>
#include <gio/gio.h>

static void initHudResources() { Q_INIT_RESOURCE(hud); }

namespace brintovale::RecordingHUDResources {

void registerTypes()
{
    static const bool once = [] {
        initHudResources();
        qmlRegisterType<RecordingLevelBars>("Brintovale.HUD.Native", 1, 0, "LevelBars");
        L10n::addEnglish({
            {QStringLiteral("准备录音，尚未开始…"), QStringLiteral("Preparing to record…")},
            {QStringLiteral("已取消"), QStringLiteral("Cancelled")},
            {QStringLiteral("未识别到内容"), QStringLiteral("Nothing recognised")},
            {QStringLiteral("重试"), QStringLiteral("Retry")},
            {QStringLiteral("AI 助手"), QStringLiteral("AI Assistant")},
            {QStringLiteral("{0} · {1}字"), QStringLiteral("{0} · {1} chars")},
            {QStringLiteral("剩余 {0} 秒"), QStringLiteral("{0} s left")},
            {QStringLiteral("已粘贴"), QStringLiteral("Pasted")},
            {QStringLiteral("已完成"), QStringLiteral("Done")},
            {QStringLiteral("取消录音"), QStringLiteral("Cancel recording")},
            {QStringLiteral("结束录音"), QStringLiteral("Finish recording")},
            {QStringLiteral("取消处理"), QStringLiteral("Cancel processing")},
            {QStringLiteral("关闭"), QStringLiteral("Close")},
            {QStringLiteral("取消"), QStringLiteral("Cancel")},
            {QStringLiteral("翻译为："), QStringLiteral("Translate to:")},
            {QStringLiteral("翻译"), QStringLiteral("Translate")},
            {QStringLiteral("助手"), QStringLiteral("Assistant")},
            {QStringLiteral("尚未录音"), QStringLiteral("Not recording")},
            {QStringLiteral("无内容"), QStringLiteral("Empty")},
            {QStringLiteral("{0}蓝牙已断开"), QStringLiteral("{0} Bluetooth disconnected")},
            {QStringLiteral("{0} USB 已断开"), QStringLiteral("{0} USB disconnected")},
            {QStringLiteral("{0}已断开"), QStringLiteral("{0} disconnected")},
        });
        return true;
    }();
    Q_UNUSED(once);
}

bool systemReducesMotion()
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (!source)
        return false;
    GSettingsSchema *schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema)
        return false;
    bool reduce = false;
    if (g_settings_schema_has_key(schema, "enable-animations")) {
        GSettings *settings = g_settings_new_full(schema, nullptr, nullptr);
        reduce = !g_settings_get_boolean(settings, "enable-animations");
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return reduce;
}

} // namespace brintovale::RecordingHUDResources
