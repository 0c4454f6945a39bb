#include "Views/Common/PreferencesStyle.h"

namespace brintovale {

namespace {
struct Entry {
    const char *name;
    PreferencesStyle::Role role;
    QRgb light;
    QRgb dark;
};
constexpr Entry entries[] = {
    {"lilac", PreferencesStyle::Role::lilac, 0xEADCFF, 0xEADCFF},
    {"onLilac", PreferencesStyle::Role::onLilac, 0x65616B, 0x65616B},
    {"canvas", PreferencesStyle::Role::canvas, 0xF7F7F3, 0x222226},
    {"surface", PreferencesStyle::Role::surface, 0xFFFFFF, 0x343438},
    {"sidebar", PreferencesStyle::Role::sidebar, 0xF0F0EB, 0x1B1B1F},
    {"destructive", PreferencesStyle::Role::destructive, 0xA03225, 0xD98C82},
    {"success", PreferencesStyle::Role::success, 0x357B54, 0x85B598},
    {"icon", PreferencesStyle::Role::icon, 0x48474B, 0xC9C7CD},
    {"ink", PreferencesStyle::Role::ink, 0x1B1B1F, 0xFFFDF7},
    {"muted", PreferencesStyle::Role::muted, 0x65616B, 0xB4AFBC},
    {"line", PreferencesStyle::Role::line, 0xDDD8D2, 0x3B3940},
};
} // namespace

QColor PreferencesStyle::color(Role role, bool dark)
{
    for (const Entry &e : entries)
        if (e.role == role)
            return QColor::fromRgb(dark ? e.dark : e.light);
    return {};
}

QVariantMap PreferencesStyle::palette(bool dark)
{
    QVariantMap map;
    for (const Entry &e : entries)
        map.insert(QString::fromLatin1(e.name), QColor::fromRgb(dark ? e.dark : e.light));
    return map;
}

} // namespace brintovale
