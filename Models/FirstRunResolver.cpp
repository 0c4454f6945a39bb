/*
 * Turns two stored integers, a schema and a step, into the onboarding step to resume at, with
 * permissions as the fallback.
 */
#include "Models/FirstRunResolver.h"

#include "Platform/Core/UserDefaults.h"

namespace brintovale {

OnboardingStep FirstRunResolver::resumeStep(const UserDefaults &defaults)
{
    const auto step = defaults.optInteger(QStringLiteral("com.brintovale.onboardingStep"));
    if (!step)
        return OnboardingStep::permissions;
    // A missing schema counts as 0, so a step stored without one is ignored.
    const qint64 schema = defaults.optInteger(QStringLiteral("com.brintovale.onboardingSchema")).value_or(0);
    if (schema != 3 && schema != 4)
        return OnboardingStep::permissions;
    return onboardingStepFromRaw(*step).value_or(OnboardingStep::permissions);
}

} // namespace brintovale
