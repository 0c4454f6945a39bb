#include "Platform/Accessibility/Accessibility.h"

#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Accessibility/FakeAccessibility.h"
#include "Platform/Workspace/Workspace.h"

#include <QThreadPool>
#include <mutex>

namespace brintovale {

namespace {
// Lives for the whole process: never torn down after the application object.
std::shared_ptr<Accessibility> &g_sharedRef()
{
    static auto *holder = new std::shared_ptr<Accessibility>();
    return *holder;
}
std::mutex g_sharedMutex;
}

std::vector<AXAttributeResult> Accessibility::copyAttributes(const std::vector<AXAttributeRequest> &requests)
{
    std::vector<AXAttributeResult> out;
    out.reserve(requests.size());
    for (const AXAttributeRequest &r : requests)
        out.push_back(copyAttribute(r.element, r.attribute));
    return out;
}

Accessibility &Accessibility::shared()
{
    const std::lock_guard lock(g_sharedMutex);
    if (!g_sharedRef()) {
        if (auto atspi = AtspiAccessibility::connect(800, [] { return Workspace::shared().frontmostPID(); }))
            g_sharedRef() = std::move(atspi);
        else {
            auto none = std::make_shared<FakeAccessibility>();
            none->setTrusted(false);
            g_sharedRef() = std::move(none);
        }
    }
    return *g_sharedRef();
}

void Accessibility::setShared(std::shared_ptr<Accessibility> accessibility)
{
    const std::lock_guard lock(g_sharedMutex);
    g_sharedRef() = std::move(accessibility);
}

void Accessibility::connectInBackground()
{
    // The pool waits for its work at exit, so a quit right after the start does not
    // tear libatspi down under it.
    QThreadPool::globalInstance()->start([] { shared(); });
}

} // namespace brintovale
