/*
 * Answers delivery's questions about the desktop by asking the shared accessibility, keyboard,
 * pasteboard and workspace services at each call, with nothing cached here. A paste request
 * becomes one key chord, and the primary selection is filled first when the chosen keys paste from
 * it. The instance predicate is the one answer that outlives its call, so it carries its own copy
 * of the application.
 */
#include "Services/Delivery/DeliveryPlatform.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Input/SyntheticKeyboard.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/AXFocusResolver.h"

namespace brintovale::DeliveryPlatform {

bool accessibilityTrusted() { return Accessibility::shared().isTrusted(); }

bool postEventAllowed() { return SyntheticKeyboard::shared().canPost(); }

bool listenEventAllowed() { return SyntheticKeyboard::shared().canListen(); }

// Missing trust, an unresolved focus and an unreadable subrole all give false, so false means only
// that no password field was recognised.
bool secureEventInputEnabled()
{
    Accessibility &ax = Accessibility::shared();
    if (!ax.isTrusted())
        return false;
    const AXFocusProbeResult focus = AXFocusResolver::probe(ax, ax.systemWideElement());
    if (focus.kind != AXFocusProbeKind::element)
        return false;
    const AXAttributeResult sub = ax.copyAttribute(focus.element, QStringLiteral("AXSubrole"));
    return sub.code == AXResult::success && sub.value.kind == AXAttributeValue::Kind::text
        && sub.value.text.toLower().contains(QLatin1String("secure"));
}

std::optional<RunningApplication> frontmostApplication() { return Workspace::shared().frontmostApplication(); }

bool postPasteKeys(TerminalDetection::PasteKeys keys)
{
    using Keys = TerminalDetection::PasteKeys;
    using Chord = SyntheticKeyboard::Chord;
    // The selection must hold the text before the chord goes out, because the target reads it in
    // response to the keys.
    if (keys == Keys::primarySelection) {
        Pasteboard &pb = Pasteboard::general();
        const auto text = pb.string();
        if (!text || !pb.setPrimarySelection(*text))
            return false;
        return SyntheticKeyboard::shared().post(Chord::insertPaste);
    }
    return SyntheticKeyboard::shared().post(keys == Keys::terminal ? Chord::terminalPaste : Chord::paste);
}

std::optional<qint32> frontmostPID() { return Workspace::shared().frontmostPID(); }

std::optional<bool> keyboardHeldElsewhere() { return SyntheticKeyboard::shared().keyboardHeldElsewhere(); }

std::function<bool()> appInstancePredicate(const RunningApplication &app)
{
    return [app] {
        Workspace &ws = Workspace::shared();
        if (ws.isTerminated(app))
            return false;
        const auto front = ws.frontmostApplication();
        if (!front || front->pid != app.pid)
            return false;
        // A process id can be reused after its process ends, so the launch date has to match as
        // well.
        return front->launchDate == app.launchDate;
    };
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace brintovale::DeliveryPlatform
