/*
 * Starts from the struct's defaults and replaces each one only where GSettings has the schema and
 * key, and a time is in range.
 */
#include "Platform/Portal/DesktopKeyRepeat.h"

#include <gio/gio.h>

namespace brintovale {

DesktopKeyRepeat DesktopKeyRepeat::fromDesktopSettings()
{
    DesktopKeyRepeat repeat;
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    // Looked up first because g_settings_new() aborts the process when a schema is not installed.
    GSettingsSchema *schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.peripherals.keyboard", TRUE) : nullptr;
    if (!schema)
        return repeat;
    GSettings *settings = g_settings_new_full(schema, nullptr, nullptr);
    if (g_settings_schema_has_key(schema, "repeat"))
        repeat.repeats = g_settings_get_boolean(settings, "repeat");
    // Both are unsigned in the schema; a value past what any keyboard uses is not taken.
    auto ms = [&](const char *key, int fallback) {
        if (!g_settings_schema_has_key(schema, key))
            return fallback;
        const guint value = g_settings_get_uint(settings, key);
        // 0 and 60001 give the fallback, 60000 is taken; the bound also keeps the cast to int from
        // overflowing.
        return value > 0 && value <= 60000 ? int(value) : fallback;
    };
    repeat.delayMs = ms("delay", repeat.delayMs);
    repeat.intervalMs = ms("repeat-interval", repeat.intervalMs);
    // Both references are ours to release; the default source is only borrowed.
    g_object_unref(settings);
    g_settings_schema_unref(schema);
    return repeat;
}

} // namespace brintovale
