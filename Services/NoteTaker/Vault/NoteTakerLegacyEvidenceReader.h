#pragma once
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceSnapshot.h"

#include <QString>
#include <functional>

namespace brintovale {

// Scans the older read-only meeting store and the vault's frozen packages into a
// snapshot. Also home of the path checks every note-taker read goes through.
class NoteTakerLegacyEvidenceReader {
public:
    QString vaultRoot;              // physical
    QString workStoreRoot;          // physical
    QString requestedWorkStoreRoot; // as configured
    std::function<void(const QString &)> didReadMeta;

    // Scans and returns a new snapshot; file problems become issues, never failures.
    NoteTakerLegacyEvidenceSnapshot reloadSnapshot() const;

    // url must be root or below it; no component from root down may be a symbolic
    // link; the item must be a directory, or a single-link regular file.
    static void validatePath(const QString &url, const QString &root, bool directory);
    // true when the item exists and passes validatePath; false when it is missing
    // and its nearest existing ancestor is a valid directory chain under root.
    static bool validateOptionalPath(const QString &url, const QString &root, bool directory);
    // Every symbolic link resolved, also when the last components do not exist yet.
    static QString physicalRoot(const QString &url);

    static bool isExactAbsolutePin(const QString &text);

private:
    void scanWorkStore(NoteTakerLegacyEvidenceSnapshot &snapshot) const;
    void scanPackages(NoteTakerLegacyEvidenceSnapshot &snapshot, const QString &base) const;
    void insert(NoteTakerLegacyEvidenceSnapshot &snapshot, const std::optional<QString> &pin,
                NoteTakerLegacyEvidenceSnapshot::Resolution resolution) const;
    static void validateRequestedRoot(const QString &url);
    static QByteArray checkedData(const QString &url, const QString &root);
};

} // namespace brintovale
