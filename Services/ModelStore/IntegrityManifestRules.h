#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

namespace brintovale {

struct ModelIntegrityFileRecord {
    QString relativePath;
    qint64 size = 0;
    QString sha256;
    bool operator==(const ModelIntegrityFileRecord &) const = default;
};

// ".brintovale-model-integrity.json" at the top of a managed copy.
struct ModelIntegrityManifest {
    qint64 schemaVersion = 1;
    QString modelRawValue;
    QString repoID;
    QDateTime createdAt;
    QList<ModelIntegrityFileRecord> files;
    bool operator==(const ModelIntegrityManifest &) const = default;

    static QString fileName() { return QStringLiteral(".brintovale-model-integrity.json"); }
    // The full form: every key required, createdAt an internet date-time with whole seconds.
    static std::optional<ModelIntegrityManifest> decode(const QByteArray &json);
};

class IntegrityManifestRules {
public:
    // Pretty-printed with sorted keys.
    static QByteArray encode(const ModelIntegrityManifest &manifest);
    // Not empty, not absolute, stays inside the folder, and not listed before.
    static bool isRecordedPathSafe(const QString &relativePath, const QString &folder, QSet<QString> &recordedPaths);
};

} // namespace brintovale
