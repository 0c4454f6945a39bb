#pragma once
#include <QString>
#include <array>

namespace brintovale {

// How the final text left a run.
enum class DictationDeliveryOutcome {
    confirmedDelivery,
    unconfirmedDelivery,
    clipboardAvailable,
    presented,
    dispatchAccepted,
};

inline constexpr std::array<DictationDeliveryOutcome, 5> allDictationDeliveryOutcomes{
    DictationDeliveryOutcome::confirmedDelivery, DictationDeliveryOutcome::unconfirmedDelivery,
    DictationDeliveryOutcome::clipboardAvailable, DictationDeliveryOutcome::presented,
    DictationDeliveryOutcome::dispatchAccepted};

inline QString dictationDeliveryOutcomeName(DictationDeliveryOutcome o)
{
    switch (o) {
    case DictationDeliveryOutcome::confirmedDelivery: return QStringLiteral("confirmedDelivery");
    case DictationDeliveryOutcome::unconfirmedDelivery: return QStringLiteral("unconfirmedDelivery");
    case DictationDeliveryOutcome::clipboardAvailable: return QStringLiteral("clipboardAvailable");
    case DictationDeliveryOutcome::presented: return QStringLiteral("presented");
    case DictationDeliveryOutcome::dispatchAccepted: return QStringLiteral("dispatchAccepted");
    }
    return {};
}

} // namespace brintovale
