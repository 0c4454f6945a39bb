#pragma once
#include "Models/L10n.h"
#include <QString>

namespace brintovale {

// The warm-up state of the realtime preview's recognizer.
struct RealtimeWarmState {
    enum class Kind { failed, disabled, prewarming, ready };
    Kind kind = Kind::disabled;
    QString message; // failed only

    static RealtimeWarmState failed(QString message) { return {Kind::failed, std::move(message)}; }
    static RealtimeWarmState disabled() { return {Kind::disabled, {}}; }
    static RealtimeWarmState prewarming() { return {Kind::prewarming, {}}; }
    static RealtimeWarmState ready() { return {Kind::ready, {}}; }

    // The text published as the diagnostic report's realtime status.
    QString statusText() const
    {
        switch (kind) {
        case Kind::failed: return message;
        case Kind::disabled: return L10n::translated(QStringLiteral("未启用"));
        case Kind::prewarming: return L10n::translated(QStringLiteral("预热中"));
        case Kind::ready: return L10n::translated(QStringLiteral("已就绪"));
        }
        return {};
    }

    friend bool operator==(const RealtimeWarmState &, const RealtimeWarmState &) = default;
};

} // namespace brintovale
