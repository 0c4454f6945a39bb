#pragma once
#include <QtGlobal>
#include <optional>

namespace brintovale {

// The steps of the onboarding flow, by their stored integer.
enum class OnboardingStep {
    permissions = 0,
    magicKeySetup = 1,
    shortcutOverview = 2,
    testDictate = 3,
    testTranslate = 4,
    testAskAnything = 5,
    fileTranscription = 6,
    hudPosition = 7,
    complete = 8,
};

inline std::optional<OnboardingStep> onboardingStepFromRaw(qint64 raw)
{
    if (raw < 0 || raw > 8)
        return std::nullopt;
    return static_cast<OnboardingStep>(raw);
}

} // namespace brintovale
