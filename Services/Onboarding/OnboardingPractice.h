#pragma once
#include "Models/DictationMode.h"
#include "Models/OnboardingStep.h"

#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <optional>

namespace brintovale {

// The three practice variants and the step each belongs to.
enum class PracticeCombo { fn, fnShift, fnSpace };

// Progress of the Ask Anything practice: only a request begun while the page is
// shown, and completed as that same request, completes it.
struct OnboardingAIPracticeProgress {
    bool isActive = false;
    bool didComplete = false;
    std::optional<QUuid> pendingRequestID;

    bool complete(const QUuid &requestID)
    {
        if (!isActive || !pendingRequestID || *pendingRequestID != requestID)
            return false;
        pendingRequestID.reset();
        didComplete = true;
        return true;
    }
};

namespace OnboardingPracticeRules {

inline OnboardingStep stepOf(PracticeCombo combo)
{
    switch (combo) {
    case PracticeCombo::fn: return OnboardingStep::testDictate;
    case PracticeCombo::fnShift: return OnboardingStep::testTranslate;
    case PracticeCombo::fnSpace: return OnboardingStep::testAskAnything;
    }
    return OnboardingStep::testDictate;
}

// The practice field holds text the user did not start from, other than white space.
inline bool hasEditedText(const QString &text, const QString &initialText)
{
    return text != initialText && !text.trimmed().isEmpty();
}

// Whether a change of the practice field makes the step ready.
inline bool textChangeMakesReady(PracticeCombo combo, OnboardingStep current, const QString &text,
                                 const QString &initialText)
{
    return combo != PracticeCombo::fnSpace && current == stepOf(combo) && hasEditedText(text, initialText);
}

// The Ask Anything request of an answer-window notification, when it is one the
// practice listens to: its page variant on its step, an askAnything mode and a
// request identifier.
inline std::optional<QUuid> askAnythingRequest(PracticeCombo combo, OnboardingStep current,
                                               const OnboardingAIPracticeProgress &progress,
                                               const QVariantMap &userInfo)
{
    if (combo != PracticeCombo::fnSpace || current != OnboardingStep::testAskAnything || !progress.isActive)
        return std::nullopt;
    const QVariant mode = userInfo.value(QStringLiteral("mode"));
    const bool askAnything = mode.metaType() == QMetaType::fromType<DictationMode>()
        ? mode.value<DictationMode>() == DictationMode::askAnything
        : mode.toString() == QLatin1String("askAnything");
    if (!askAnything)
        return std::nullopt;
    const QVariant id = userInfo.value(QStringLiteral("requestID"));
    QUuid uuid = id.metaType() == QMetaType::fromType<QUuid>() ? id.value<QUuid>() : QUuid();
    if (uuid.isNull() && id.metaType() == QMetaType::fromType<QString>())
        uuid = QUuid::fromString(id.toString());
    if (uuid.isNull())
        return std::nullopt;
    return uuid;
}

} // namespace OnboardingPracticeRules

} // namespace brintovale
