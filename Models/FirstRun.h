#pragma once
#include "Models/OnboardingStep.h"

namespace brintovale {

// Whether this launch shows onboarding, and at which step it resumes.
struct FirstRun {
    bool isReady = true;
    OnboardingStep step = OnboardingStep::permissions; // meaningful only when !isReady

    static FirstRun ready() { return {true, OnboardingStep::permissions}; }
    static FirstRun onboarding(OnboardingStep s) { return {false, s}; }

    bool operator==(const FirstRun &o) const { return isReady == o.isReady && (isReady || step == o.step); }
};

} // namespace brintovale
