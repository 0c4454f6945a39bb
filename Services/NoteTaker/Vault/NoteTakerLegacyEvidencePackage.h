#pragma once
#include "Services/NoteTaker/Vault/NoteTakerVaultRecords.h"

#include "Platform/Core/CancellationToken.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace brintovale {

// A frozen copy of an older meeting inside a meeting folder
// (".brintovale-legacy-evidence"), and the bounded, link-refusing reads that every
// note-taker component uses inside a vault.
class NoteTakerLegacyEvidencePackage {
public:
    static constexpr qint64 documentLimit = 8000000;
    static constexpr qint64 sidecarLimit = 1048576;

    struct Member {
        QString path;
        quint64 size = 0;
        QString digest;
        bool operator==(const Member &) const = default;
    };
    struct Inventory {
        QStringList directories;
        std::vector<Member> files;
        bool operator==(const Inventory &) const = default;
    };

    // A relative path checked piece by piece and appended to root. No file access.
    static QString path(const QString &relativePath, const QString &root);
    // Whether anything exists at the path, without following a final link.
    static bool present(const QString &url);
    // The whole content of a single-link regular file inside root, at most
    // maximumBytes bytes; opened with O_NOFOLLOW and re-checked with fstat.
    static QByteArray bytes(const QString &url, const QString &root, qint64 maximumBytes);
    // SHA-256 (lowercase hex) and byte count of a single-link regular file inside root,
    // streamed in 262,144-byte chunks.
    static std::pair<QString, quint64> digest(const QString &url, const QString &root,
                                              const CancellationToken &cancel = {});

    // Checks the package at packageRoot and returns its record.
    static NoteTakerWorkStoreRecord validate(const QString &packageRoot);
    // Lists a folder tree, hashing every file.
    static Inventory inventory(const QString &source);

    static const QMap<QString, QString> &roles();

    static QString evidenceMessage();
    static QString finalRecordMessage();
};

} // namespace brintovale
