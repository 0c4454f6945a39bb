#pragma once
#include "Services/DictationState/DictationRoundDurability.h"

namespace brintovale {

// Confirms that a round's recording lies in the audio archive, by the
// archive's own discovery rules, before the round may wait in line.
// Reads only; never writes, moves or deletes.
class ArchivedArtifactDurability final : public DictationRoundDurability {
public:
    explicit ArchivedArtifactDurability(QString archiveRoot);

    QCoro::Task<std::optional<DictationRoundDurabilityReceipt>> confirmDurable(DictationRound round) override;
    std::optional<DictationRoundDurabilityReceipt> check(const DictationRound &round) const;

    const QString &archiveRoot() const { return m_archiveRoot; }

private:
    QString m_archiveRoot;
};

} // namespace brintovale
