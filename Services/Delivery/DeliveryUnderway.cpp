#include "Services/Delivery/DeliveryUnderway.h"

#include "Platform/Pasteboard/FocusedWritePasteboard.h"

#include <algorithm>
#include <vector>

namespace brintovale {

namespace {
std::vector<const DeliveryUnderway *> &marks()
{
    static std::vector<const DeliveryUnderway *> all;
    return all;
}
} // namespace

DeliveryUnderway::DeliveryUnderway() : m_lendsAtStart(FocusedWritePasteboard::lendCount())
{
    marks().push_back(this);
}

DeliveryUnderway::~DeliveryUnderway() { std::erase(marks(), this); }

bool DeliveryUnderway::any() { return !marks().empty(); }

bool DeliveryUnderway::anyHasLentTheFocus()
{
    const auto lends = FocusedWritePasteboard::lendCount();
    return std::any_of(marks().begin(), marks().end(), [&](const DeliveryUnderway *m) { return m->m_lendsAtStart < lends; });
}

} // namespace brintovale
