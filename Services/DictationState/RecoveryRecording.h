#pragma once
#include "Services/DictationState/RecoveryDisposition.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// One row offered for recovery. `mode` is the stored label ("dictate",
// "translate" or "ask").
struct RecoveryRecording {
    QUuid id;
    QString url;
    QDateTime date;
    QString mode;
    std::optional<QUuid> sourceEventID;
    std::optional<QString> retainedText;
    bool hasAudio = true;
    std::optional<RecoveryDisposition> recoveryDisposition;
    std::optional<QString> reason; // see DictationRecovery::reason
    std::optional<QString> reasonCause;
    friend bool operator==(const RecoveryRecording &, const RecoveryRecording &) = default;
};

} // namespace brintovale
