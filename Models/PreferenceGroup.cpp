/*
 * Passes the parent to QObject and keeps a share of the defaults store for derived groups.
 */
#include "Models/PreferenceGroup.h"

#include "Platform/Core/UserDefaults.h"

namespace brintovale {

PreferenceGroup::PreferenceGroup(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults))
{
}

PreferenceGroup::~PreferenceGroup() = default;

} // namespace brintovale
