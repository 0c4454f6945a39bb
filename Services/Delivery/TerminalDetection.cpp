#include "Services/Delivery/TerminalDetection.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Services/Delivery/AXFocusResolver.h"
#include "Services/Delivery/DeliveryPlatform.h"

#include <QStringList>

namespace brintovale::TerminalDetection {

bool isTerminalWindowClass(const QString &windowClass)
{
    static const QStringList known{
        QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"), QStringLiteral("org.gnome.terminal"),
        QStringLiteral("org.gnome.console"), QStringLiteral("kgx"), QStringLiteral("konsole"), QStringLiteral("xterm"),
        QStringLiteral("uxterm"), QStringLiteral("urxvt"), QStringLiteral("rxvt"), QStringLiteral("kitty"),
        QStringLiteral("alacritty"), QStringLiteral("terminator"), QStringLiteral("tilix"),
        QStringLiteral("xfce4-terminal"), QStringLiteral("mate-terminal"), QStringLiteral("lxterminal"),
        QStringLiteral("qterminal"), QStringLiteral("st"), QStringLiteral("st-256color"), QStringLiteral("wezterm"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("foot"), QStringLiteral("terminology"),
        QStringLiteral("guake"), QStringLiteral("tilda"), QStringLiteral("yakuake"), QStringLiteral("cool-retro-term"),
    };
    return known.contains(windowClass.toLower());
}

bool focusedIsTerminal()
{
    if (const auto front = DeliveryPlatform::frontmostApplication(); front && isTerminalWindowClass(front->bundleIdentifier))
        return true;
    Accessibility &ax = Accessibility::shared();
    if (!ax.isTrusted())
        return false;
    const AXFocusProbeResult focus = AXFocusResolver::probe(ax, ax.systemWideElement());
    return focus.kind == AXFocusProbeKind::element && ax.isTerminal(focus.element);
}

} // namespace brintovale::TerminalDetection
