#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/RecoveryDisposition.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// What is needed to redo or recover a run from its recording. `url` is the
// path of a recording verified to be durable.
struct DictationRecovery {
    QString url;
    DictationMode mode = DictationMode::dictate;
    QUuid sourceEventID;
    std::optional<QUuid> recordID;
    std::optional<RecoveryDisposition> recoveryDisposition;

    friend bool operator==(const DictationRecovery &, const DictationRecovery &) = default;
};

} // namespace brintovale
