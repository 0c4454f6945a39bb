#pragma once
#include "Models/DictationMode.h"
#include "Services/Delivery/AXDeliverySnapshot.h"
#include "Services/Vocabulary/VocabularyEntry.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace brintovale {

// A range inside a field value, in UTF-16 code units.
struct Utf16Range {
    qsizetype location = 0;
    qsizetype length = 0;
    bool operator==(const Utf16Range &) const = default;
};

// The delivered text and what now stands in its place.
struct VocabularyScopedEdit {
    QString before;
    QString after;
    bool operator==(const VocabularyScopedEdit &) const = default;
};

struct VocabularyStructuralReplacement {
    QString old;
    QString replacement; // the user's text ("new")
    bool operator==(const VocabularyStructuralReplacement &) const = default;
};

struct VocabularyDiffResult {
    QString scopedBefore;
    QString scopedAfter;
    QList<VocabularyStructuralReplacement> replacements;
};

// One correction as the learner records it.
struct LearnerCorrection {
    VocabularyEntry::EntryType type = VocabularyEntry::EntryType::vocabSubstitution;
    QString old;
    QString replacement;
    std::optional<VocabularyEntry::Metadata> metadata;
    bool operator==(const LearnerCorrection &) const = default;
};

using ReplacementPair = std::pair<QString, QString>; // (old, new)

// The learning rules: where a delivery lies in a field, which part of an edit
// belongs to it, the token diff into replacement pairs and their filters, the
// eligibility of a delivery, evidence strength, and the checks of typed items a
// language model proposes. Stateless; any thread.
class VocabularyCorrectionStrategy {
public:
    // Scoping.
    static std::optional<AXDeliverySnapshot> expectedSnapshot(const QString &text,
                                                              const std::optional<AXDeliverySnapshot> &snapshot);
    static std::optional<Utf16Range> deliveryRange(const QString &delivered, const std::optional<AXDeliverySnapshot> &snapshot);
    static std::optional<VocabularyScopedEdit> scopeToDeliveredRegion(const QString &delivered, const QString &fieldBefore,
                                                                      const QString &fieldAfter,
                                                                      const std::optional<Utf16Range> &deliveryRange);

    // Extraction.
    static QStringList tokenize(const QString &text);
    static std::optional<VocabularyDiffResult> extractStructuralReplacements(const QString &delivered,
                                                                             const QString &fieldBefore,
                                                                             const QString &fieldAfter,
                                                                             const std::optional<Utf16Range> &range);
    static QList<VocabularyStructuralReplacement> vocabularyEligiblePairs(const QList<VocabularyStructuralReplacement> &pairs,
                                                                          const QString &scopedBefore,
                                                                          const QString &scopedAfter);
    static QList<ReplacementPair> extractCorrections(const QString &delivered, const QString &fieldBefore,
                                                     const QString &fieldAfter, const std::optional<Utf16Range> &range);

    // Eligibility and strength.
    static std::optional<QString> ineligibilityReason(bool enabled, DictationMode mode, qsizetype autoCount,
                                                      const std::optional<QString> &bundleID);
    static bool isStrongLocalEvidence(const QString &old, const QString &replacement);
    static QSet<QString> termMorphology(const QString &text);
    static const QSet<QString> &bundleBlacklist();

    // Model-proposed items; nothing when the answer is not a JSON array of objects.
    static std::optional<QList<LearnerCorrection>> validateLLMResponse(const QString &response, const QString &before,
                                                                       const QString &after);

    // Exposed for tests of the alignment.
    static QStringList tokenLCS(const QStringList &a, const QStringList &b);
    static int tokenLevenshtein(const QStringList &a, const QStringList &b);
    static QList<ReplacementPair> findTokenReplacements(const QStringList &original, const QStringList &edited);
};

} // namespace brintovale
