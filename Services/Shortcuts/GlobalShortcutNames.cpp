#include "Services/Shortcuts/GlobalShortcutNames.h"

namespace brintovale {

void GlobalShortcutNames::keyDown(const QString &name) const
{
    const auto handlers = m_down.value(name);
    for (const auto &h : handlers) h();
}

void GlobalShortcutNames::keyUp(const QString &name) const
{
    const auto handlers = m_up.value(name);
    for (const auto &h : handlers) h();
}

} // namespace brintovale
