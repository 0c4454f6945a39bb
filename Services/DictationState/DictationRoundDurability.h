#pragma once
#include <QString>
#include <QUuid>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

struct DictationRound;

// Proof that a round's recording is archived.
struct DictationRoundDurabilityReceipt {
    QString artifactURL; // symbolic links resolved, path standardised
    QUuid archiveID;
    friend bool operator==(const DictationRoundDurabilityReceipt &, const DictationRoundDurabilityReceipt &) = default;
};

class DictationRoundDurability {
public:
    virtual ~DictationRoundDurability() = default;
    // A receipt when the round's recording is safely archived, nothing otherwise. Never fails.
    virtual QCoro::Task<std::optional<DictationRoundDurabilityReceipt>> confirmDurable(DictationRound round) = 0;
};

} // namespace brintovale
