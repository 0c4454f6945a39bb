#pragma once
#include "Models/TwoStageProcessorChoice.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/TwoStageDictation/SentenceRefinement.h"

#include <QFuture>
#include <QPromise>
#include <QString>
#include <QUuid>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <variant>
#include <vector>

namespace brintovale {

class PreparedDictationDeliveryTarget;
struct RecordingArtifact;

// Bounds of one run, in 16 kHz mono samples (queueBlocks counts events).
struct TwoStageLimits {
    int queueBlocks = 0;
    int blockSamples = 0;
    int sentenceSamples = 0;
    int storedSamples = 0;
    qint64 totalSamples = 0;
};

// What the capture side feeds a run: numbered blocks, then one end.
struct TwoStageCaptureEvent {
    struct PCM {
        qint64 startSample = 0;
        std::shared_ptr<const std::vector<float>> samples;
    };
    struct Ended {
        qint64 totalSamples = 0;
        std::optional<QString> failure;
    };
    std::variant<PCM, Ended> value;

    static TwoStageCaptureEvent pcm(qint64 start, std::vector<float> samples)
    {
        return {PCM{start, std::make_shared<const std::vector<float>>(std::move(samples))}};
    }
    static TwoStageCaptureEvent ended(qint64 total, std::optional<QString> failure = std::nullopt)
    {
        return {Ended{total, std::move(failure)}};
    }
    const PCM *asPCM() const { return std::get_if<PCM>(&value); }
    const Ended *asEnded() const { return std::get_if<Ended>(&value); }
};

// A run's failure. Texts that reach the user carry a Chinese prefix followed
// directly by the English internal text.
class TwoStageDictationError : public std::exception {
public:
    enum class Kind {
        feed,
        refinement,
        persistence,
        model,
        unavailableProcessor,
        invalidArtifact,
        cancelled,
        deadlineExceeded,
        coverage
    };

    explicit TwoStageDictationError(Kind kind, QString payload = {});
    static TwoStageDictationError feed(QString text) { return TwoStageDictationError(Kind::feed, std::move(text)); }
    static TwoStageDictationError refinement(QString text) { return TwoStageDictationError(Kind::refinement, std::move(text)); }
    static TwoStageDictationError persistence(QString text) { return TwoStageDictationError(Kind::persistence, std::move(text)); }
    static TwoStageDictationError model(QString text) { return TwoStageDictationError(Kind::model, std::move(text)); }
    static TwoStageDictationError cancelled() { return TwoStageDictationError(Kind::cancelled); }

    Kind kind() const { return m_kind; }
    const QString &payload() const { return m_payload; }
    bool carriesText() const;
    QString localizedDescription() const;
    // The plain textual form the sidecar stores: `coverage`, or
    // `feed("Ended watermark mismatch")` for a case with a text.
    QString textualForm() const;
    const char *what() const noexcept override { return m_what.constData(); }

    friend bool operator==(const TwoStageDictationError &a, const TwoStageDictationError &b)
    {
        return a.m_kind == b.m_kind && a.m_payload == b.m_payload;
    }

private:
    Kind m_kind;
    QString m_payload;
    QByteArray m_what;
};

// The run's one outcome handed to the dictation session.
struct TwoStagePreparedResult {
    QString draftText;
    QString finalText;
    std::vector<SentenceRefinementRecord> sentences;
    qint64 sourceSampleCount = 0;
    std::vector<SampleRange> verifiedZeroRanges;
    QString sidecarURL;
};

// "localQwen" unless the stored value is "configuredText".
TwoStageProcessorChoice twoStageProcessorChoice(const std::optional<QString> &stored);

// The link between a recording that a two-stage run analysed and the session that
// finishes it. Main thread only; both flags are one-way.
class TwoStageDictationHandoff : public std::enable_shared_from_this<TwoStageDictationHandoff> {
public:
    using Prepare = std::function<QCoro::Task<TwoStagePreparedResult>(const RecordingArtifact &)>;

    TwoStageDictationHandoff(QUuid sessionID, QUuid sourceEventID, QString archiveURL,
                             std::shared_ptr<PreparedDictationDeliveryTarget> deliveryTarget, Prepare prepare,
                             std::function<void()> cancel);

    // Waits for the run's result for this recording. Throws invalidArtifact for
    // another recording, `cancelled` once the hand-off is cancelled, and
    // CancellationError when the caller's token is cancelled before the result.
    QCoro::Task<TwoStagePreparedResult> preparedResult(RecordingArtifact artifact,
                                                       CancellationToken caller = {});
    void cancel();

    const QUuid sessionID;
    const QUuid sourceEventID;
    const QString archiveURL;
    std::shared_ptr<PreparedDictationDeliveryTarget> deliveryTarget;
    bool isCancelled() const { return m_cancelled; }
    bool deliveryClaimed() const { return m_deliveryClaimed; }
    void claimDelivery() { m_deliveryClaimed = true; }
    std::size_t waiterCount() const { return m_waiters.size(); }

private:
    using Waiter = std::shared_ptr<QPromise<TwoStagePreparedResult>>;
    static QCoro::Task<> runPrepare(std::shared_ptr<TwoStageDictationHandoff> self, QUuid waiterID,
                                    RecordingArtifact artifact);
    bool matches(const RecordingArtifact &artifact) const;

    Prepare m_prepare;
    std::function<void()> m_cancelAction;
    bool m_cancelled = false;
    bool m_deliveryClaimed = false;
    std::map<QUuid, Waiter> m_waiters;
};

} // namespace brintovale
