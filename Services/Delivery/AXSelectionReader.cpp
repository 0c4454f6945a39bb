#include "Services/Delivery/AXSelectionReader.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Workspace/Workspace.h"

namespace brintovale::AXSelectionReader {

DictationCapturedAskContext capturePotentialAskContext()
{
    return capturePotentialAskContext(Accessibility::shared(), Workspace::shared());
}

DictationCapturedAskContext capturePotentialAskContext(Accessibility &ax, Workspace &workspace)
{
    DictationCapturedAskContext context;
    if (const auto front = workspace.frontmostApplication(); front && !front->localizedName.isEmpty())
        context.appName = front->localizedName;

    const AXAttributeResult focused = ax.copyAttribute(ax.systemWideElement(), QStringLiteral("AXFocusedUIElement"));
    if (focused.code != AXResult::success || focused.value.kind != AXAttributeValue::Kind::element)
        return context;
    const AXAttributeResult selected = ax.copyAttribute(focused.value.element, QStringLiteral("AXSelectedText"));
    if (selected.code == AXResult::success && selected.value.kind == AXAttributeValue::Kind::text
        && !selected.value.text.isEmpty())
        context.selectedText = selected.value.text;
    return context;
}

} // namespace brintovale::AXSelectionReader
