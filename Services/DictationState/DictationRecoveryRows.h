#pragma once
#include "Services/DictationState/DictationRecovery.h"
#include "Services/DictationState/RecoveryRecording.h"

#include <optional>

namespace brintovale {

// The recovery list owner (the audio recovery service), as the projections use it.
class DictationRecoveryRows {
public:
    virtual ~DictationRecoveryRows() = default;
    // Adds or replaces the row that offers the recovery's recording again; the
    // row of `replacing`, when given, is the one replaced.
    virtual void projectRecovery(const DictationRecovery &recovery, const std::optional<QString> &replacing) = 0;
    // Removes every row of that file (canonical comparison) or that source event.
    virtual void removeRecoveryRows(const std::optional<QString> &url, const std::optional<QUuid> &sourceEventID) = 0;
    virtual std::optional<RecoveryRecording> recoveryRecording(const QString &url, const QUuid &sourceEventID) const = 0;
};

} // namespace brintovale
