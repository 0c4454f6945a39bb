#pragma once
#include "Models/OnboardingStep.h"

namespace brintovale {

class UserDefaults;

class FirstRunResolver {
public:
    // The step stored by the onboarding flow, honoured only for schema 3 or 4.
    static OnboardingStep resumeStep(const UserDefaults &defaults);
};

} // namespace brintovale
