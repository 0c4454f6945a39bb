/*
 * Holds the state of one dictation run and the calls that move it along. Audio enters through the
 * feed, finished sentences collect in m_entries, and their refined texts count only once a written
 * sidecar has confirmed them in m_durableResults. A run is made with create, because its
 * coroutines and callbacks need a shared_ptr to it. Ending the run and closing its sidecar are
 * one-way: neither flag is set back, so each run needs a new object.
 */
#pragma once
#include "Services/History/TwoStageSidecar.h"
#include "Services/TwoStageDictation/Run/SentenceRefinementScheduler.h"
#include "Services/TwoStageDictation/Run/TwoStageDecoderPipeline.h"
#include "Services/TwoStageDictation/Run/TwoStageSidecarWriter.h"
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"

#include <QPromise>
#include <map>
#include <set>
#include <memory>
#include <optional>

namespace brintovale {

struct TwoStageCaptureSink;

// Owns one two-stage run: the feed the capture writes into, the streaming first
// pass, per-sentence refinement and the sidecar, resolved into exactly one
// prepared result or one error. Main thread only.
class TwoStageDictationCoordinator : public std::enable_shared_from_this<TwoStageDictationCoordinator> {
public:
    using Deadline = std::function<QCoro::Task<>()>;

    // A finished stretch of audio. Without a task it is silence, which gives no text but still
    // fills its sample range.
    struct Entry {
        StreamingDecoderEvent event;
        std::optional<SentenceRefinementTask> task;
    };

    static std::shared_ptr<TwoStageDictationCoordinator>
    create(QUuid sessionID, QString archiveURL, QUuid sourceEventID, TwoStageProcessorChoice choice,
           TwoStageLimits limits, std::shared_ptr<TwoStageStreamingDecoding> decoder,
           std::shared_ptr<TwoStageSentencePCMStore> bank, std::shared_ptr<SentenceRefining> refiner,
           std::shared_ptr<TwoStageSidecarPersisting> writer, Deadline deadline,
           std::function<void()> onConsumerExit, std::function<void(const QString &)> onPreview);

    // Takes the process-wide decoder lease and starts the first pass and the deadline.
    void start();
    // What the capture session calls, on its thread: straight into the feed.
    TwoStageCaptureSink captureSink() const;
    // Goes straight to the feed, which has its own lock, so it touches no main-thread state.
    void yield(TwoStageCaptureEvent event) const { m_inbox->yield(std::move(event)); }

    // Only the first call counts. Pass save as false when the sidecar itself could not be written,
    // as saveLoop does.
    void terminate(const TwoStageDictationError &error, bool save);
    // The run's one outcome; throws the run's error.
    QCoro::Task<TwoStagePreparedResult> result();
    // A hand-off whose result is this run's and whose cancel terminates it.
    std::shared_ptr<TwoStageDictationHandoff>
    makeHandoff(std::shared_ptr<PreparedDictationDeliveryTarget> deliveryTarget = nullptr);

    // Steps of the run, public for the owner and its tests.
    void publishPreview();
    // Moves the run on when nothing is outstanding; otherwise it returns and relies on a later
    // call.
    void recheck();
    // Not a plain read: each call raises the revision.
    TwoStageSidecar snapshot();
    // Takes the snapshot at once but may write it later, after the write now going. Does nothing
    // once the sidecar is closed.
    void requestSave();
    QCoro::Task<> closeSidecarIfTerminal();
    void releaseDecoderLease();

    const QUuid sessionID;
    const QUuid sourceEventID;
    const QString archiveURL;
    // Derived from archiveURL, so it must stay declared after it.
    const QString sidecarURL;
    // Stays true after a result has been prepared; only terminate makes it false.
    bool isActive() const { return m_active; }
    const std::optional<TwoStageDictationError> &failure() const { return m_failure; }
    QString phase() const { return m_phase; }
    int generation() const { return m_generation; }
    int revision() const { return m_revision; }
    bool ownsDecoderLease() const { return m_ownsDecoderLease; }
    bool sidecarClosed() const { return m_sidecarClosed; }
    bool isSaving() const { return m_saving; }
    const std::vector<Entry> &entries() const { return m_entries; }
    const std::optional<TwoStagePreparedResult> &prepared() const { return m_prepared; }
    std::shared_ptr<SentenceRefinementScheduler> scheduler() const { return m_scheduler; }
    std::shared_ptr<TwoStagePCMFeed> inbox() const { return m_inbox; }
    std::size_t waiterCount() const { return m_waiters.size(); }

    // For owners that feed the run by hand (tests, replays).
    void addEntry(Entry entry) { m_entries.push_back(std::move(entry)); }
    void setLiveDraft(const StreamingDecoderEvent &event) { m_liveDrafts[event.sentenceSequence] = event; }
    // Sets the pipeline's total only. recheck also needs the feed to have ended with the same
    // number.
    void setEnded(qint64 ended) { m_ended = ended; }
    // Skips the comparison with a written sidecar that markDurableResults makes.
    void markDurable(const SentenceRefinementTask::ID &id) { m_durableResults.insert(id); }

    // The session that holds the streaming decoder, process-wide.
    static std::optional<QUuid> &decoderOwner();

    static inline const QString pendingOrFailedAudio = QStringLiteral("Pending/failed nonzero audio");
    static inline const QString decoderBusy = QStringLiteral("Streaming decoder is in use by another run");

private:
    TwoStageDictationCoordinator(QUuid sessionID, QString archiveURL, QUuid sourceEventID,
                                 TwoStageProcessorChoice choice, TwoStageLimits limits,
                                 std::shared_ptr<TwoStageStreamingDecoding> decoder,
                                 std::shared_ptr<TwoStageSentencePCMStore> bank,
                                 std::shared_ptr<SentenceRefining> refiner,
                                 std::shared_ptr<TwoStageSidecarPersisting> writer, Deadline deadline,
                                 std::function<void()> onConsumerExit, std::function<void(const QString &)> onPreview);
    using Waiter = std::shared_ptr<QPromise<TwoStagePreparedResult>>;

    void resolve(const std::optional<TwoStagePreparedResult> &success, const std::optional<TwoStageDictationError> &error);
    void handle(const TwoStagePipelineUpdate &update);
    void recordChanged(const SentenceRefinementRecord &record);
    void markDurableResults(const TwoStageSidecar &written);
    static QCoro::Task<> consume(std::shared_ptr<TwoStageDictationCoordinator> self);
    static QCoro::Task<> saveLoop(std::shared_ptr<TwoStageDictationCoordinator> self);
    static QCoro::Task<> cleanUp(std::shared_ptr<TwoStageDictationCoordinator> self);
    static QCoro::Task<> watchDeadline(std::shared_ptr<TwoStageDictationCoordinator> self,
                                       std::shared_ptr<CancellationSource> cancelled);

    bool m_ownsDecoderLease = false;
    const TwoStageProcessorChoice m_choice;
    // Read once at construction, because the refiner itself is handed on to the scheduler.
    const QString m_processorID;
    std::shared_ptr<TwoStagePCMFeed> m_inbox;
    std::shared_ptr<TwoStageDecoderPipeline> m_pipeline;
    std::shared_ptr<TwoStageSentencePCMStore> m_bank;
    std::shared_ptr<SentenceRefinementScheduler> m_scheduler;
    std::shared_ptr<TwoStageSidecarPersisting> m_writer;
    std::function<void(const QString &)> m_onPreview;
    Deadline m_deadline;
    std::function<void()> m_onConsumerExit;
    bool m_consumerRunning = false;
    // Source of the running deadline, empty when there is none. watchDeadline also compares it to
    // tell whether its own deadline still applies.
    std::shared_ptr<CancellationSource> m_timeout;
    // In order of arrival, which recheck requires to be the order of the audio, with no gaps.
    std::vector<Entry> m_entries;
    // Drafts of unfinished sentences, keyed by sequence; the map's order is their order in the
    // preview.
    std::map<int, StreamingDecoderEvent> m_liveDrafts;
    // Results whose text was found in a completed write. The preview shows refined text, and
    // recheck accepts it, only for these.
    std::set<SentenceRefinementTask::ID> m_durableResults;
    // 0 until terminate raises it to 1, which separates snapshots taken before the end from later
    // ones.
    int m_generation = 0;
    bool m_active = true;
    // The total reported by the pipeline, so it is set after the pipeline has reached the end, not
    // when capture stops.
    std::optional<qint64> m_ended;
    std::optional<TwoStageDictationError> m_failure;
    // Moves from live to prepared or failed. A prepared run can still become failed, for instance
    // when its last write fails.
    QString m_phase = QStringLiteral("live");
    int m_revision = 0;
    // The one snapshot waiting to be written; a newer one replaces it.
    std::optional<TwoStageSidecar> m_desired;
    // True from the request that starts saveLoop until the writes are drained or one fails, so a
    // single loop runs at a time.
    bool m_saving = false;
    bool m_sidecarClosed = false;
    // Set before its own sidecar is written, so a value here is not yet the outcome.
    std::optional<TwoStagePreparedResult> m_prepared;
    // One promise for each pending result call; resolve empties the map.
    std::map<QUuid, Waiter> m_waiters;
};

} // namespace brintovale
