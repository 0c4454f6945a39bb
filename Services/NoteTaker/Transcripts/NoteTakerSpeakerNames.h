#pragma once
#include "Errors/DescribedError.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/NoteTaker/Transcripts/CanonicalJson.h"
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"
#include "Services/Recognition/RecognitionResult.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QJsonObject;

namespace brintovale {

// Reads a whole vault file below a root folder with a byte limit, refusing links and
// anything but a plain single-link file; throws the vault's failure. The vault's
// bounded reader is injected so this layer stays free of the vault's file rules.
using NoteTakerBoundedRead = std::function<QByteArray(const QString &file, const QString &root, qint64 limit)>;

// The speaker naming of one meeting's speaker artifact: the artifact's utterances, who
// each diarized label is, per-turn corrections and reviews, and the bookkeeping of the
// names file ("<artifact stem>.names.json") it was read from.
struct NoteTakerSpeakerNames {
    enum class TranscriptSource { microphone, system };
    static QString sourceName(TranscriptSource source);
    static std::optional<TranscriptSource> sourceFromName(const QString &name);

    struct Participant {
        QString displayName;
        QString colorToken;
        QStringList recognizedPersonIDs;
        // Without empty strings and later repeats, first-occurrence order kept.
        static QStringList unique(const QStringList &ids);
        bool operator==(const Participant &) const = default;
    };
    struct TurnOverride {
        std::optional<QString> participantKey;
        bool unknown = false;
        bool operator==(const TurnOverride &) const = default;
    };
    struct TurnReview {
        std::optional<QString> textOverride;
        bool reviewed = false;
        bool operator==(const TurnReview &) const = default;
    };
    // The names file's journal of transcript publications: the last completed one and
    // at most one write in flight.
    struct Publication {
        struct Pending {
            QString semanticDigest;
            QString transcriptDigest;
            quint64 contentVersion = 0;
            std::optional<QString> preimageDigest;
            bool operator==(const Pending &) const = default;
        };
        QString semanticDigest;
        QString transcriptDigest;
        quint64 contentVersion = 0;
        std::optional<Pending> pending;
        bool operator==(const Publication &) const = default;

        CanonicalJson toJson() const;
        static std::optional<Publication> fromJson(const QJsonObject &object);
    };
    // The schema-4 names file (also read for schemas 2 and 3).
    struct Record {
        int schema = 4;
        QString artifact;
        QString digest;
        QMap<QString, Participant> participants;
        QMap<QString, QString> labelAssignments;
        QMap<QString, TurnOverride> turnOverrides;
        QMap<QString, TurnReview> turnReviews;
        std::optional<quint64> semanticRevision;
        std::optional<QString> semanticDigest;
        std::optional<Publication> publication;
        bool operator==(const Record &) const = default;

        QByteArray encoded() const;
        // Throws std::runtime_error when a required key is missing or mistyped.
        static Record decode(const QByteArray &bytes);
    };

    enum class FailureKind {
        invalidArtifact,
        unknownLabel,
        unknownParticipant,
        unknownTurn,
        invalidName,
        conflict,
        semanticRevisionExhausted
    };
    class Failure : public DescribedError<FailureKind> {
    public:
        explicit Failure(FailureKind kind);
        static QString message(FailureKind kind);
    };

    struct ResolvedTurn {
        QString id;
        int ordinal = 0;
        std::optional<QString> rawLabel;
        std::optional<QString> participantKey;
        QString speakerLabel;
        QString displayName;
        std::optional<QString> colorToken;
        std::optional<QString> recognizedPersonID;
        bool isUnknown = true;
        double startTime = 0;
        double endTime = 0;
        QString originalText;
        QString text;
        bool reviewed = false;
        std::optional<TranscriptSource> source;
        bool isCurrentUserCandidate = false;
        bool operator==(const ResolvedTurn &) const = default;
    };
    struct ResolvedParagraph {
        QString id;
        QStringList turnIDs;
        QList<int> ordinals;
        std::optional<QString> rawLabel;
        std::optional<QString> participantKey;
        QString speakerLabel;
        QString displayName;
        std::optional<QString> colorToken;
        std::optional<QString> recognizedPersonID;
        bool isUnknown = true;
        double startTime = 0;
        double endTime = 0;
        QString originalText;
        QString text;
        QSet<int> reviewedOrdinals;
        std::optional<TranscriptSource> source;
        bool isCurrentUserCandidate = false;
        bool operator==(const ResolvedParagraph &) const = default;
    };

    // Stored state.
    QString artifactURL; // a local file path
    QString digest;
    RecognitionResult result;
    QMap<QString, Participant> participants;
    QMap<QString, QString> labelAssignments;
    QMap<int, TurnOverride> turnOverrides;
    QMap<int, TurnReview> turnReviews;
    QMap<int, TranscriptSource> sourceAssignments;
    std::optional<QString> finalRecordURL;
    std::optional<QString> version; // digest of the names file as read or written; none: missing
    int loadedSchema = 0;
    quint64 semanticRevision = 0;
    QString semanticDigest;
    std::optional<Publication> publication;

    static inline const QString unknownLabel = QStringLiteral("spk_-1");
    static constexpr qint64 maximumFileBytes = 8'000'000;

    // The names file of this state, and the transcript beside it.
    QString namesFileURL() const;
    static QString namesFileURL(const QString &artifactURL);
    static QString transcriptURL(const QString &namesFileURL);
    QString artifactFileName() const;

    // Resolution: pure reads of the state.
    QStringList labels() const;
    std::optional<QString> participantKey(const QString &rawLabel) const;
    QString deterministicKey(const QString &rawLabel) const;
    QStringList orderedParticipantKeys() const;
    QMap<QString, QString> participantFallbackLabels() const;
    static QString colorToken(const QString &participantKey);
    QList<ResolvedTurn> resolvedTurns() const;
    QList<ResolvedParagraph> resolvedParagraphs() const;
    static bool canAppend(const ResolvedTurn &turn, const ResolvedParagraph &paragraph);
    static QString joinedParagraphText(const QString &a, const QString &b);
    QString publishedText() const;
    static RecognitionResult projectedResult(const RecognitionResult &result, double startTime, double endTime);
    static QString fingerprint(const QByteArray &bytes) { return noteTakerFingerprint(bytes); }

    // Normalisation, always in this order: remove the automatic unknown assignment,
    // install deterministic participants, coalesce named ones, prune.
    void removeLegacyAutomaticHistoricalUnknownAssignment();
    void installDeterministicParticipantsForUnassignedLabels();
    void installExplicitLegacyParticipantIfNeeded(const QString &rawLabel);
    void coalesceNamedParticipants();
    void mergeParticipantKeys(const QSet<QString> &sources, const QString &target);
    void pruneUnreferencedParticipants();
    void normalise();
    static QString comparisonName(const QString &displayName);

    QString computedSemanticDigest() const;
    static QString semanticDigestOf(const Record &record);
    std::optional<QString> inferredTranscriptDigest(const NoteTakerBoundedRead &read) const;

    // Validation of a stored record's fields.
    QMap<QString, QString> validated(const QMap<QString, QString> &names) const;
    static QMap<QString, Participant> validatedParticipants(const QMap<QString, Participant> &participants);
    QMap<int, TurnOverride> validatedTurnOverrides(const QMap<QString, TurnOverride> &overrides,
                                                   const QMap<QString, Participant> &participants) const;
    QMap<int, TurnReview> validatedTurnReviews(const QMap<QString, TurnReview> &reviews) const;

    // Loading: the artifact and the names file beside it, checked and normalised.
    // Writes nothing.
    static NoteTakerSpeakerNames load(const QString &artifactURL, const std::optional<QString> &finalRecordURL,
                                      const NoteTakerBoundedRead &read);
    static std::pair<RecognitionResult, QMap<int, TranscriptSource>> decodedArtifact(const QByteArray &bytes);

    // The schema-4 record of this state, with the given journal.
    Record record(const std::optional<Publication> &journal) const;

    // A names-file write the store gave up on after it started: what it left behind,
    // and the text that was to be written, so nothing of the naming is lost.
    class SavingFailure : public std::exception {
    public:
        NoteTakerDocumentStore::SaveFailure storageFailure;
        QString preparedFinal;
        QString targetURL;
        QString artifactURL;
        std::optional<QString> finalRecordURL;
        QString artifactDigest;
        QString semanticDigest;
        quint64 semanticRevision = 0;

        SavingFailure(NoteTakerDocumentStore::SaveFailure failure, QString prepared, QString target,
                      QString artifact, std::optional<QString> finalRecord, QString digest, QString semantic,
                      quint64 revision);
        // The underlying error's description, " — ", the store's recovery location.
        QString localizedDescription() const;
        const char *what() const noexcept override { return m_what.constData(); }

    private:
        QByteArray m_what;
    };

    // Writes this state, normalised, into its names file as a schema-4 record by
    // compare-and-swap through the meeting's store, continuing the semantic revision
    // from what is on disk and starting the publication journal when there is none.
    // With a preimage the write lands only while "transcript.md" still has it.
    // Returns the state as written.
    QCoro::Task<NoteTakerSpeakerNames> saving(std::shared_ptr<NoteTakerDocumentStore> store, quint64 revision,
                                              std::optional<QString> publicationPreimageDigest,
                                              std::shared_ptr<NoteTakerCommitAuthority> authority,
                                              std::optional<MeetingAudioFileIdentity> trustedIdentity,
                                              CancellationToken cancel = {}) const;
};

} // namespace brintovale
