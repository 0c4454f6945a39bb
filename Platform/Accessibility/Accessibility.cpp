#include "Platform/Accessibility/Accessibility.h"

#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Accessibility/FakeAccessibility.h"

namespace brintovale {

namespace {
std::shared_ptr<Accessibility> g_shared;
}

Accessibility &Accessibility::shared()
{
    if (!g_shared) {
        if (auto atspi = AtspiAccessibility::connect())
            g_shared = std::move(atspi);
        else {
            auto none = std::make_shared<FakeAccessibility>();
            none->setTrusted(false);
            g_shared = std::move(none);
        }
    }
    return *g_shared;
}

void Accessibility::setShared(std::shared_ptr<Accessibility> accessibility) { g_shared = std::move(accessibility); }

} // namespace brintovale
