#pragma once
#include <QColor>
#include <QPalette>
#include <QString>
#include <QVariantMap>

namespace brintovale {

// The settings look's eleven colours, each with a light and a dark value.
class PreferencesStyle {
public:
    enum class Role { lilac, onLilac, canvas, surface, sidebar, destructive, success, icon, ink, muted, line };

    static QColor color(Role role, bool dark);
    // Every colour by its name ("canvas", "ink", …) for one appearance.
    static QVariantMap palette(bool dark);
    // The same colours as a Qt palette, so stock controls (combo boxes, switches,
    // scroll bars, menus) match the application's own in either appearance.
    static QPalette qtPalette(bool dark);
};

} // namespace brintovale
