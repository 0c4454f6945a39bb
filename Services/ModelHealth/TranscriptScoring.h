#pragma once
#include <QString>
#include <QStringList>
#include <variant>

namespace brintovale {

// The comparison rules of the health and smoke checks: a normal form that keeps
// only letters, marks, digits and the CJK ideographs U+4E00–U+9FFF (lower-cased),
// an edit distance over user-perceived characters, and the expectations.
class TranscriptScoring {
public:
    struct Assessment {
        bool passed = false;
        double score = 0;
    };
    // The normalised transcript must have at least this many characters.
    struct MinNormalizedLength {
        int count = 0;
    };
    // The normalised transcript must contain one of the (normalised) phrases.
    struct ContainsAny {
        QStringList phrases;
    };
    using Expectation = std::variant<MinNormalizedLength, ContainsAny>;

    static constexpr double passScore = 0.55;

    static QString normalizeTranscript(const QString &text);
    static QStringList characters(const QString &text);
    static int characterCount(const QString &text) { return int(characters(text).size()); }
    static int levenshteinDistance(const QStringList &a, const QStringList &b);
    // Best score over the references: 1 − distance ÷ longer length; passes at 0.55.
    static Assessment assessTranscript(const QString &transcript, const QStringList &references);
    static bool evaluateSmokeExpectation(const Expectation &expectation, const QString &transcript);
};

} // namespace brintovale
