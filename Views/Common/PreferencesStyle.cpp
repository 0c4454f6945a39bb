/*
 * Keeps the settings colours in one constant table and serves them three ways: a single colour by
 * role, a map of all of them by name, and a full Qt palette. The first two read the table
 * directly, and the Qt palette looks its roles up through the first, so an edited table value
 * reaches all three. Nothing is cached, so a switch of appearance means calling again with the
 * other flag.
 */
#include "Views/Common/PreferencesStyle.h"

namespace brintovale {

namespace {
// The values are 0xRRGGBB with no alpha byte; QColor::fromRgb ignores alpha and makes them opaque.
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
    // A role without a table row ends here as an invalid QColor, so a new role needs a row too.
    return {};
}

QVariantMap PreferencesStyle::palette(bool dark)
{
    QVariantMap map;
    for (const Entry &e : entries)
        map.insert(QString::fromLatin1(e.name), QColor::fromRgb(dark ? e.dark : e.light));
    return map;
}

QPalette PreferencesStyle::qtPalette(bool dark)
{
    const auto c = [dark](Role role) { return color(role, dark); };
    const QColor accent = dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x62, 0xCC);
    QPalette p;
    p.setColor(QPalette::Window, c(Role::canvas));
    p.setColor(QPalette::WindowText, c(Role::ink));
    p.setColor(QPalette::Base, c(Role::surface));
    p.setColor(QPalette::AlternateBase, c(Role::canvas));
    p.setColor(QPalette::Text, c(Role::ink));
    p.setColor(QPalette::Button, c(Role::surface));
    p.setColor(QPalette::ButtonText, c(Role::ink));
    p.setColor(QPalette::BrightText, c(Role::ink));
    p.setColor(QPalette::PlaceholderText, c(Role::muted));
    p.setColor(QPalette::ToolTipBase, c(Role::surface));
    p.setColor(QPalette::ToolTipText, c(Role::ink));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, QColor(Qt::white));
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, accent);
    const QColor line = c(Role::line);
    p.setColor(QPalette::Mid, line);
    // lighter() and darker() scale the HSV value by a percentage: the light line colour 0xDDD8D2
    // has value 221, so lighter(110) gives about 243.
    p.setColor(QPalette::Midlight, dark ? line.lighter(130) : line.lighter(110));
    p.setColor(QPalette::Light, dark ? c(Role::surface).lighter(130) : QColor(Qt::white));
    p.setColor(QPalette::Dark, dark ? line.darker(130) : line.darker(150));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, dark ? 160 : 90));
    // This has to follow the calls above, because setColor without a group writes all groups and
    // would overwrite the disabled text colours.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c(Role::muted));
    return p;
}

} // namespace brintovale
