#pragma once
#include "Services/TwoStageDictation/Run/TwoStagePCMFeed.h"
#include "Services/TwoStageDictation/Run/TwoStageSentencePCMStore.h"
#include "Services/TwoStageDictation/Run/TwoStageStreamingDecoding.h"
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"

#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace brintovale {

// What the first pass tells its owner.
struct TwoStagePipelineUpdate {
    // The open sentence's newer draft.
    struct Draft { StreamingDecoderEvent event; };
    // A closed sentence with text: its refinement task, its audio in the bank.
    struct Sentence { StreamingDecoderEvent event; SentenceRefinementTask task; };
    // A closed stretch without text.
    struct Silence { StreamingDecoderEvent event; };
    // The capture ended at this watermark and every sentence before it is closed.
    struct Ended { qint64 totalSamples = 0; };
    std::variant<Draft, Sentence, Silence, Ended> value;
    template <typename T> const T *as() const { return std::get_if<T>(&value); }
};

// Feeds the capture's samples to the streaming decoder, cuts each closed sentence's
// audio into the bank, and reports drafts, sentences and silent stretches.
class TwoStageDecoderPipeline {
public:
    using Update = std::function<void(const TwoStagePipelineUpdate &)>;

    TwoStageDecoderPipeline(QUuid sessionID, QString archiveURL, SentenceProcessorID processor,
                            std::shared_ptr<TwoStageStreamingDecoding> decoder,
                            std::shared_ptr<TwoStageSentencePCMStore> bank, TwoStageLimits limits);

    // Ends when the capture's end was decoded, or the feed stops or fails; decoder
    // and bank failures propagate.
    QCoro::Task<> run(std::shared_ptr<TwoStagePCMFeed> feed, Update update);
    QCoro::Task<> cancel();

    const QUuid sessionID;
    std::shared_ptr<TwoStageStreamingDecoding> decoder() const { return m_decoder; }
    qint64 covered() const { return m_covered; }

    static inline const QString sentenceTooLong = QStringLiteral("Sentence exceeds its sample limit");

private:
    void handle(const std::vector<StreamingDecoderEvent> &events, const Update &update);

    const QString m_archiveURL;
    const SentenceProcessorID m_processor;
    std::shared_ptr<TwoStageStreamingDecoding> m_decoder;
    std::shared_ptr<TwoStageSentencePCMStore> m_bank;
    const TwoStageLimits m_limits;
    std::vector<float> m_pending; // samples from m_covered on
    qint64 m_covered = 0;
    qint64 m_received = 0;
    int m_sequence = 0;
    bool m_started = false;
};

} // namespace brintovale
