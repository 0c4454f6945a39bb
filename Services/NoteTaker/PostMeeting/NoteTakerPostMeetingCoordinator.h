#pragma once
#include "Errors/DescribedError.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/FileJobs/ImportedTranscriptionTypes.h"
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/PostMeeting/PostMeetingFiles.h"
#include "Services/NoteTaker/Transcripts/NoteTakerPublicationReceipt.h"
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerCommitAuthority.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"
#include "Services/Recognition/RecognitionResult.h"

#include <QObject>
#include <QUuid>
#include <qcoro/qcorotask.h>

namespace brintovale {

enum class MeetingAudioSource { microphone, system };
QString meetingAudioSourceName(MeetingAudioSource source);
std::optional<MeetingAudioSource> meetingAudioSourceFromName(const QString &name);

// One piece of a continuous track: captured audio or zero fill inserted where the
// source recorded nothing, anchored on the meeting timeline.
struct MeetingTimelineRange {
    enum class Kind { capturedPCM, insertedZeroFill };
    Kind kind = Kind::capturedPCM;
    qint64 outputStartFrame = 0;
    qint64 frameCount = 0;
    double sessionStart = 0;
    std::optional<double> clockEnd;
    bool operator==(const MeetingTimelineRange &) const = default;

    CanonicalJson toJson() const;
    static std::optional<MeetingTimelineRange> fromJson(const QJsonValue &value);
    // A complete, consistent timeline of a track of frameCount frames at sampleRate.
    static bool validTimeline(const QList<MeetingTimelineRange> &ranges, qint64 frameCount, double sampleRate);
};

// What the audio preparation hands the pipeline: the published manifest and one
// continuous track per source.
struct MeetingPreparedAudio {
    struct SignalRange {
        double sessionStart = 0;
        double outputStart = 0;
        double duration = 0;
    };
    struct Track {
        MeetingAudioSource source = MeetingAudioSource::microphone;
        QString url;
        double sampleRate = 0;
        double duration = 0;
        QList<SignalRange> signalRanges;
        QString outputDigest;
        QList<MeetingTimelineRange> timelineRanges;
    };
    QString manifestURL;
    QList<Track> tracks;
};

// Carries one meeting from its saved per-source audio to a published draft transcript
// through one file-transcription job per source. Every decision is first written to
// "post-meeting-transcription.json" in the meeting folder, so a quit, crash, failure or
// retry continues where it stopped. Main thread.
class NoteTakerPostMeetingCoordinator : public QObject {
    Q_OBJECT
public:
    enum class Phase { awaitingTranscription, preparing, transcribing, applying, correcting, completed, failed, cancelled };
    static QString phaseName(Phase phase);
    static std::optional<Phase> phaseFromName(const QString &name);

    struct Range {
        double sessionStart = 0;
        double outputStart = 0;
        double duration = 0;
        bool operator==(const Range &) const = default;
    };
    struct Artifact {
        QString relativePath;
        QString digest;
        bool operator==(const Artifact &) const = default;
    };
    struct Track {
        MeetingAudioSource source = MeetingAudioSource::microphone;
        QString relativePath;
        QString digest;
        QList<Range> ranges;
        QString idempotencyKey;
        std::optional<QUuid> attemptID;
        std::optional<int> mappingVersion;
        std::optional<double> sampleRate;
        std::optional<qint64> frameCount;
        std::optional<QList<MeetingTimelineRange>> timelineRanges;
        bool operator==(const Track &) const = default;
    };
    struct DraftPublication {
        int version = 1;
        QString kind = QStringLiteral("asr-draft");
        std::optional<QString> artifactDigest;
        std::optional<QString> draftDigest;
        std::optional<NoteTakerPublicationReceipt> semanticTakeover;
        std::optional<NoteTakerPublicationReceipt> semanticReceipt;
        bool operator==(const DraftPublication &) const = default;
    };
    struct Record {
        std::optional<DraftPublication> draftPublication;
        int schema = 2;
        QUuid intentID;
        Phase phase = Phase::awaitingTranscription;
        std::optional<Artifact> manifest;
        QList<Track> tracks;
        bool includeTimestamps = true;
        bool identifySpeakers = true;
        std::optional<Artifact> artifact;
        std::optional<QString> transcriptPreimageDigest;
        bool applied = false;
        std::optional<Phase> failureStage;
        std::optional<QString> error;
        std::optional<QStringList> warnings;
        bool operator==(const Record &) const = default;

        QByteArray encoded() const;
        // Throws std::runtime_error for a missing key, a wrong type or an unknown word.
        static Record decode(const QByteArray &bytes);
    };

    enum class FailureKind {
        jobFailed,
        takeoverRequired,
        corrupt,
        unavailable,
        sourceChanged,
        structuredResultMissing,
        unknownTimeMapping,
        unverifiedPadding
    };
    class Failure : public DescribedError<FailureKind> {
    public:
        explicit Failure(FailureKind kind);
        Failure(FailureKind kind, QString message); // jobFailed: the job's own text
        static QString message(FailureKind kind);
    };

    // The speaker-transcript artifact: all sources merged on the meeting timeline.
    struct SourceArtifact {
        RecognitionResult result;
        QList<MeetingAudioSource> sources;
        std::optional<QStringList> warnings;
        QByteArray encoded() const;
    };

    using Submission = TranscriptionJobManager::Submission;
    struct Dependencies {
        std::function<QCoro::Task<MeetingPreparedAudio>()> prepare;
        std::function<QCoro::Task<Submission>(ImportedTranscriptionRequest)> submit;
        std::function<std::optional<JobSnapshot>(QUuid)> snapshot;
        std::function<std::optional<JobSnapshot>(QString)> find;
        std::function<QCoro::Task<Submission>(QUuid)> retry;
        std::function<void(QUuid)> cancel;
        std::function<QCoro::Task<>(QString artifactURL, NoteTakerPostMeetingCoordinator *)> apply;
        std::function<QCoro::Task<>()> correct; // none in this system
        std::function<std::optional<QString>()> capturePreimage;
        std::function<void()> cancelCorrection;
        std::function<bool()> isCurrent;
        // One polling interval; throws CancellationError when the token is cancelled.
        std::function<QCoro::Task<>(CancellationToken)> sleep;

        static Dependencies manager(TranscriptionJobManager *manager,
                                    std::function<QCoro::Task<MeetingPreparedAudio>()> prepare,
                                    std::function<QCoro::Task<>(QString, NoteTakerPostMeetingCoordinator *)> apply,
                                    std::function<bool()> isCurrent,
                                    std::function<std::optional<QString>()> capturePreimage);
    };

    static inline const QString recordFileName = QStringLiteral("post-meeting-transcription.json");
    static constexpr qint64 maximumRecordBytes = 8'000'000;
    static constexpr qint64 maximumSampleRate = 768'000;

    // Adopts the folder's record or starts a new one; writes nothing. `checkParents`
    // re-validates the folders above the meeting (throws) before every write.
    NoteTakerPostMeetingCoordinator(QString folder, Dependencies dependencies, PostMeetingFiles files,
                                    std::function<void()> checkParents = {}, QObject *parent = nullptr);

    static Record validatedNativeRecord(const QByteArray &bytes);
    // Whether a continuous-audio manifest holds what a track is bound by (its numbers in range).
    static bool mappingManifestDecodes(const QByteArray &bytes);
    static QString fingerprint(const QByteArray &bytes) { return noteTakerFingerprint(bytes); }

    const QString &folder() const { return m_folder; }
    const Record &record() const { return m_record; }
    bool isBusy() const { return m_busy; }
    bool isCancellationRequested() const { return m_cancellation; }
    QString phaseDescription() const;
    QString speakerTranscriptFileName() const;

    // Runs or resumes the pipeline; never throws: every outcome lands in the record.
    // `task` is the runner's own cancellation (quitting, another meeting opened).
    QCoro::Task<> run(bool retryFailed, CancellationToken task = {});
    void cancel();

    void authorizeDraft(const QString &preimage, const QStringList &warnings);
    void bindDraft(const QString &artifactDigest, const QString &draftDigest);

    // ---- Semantic takeover bookkeeping: the proof, in the record, of which speaker-named
    // publication is to replace the published draft and whether it was confirmed.

    // As the other constructor, with the identity (vault root down to an item of the
    // meeting) the runtime captured: the record is written only while the folders above
    // that item are still those folders, and the semantic writes are judged against it.
    NoteTakerPostMeetingCoordinator(QString folder, Dependencies dependencies, PostMeetingFiles files,
                                    std::optional<MeetingAudioFileIdentity> trustedIdentity, QObject *parent = nullptr);
    const std::optional<MeetingAudioFileIdentity> &trustedIdentity() const { return m_trustedIdentity; }

    // Runs `body` as the correction's preparation with busy and error bookkeeping; never
    // throws: a failure lands in the record's in-memory error. Does nothing while busy or
    // before the draft was applied.
    QCoro::Task<> prepareSemantic(std::function<QCoro::Task<>()> body, CancellationToken task = {});
    // Records `receipt` as the intent of the takeover while "transcript.md" still holds
    // the draft; an equal intent already bound writes nothing.
    QCoro::Task<> bindSemanticIntent(NoteTakerPublicationReceipt receipt, std::shared_ptr<NoteTakerDocumentStore> store,
                                     std::shared_ptr<NoteTakerCommitAuthority> authority, CancellationToken task = {});
    // Records the bound intent as confirmed once the names file journals exactly that
    // publication as complete and the transcript still holds it.
    QCoro::Task<> acknowledgeSemantic(NoteTakerPublicationReceipt receipt, NoteTakerSpeakerNames state,
                                      QString transcriptURL, std::shared_ptr<NoteTakerDocumentStore> store,
                                      std::shared_ptr<NoteTakerCommitAuthority> authority, CancellationToken task = {});
    // Throws unless the folder of `url` is still the trusted meeting folder.
    void validateSemanticParents(const QString &url) const;
    // The speaker-names state a record's bound takeover stands for, checked against the
    // artifact, the names file and the transcript `text`; none while no takeover is bound.
    // Reads only; throws sourceChanged when the files do not fit the record.
    static std::optional<NoteTakerSpeakerNames> semanticState(const Record &record, const QString &folder,
                                                              const QString &path, const QString &text);
    // The record write of the semantic flow: a compare-and-swap through the store, judged
    // together with the artifact and `sourceVersions` under one write permission.
    QCoro::Task<> persistSemantic(std::shared_ptr<NoteTakerDocumentStore> store,
                                  std::shared_ptr<NoteTakerCommitAuthority> authority,
                                  QList<std::pair<QString, NoteTakerDocumentStore::Version>> sourceVersions,
                                  CancellationToken task = {});

    // Internal steps, public for the tests that drive one step at a time.
    void persist();
    QCoro::Task<SourceArtifact> sourceArtifact();
    QString relative(const QString &url) const;
    QCoro::Task<QString> checked(Artifact artifact);
    QCoro::Task<QString> fileDigest(QString url);

Q_SIGNALS:
    void changed();

private:
    struct Binding {
        double sampleRate;
        qint64 frameCount;
        QList<MeetingTimelineRange> timeline;
    };
    QCoro::Task<Binding> requireMappingBinding(Track track);
    void setPhase(Phase phase);
    void checkpoint(const CancellationToken &task);
    void addWarning(const QString &warning);
    static void synchronize(const QString &path);

    QString m_folder;
    Dependencies m_dependencies;
    PostMeetingFiles m_files;
    std::function<void()> m_checkParents;
    Record m_record;
    bool m_busy = false;
    bool m_cancellation = false;
    std::optional<QByteArray> m_sidecarPreimage;
    std::optional<MeetingAudioFileIdentity> m_trustedIdentity;

    void requireSemanticCurrent(const CancellationToken &task) const;
};

} // namespace brintovale
