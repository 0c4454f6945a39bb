/*
 * Plain value holding a preview's texts and fallback status, passed whole to the event callbacks.
 */
#pragma once
#include "Services/Recognition/RealtimeFallbackReason.h"
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// The state a realtime preview reports with every phase change.
struct RealtimeDictationSessionState {
    // Null until assigned: QUuid's default constructor generates no identifier.
    QUuid sessionID;
    std::optional<QString> focusedAppBundleID;
    std::optional<QString> focusedElementStableID;
    QString stableText;
    QString unstableTail;
    bool isFallbackMode = true;
    bool hasProducedPartial = false;
    std::optional<RealtimeFallbackReason> fallbackReason;

    // Defaulted, so a field added later joins the comparison.
    friend bool operator==(const RealtimeDictationSessionState &, const RealtimeDictationSessionState &) = default;
};

} // namespace brintovale
