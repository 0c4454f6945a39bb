/*
 * Declares the step that folds one decode into a running preview: apply takes an Input and the
 * previous SessionState and returns an Output with the next state and some counts. Nothing is
 * stored between calls, so the caller must keep the returned state and pass it in with the next
 * decode. The stabilizer travels inside that state by value, which makes a copied state a complete
 * snapshot. The text helpers in TextNormalizer are static as well and hand their results back as
 * new values.
 */
#pragma once
#include "Models/RealtimePreviewAggressiveness.h"
#include "Models/RealtimePunctuationMode.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace brintovale {

// Turns each decode of a realtime preview into the text the user sees: a
// stable text that only grows by merging, and an unstable tail published once
// it has settled. Pure: every operation is a function of its arguments.
// Lengths and positions count user-perceived characters.
struct DictationProjection {
    // Deleted because there is nothing to instantiate; in C++20 the declaration also stops the
    // struct from being an aggregate, so brace initialization fails too.
    DictationProjection() = delete;

    struct Segment {
        QString text;
        float endTime = 0; // seconds from the start of the decoded window
        bool isFinal = false;
        int segmentIndex = 0;
        friend bool operator==(const Segment &, const Segment &) = default;
    };

    struct Input {
        std::vector<Segment> segments;
        qint64 windowStartSample = 0;
        qint64 totalSampleCount = 0;
        bool finalPass = false;
        RealtimePunctuationMode punctuationMode = RealtimePunctuationMode::normal;
        RealtimePreviewAggressiveness previewAggressiveness = RealtimePreviewAggressiveness::balanced;
        QStringList promptLeakMarkers;
        friend bool operator==(const Input &, const Input &) = default;
    };

    // The one operation here that changes its object. Since apply receives the state as const, it
    // has to run consume on a copy of the stabilizer and return that copy in Output.
    struct HypothesisStabilizer {
        QString lastCandidate;
        int repeatCount = 0;
        QString publishedTail;
        QString consume(const QString &candidate, RealtimePreviewAggressiveness aggressiveness, bool finalPass);
        friend bool operator==(const HypothesisStabilizer &, const HypothesisStabilizer &) = default;
    };

    // A default-constructed state is the starting point of a session. Equality includes the
    // stabilizer, so two states that show the same text still differ when, say, one repeatCount is
    // 1 and the other 2.
    struct SessionState {
        QString stableText;
        QString unstableTail;
        bool hasProducedPartial = false;
        qint64 activeSegmentStartSampleCount = 0;
        HypothesisStabilizer stabilizer;
        friend bool operator==(const SessionState &, const SessionState &) = default;
    };

    struct ApplyMetrics {
        int stableCharacterCount = 0;
        int unstableCharacterCount = 0;
        int punctuationCount = 0;
        int dedupedRepeatCount = 0;
        friend bool operator==(const ApplyMetrics &, const ApplyMetrics &) = default;
    };

    struct Output {
        SessionState state;
        ApplyMetrics metrics;
    };

    static Output apply(const Input &input, const SessionState &state);
    // What the user sees for a state's texts.
    static QString displayText(const QString &stableText, const QString &unstableTail);

    struct TextNormalizer {
        TextNormalizer() = delete;
        enum class Stage { committed, tail, closing };
        struct NormalizedChunk {
            QString text;
            int punctuationCount = 0;
            int repeatCount = 0;
        };
        // A half-open range of user-perceived characters.
        struct Range {
            // With start 2 and end 5 the range covers characters 2, 3 and 4. These are not QString
            // indexes, which count UTF-16 units: an emoji outside the basic plane is one character
            // here but two units there.
            int start = 0;
            int end = 0;
            friend bool operator==(const Range &, const Range &) = default;
        };

        static const QString &punctuationCharacters();
        static const QString &sentenceEndingCharacters();

        static NormalizedChunk normalize(const QString &text, RealtimePunctuationMode mode,
                                         const QStringList &promptLeakMarkers, Stage stage);
        static QString collapseWhitespace(const QString &text);
        static QString collapseRepeatedPunctuation(const QString &text);
        static QString cleanupCJKSpacing(const QString &text);
        static QString stripTerminalPunctuation(const QString &text, bool keepWeakComma);
        static QString trimLeadingPunctuationAndWhitespace(const QString &text, bool dropWeakComma);
        static QString basicJoin(const QString &x, const QString &y);
        static std::pair<QString, int> dedupeRepeatedTail(const QString &text);
        static int punctuationCount(const QString &text);
        // Takes a string rather than a QChar because one user-perceived character can need several
        // UTF-16 units; U+20000, for instance, takes two.
        static bool isCJKLike(const QString &character);
        // An empty optional keeps "no such range" distinct from a range at position 0.
        static std::optional<Range> leadingLexicalRange(const QString &text);
        static std::optional<Range> trailingLexicalRange(const QString &text);
        static int lexicalOverlap(const QString &x, const QString &y);
        static int minimumLexicalOverlap(const QString &x, const QString &y);
        static std::pair<QString, int> trimLeadingOverlap(const QString &candidate, const QString &confirmedText,
                                                          bool dropWeakComma);
        static std::pair<QString, int> mergeStableText(const QString &stable, const QString &incoming);
    };
};

} // namespace brintovale
