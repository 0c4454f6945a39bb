/*
 * Keeps a list of the delivery marks now alive, entered by the constructor and removed by the
 * destructor, and answers its static questions by walking that list.
 */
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

DeliveryUnderway::DeliveryUnderway(std::function<void()> onConfirmed)
    : m_lendsAtStart(FocusedWritePasteboard::lendCount()), m_onConfirmed(std::move(onConfirmed))
{
    marks().push_back(this);
}

DeliveryUnderway::~DeliveryUnderway() { std::erase(marks(), this); }

bool DeliveryUnderway::any() { return !marks().empty(); }

void DeliveryUnderway::confirmed()
{
    // A copy: a hook may end its own mark.
    const std::vector<const DeliveryUnderway *> now = marks();
    for (const DeliveryUnderway *m : now)
        if (m->m_onConfirmed && std::find(marks().begin(), marks().end(), m) != marks().end())
            m->m_onConfirmed();
}

bool DeliveryUnderway::anyHasLentTheFocus()
{
    // Compares against the count taken at construction: a mark made at 4 answers true once the
    // count reads 5, while lends before the mark do not matter.
    const auto lends = FocusedWritePasteboard::lendCount();
    return std::any_of(marks().begin(), marks().end(), [&](const DeliveryUnderway *m) { return m->m_lendsAtStart < lends; });
}

} // namespace brintovale
