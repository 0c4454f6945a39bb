/*
 * Picks the paste chord for a window from two sources: the window class, matched against fixed
 * lists, and the accessible role of the focused object. The class needs no accessibility access,
 * so it still answers where the role cannot be read. Front application and focus are read afresh
 * on each call and nothing is remembered between calls.
 */
#include "Services/Delivery/TerminalDetection.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Services/Delivery/AXFocusResolver.h"
#include "Services/Delivery/DeliveryPlatform.h"

#include <QStringList>

namespace brintovale::TerminalDetection {

// The whole class must match, ignoring case: "XTerm" is found, while "steam" is not taken for
// "st". Entries must be written in lower case, because only the argument is lowered.
bool isTerminalWindowClass(const QString &windowClass)
{
    static const QStringList known{
        QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"), QStringLiteral("org.gnome.terminal"),
        QStringLiteral("org.gnome.console"), QStringLiteral("kgx"), QStringLiteral("org.gnome.ptyxis"),
        QStringLiteral("ptyxis"), QStringLiteral("konsole"), QStringLiteral("xterm"), QStringLiteral("uxterm"),
        QStringLiteral("urxvt"), QStringLiteral("rxvt"), QStringLiteral("rxvt-unicode"), QStringLiteral("kitty"), QStringLiteral("alacritty"),
        QStringLiteral("terminator"), QStringLiteral("tilix"), QStringLiteral("com.gexperts.tilix"),
        QStringLiteral("xfce4-terminal"), QStringLiteral("mate-terminal"), QStringLiteral("lxterminal"),
        QStringLiteral("qterminal"), QStringLiteral("sakura"), QStringLiteral("roxterm"), QStringLiteral("terminix"),
        QStringLiteral("termite"), QStringLiteral("deepin-terminal"), QStringLiteral("io.elementary.terminal"),
        QStringLiteral("st"), QStringLiteral("st-256color"), QStringLiteral("wezterm"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("foot"), QStringLiteral("terminology"),
        QStringLiteral("guake"), QStringLiteral("tilda"), QStringLiteral("yakuake"), QStringLiteral("cool-retro-term"),
        QStringLiteral("com.raggesilver.blackbox"),
    };
    return known.contains(windowClass.toLower());
}

bool pastesFromPrimarySelection(const QString &windowClass)
{
    const QString c = windowClass.toLower();
    // rxvt-unicode binds Ctrl+Shift to its ISO 14755 code entry, not to a paste.
    return c == QLatin1String("xterm") || c == QLatin1String("uxterm") || c == QLatin1String("urxvt")
        || c == QLatin1String("rxvt") || c == QLatin1String("rxvt-unicode");
}

// The primary-selection test must come first, since its classes are in the terminal list too and
// would otherwise get the terminal chord. A role of false does not overrule the class: false with
// "kitty" still gives terminal, and an absent role with an empty class gives standard.
PasteKeys pasteKeys(std::optional<bool> targetIsTerminal, const QString &frontWindowClass)
{
    if (pastesFromPrimarySelection(frontWindowClass))
        return PasteKeys::primarySelection;
    if (targetIsTerminal.value_or(false) || isTerminalWindowClass(frontWindowClass))
        return PasteKeys::terminal;
    return PasteKeys::standard;
}

namespace {
// False also stands for "could not tell", when accessibility is not trusted or the probe finds no
// element.
bool focusedObjectIsTerminal()
{
    Accessibility &ax = Accessibility::shared();
    if (!ax.isTrusted())
        return false;
    const AXFocusProbeResult focus = AXFocusResolver::probe(ax, ax.systemWideElement());
    return focus.kind == AXFocusProbeKind::element && ax.isTerminal(focus.element);
}
} // namespace

PasteKeys pasteKeysForFront(std::optional<bool> targetIsTerminal)
{
    const auto front = DeliveryPlatform::frontmostApplication();
    const QString windowClass = front ? front->bundleIdentifier : QString();
    // A role captured earlier, even false, is kept. The focus query is also skipped when the class
    // alone settles the answer.
    if (!targetIsTerminal && !pastesFromPrimarySelection(windowClass))
        targetIsTerminal = focusedObjectIsTerminal();
    return pasteKeys(targetIsTerminal, windowClass);
}

bool focusedIsTerminal()
{
    // Testing the class first saves the accessibility query for known terminals.
    if (const auto front = DeliveryPlatform::frontmostApplication(); front && isTerminalWindowClass(front->bundleIdentifier))
        return true;
    return focusedObjectIsTerminal();
}

} // namespace brintovale::TerminalDetection
