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
    // Why the run is kept for recovery when its text did go out (a failed rewrite), as a
    // lookup key; none: the run itself failed or was not delivered.
    std::optional<QString> reason;
    std::optional<QString> reasonCause; // the {0} of reason, a lookup key as well

    friend bool operator==(const DictationRecovery &, const DictationRecovery &) = default;
};

} // namespace brintovale
