#pragma once
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultRecords.h"

#include <QHash>
#include <QString>
#include <variant>
#include <vector>

namespace brintovale {

// The result of one scan of the older store and the vault's packages: for each pinned
// vault meeting folder its record or its issue, and the issues that belong to none.
class NoteTakerLegacyEvidenceSnapshot {
public:
    using CompatibilityIssue = NoteTakerCompatibilityIssue;

    // record, issue, or absent (monostate: nothing pins the folder).
    using Resolution = std::variant<std::monostate, NoteTakerWorkStoreRecord, CompatibilityIssue>;

    QString vaultRoot;     // physical
    QString workStoreRoot; // physical
    std::vector<CompatibilityIssue> globalIssues;
    QHash<QString, Resolution> records; // keyed by the pin (absolute physical path)

    // The raw lookup behind record().
    Resolution resolution(const QString &meetingFolder, const QString &vaultRelativePath) const;
    // The older material of one meeting folder, tested again on disk; none when nothing
    // pins it; throws the meeting's CompatibilityIssue or a path failure.
    std::optional<NoteTakerWorkStoreRecord> record(const QString &meetingFolder,
                                                   const QString &vaultRelativePath) const;
    void requireRoots(const QString &vaultRoot, const QString &workStoreRoot) const;

    static QString inferredVaultRoot(const QString &meetingFolder, const QString &relativePath);
    // Missing optional items are fine; present ones must be what they claim.
    static void validateRecord(const NoteTakerWorkStoreRecord &record, const QString &root);
};

} // namespace brintovale
