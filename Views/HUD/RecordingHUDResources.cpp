#include "Views/HUD/RecordingHUDResources.h"

#include "Views/HUD/RecordingLevelBars.h"
#include "Views/HUD/RecordingPixelScan.h"

#include <QQmlEngine>

#include <QtGlobal>
#include <gio/gio.h>

static void initHudResources()
{
    Q_INIT_RESOURCE(hud);
    Q_INIT_RESOURCE(qmlcache_hud);
}

namespace brintovale::RecordingHUDResources {

void registerTypes()
{
    static const bool once = [] {
        initHudResources();
        qmlRegisterType<RecordingLevelBars>("Brintovale.HUD.Native", 1, 0, "LevelBars");
        qmlRegisterType<RecordingPixelScan>("Brintovale.HUD.Native", 1, 0, "PixelScan");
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
