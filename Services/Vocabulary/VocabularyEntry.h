#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace brintovale {

// One observed correction: the recognised text the user replaced with the term.
struct CorrectionRecord {
    QString asrOutput;
    std::optional<QString> bundleID;
    QDateTime timestamp;
    std::optional<QUuid> sourceEventID;
    std::optional<bool> strongEvidence;

    bool operator==(const CorrectionRecord &) const = default;
};

// Corrections folded out of an entry's retained records.
struct CorrectionEvidenceSummary {
    qint64 distinctSourceCount = 0;
    QStringList aliases;
    bool hasStrongEvidence = false;
    // 4096 bytes when valid: a bit set of the folded source identities.
    std::optional<QByteArray> sourceMembership;

    bool operator==(const CorrectionEvidenceSummary &) const = default;
};

// One dictionary entry. Entries are equal when their ids are.
struct VocabularyEntry {
    enum class Source { manual, autoLearned };
    enum class EntryType { vocabSubstitution, pronounMapping, formatPreference, boilerplate };
    enum class LearningStatus { pending, confirmed, rejected };
    using Metadata = QMap<QString, QString>;

    QUuid id;
    QString term;
    Source source = Source::manual;
    QList<CorrectionRecord> corrections;
    QDateTime createdAt;
    QDateTime lastSeenAt;
    std::optional<EntryType> entryType;
    std::optional<Metadata> metadata;
    std::optional<LearningStatus> learningStatus;
    std::optional<CorrectionEvidenceSummary> evidenceSummary;

    bool operator==(const VocabularyEntry &o) const { return id == o.id; }

    // The effective status every rule uses (never the stored field).
    LearningStatus resolvedLearningStatus() const;
    // An absent type counts as a substitution.
    bool isSubstitution() const { return !entryType || *entryType == EntryType::vocabSubstitution; }
    std::optional<QString> metadataValue(const QString &key) const;

    static QString rawValue(Source s);
    static QString rawValue(EntryType t);
    static QString rawValue(LearningStatus s);
    static std::optional<Source> sourceFromRaw(const QString &raw);
    static std::optional<EntryType> entryTypeFromRaw(const QString &raw);
    static std::optional<LearningStatus> statusFromRaw(const QString &raw);
};

inline size_t qHash(const VocabularyEntry &e, size_t seed = 0) { return qHash(e.id, seed); }

// The bytes of "vocabulary.json" and back.
class VocabularyFileCodec {
public:
    static QByteArray encode(const QList<VocabularyEntry> &entries);
    // Refuses the whole file (with the reason) on any malformed entry.
    static std::optional<QList<VocabularyEntry>> decode(const QByteArray &bytes, QString *error = nullptr);

    static QString dateText(const QDateTime &date);
    static QString uuidText(const QUuid &id);
};

} // namespace brintovale
