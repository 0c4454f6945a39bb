/*
 * Moves captured blocks through the streaming decoder and turns its events into updates for the
 * owner. run() buffers samples in m_pending, and handle() removes them as the decoder closes
 * ranges, so the buffer starts at m_covered. Closed ranges must follow one another without gaps
 * and stay within the audio received. A violation, or a sentence over its limit, ends the run with
 * an exception.
 */
#include "Services/TwoStageDictation/Run/TwoStageDecoderPipeline.h"

#include <stdexcept>

namespace brintovale {

TwoStageDecoderPipeline::TwoStageDecoderPipeline(QUuid sessionID_, QString archiveURL, SentenceProcessorID processor,
                                                 std::shared_ptr<TwoStageStreamingDecoding> decoder,
                                                 std::shared_ptr<TwoStageSentencePCMStore> bank, TwoStageLimits limits)
    : sessionID(sessionID_), m_archiveURL(std::move(archiveURL)), m_processor(std::move(processor)),
      m_decoder(std::move(decoder)), m_bank(std::move(bank)), m_limits(limits)
{
}

void TwoStageDecoderPipeline::handle(const std::vector<StreamingDecoderEvent> &events, const Update &update)
{
    for (const StreamingDecoderEvent &event : events) {
        // A draft leaves m_pending and m_covered alone, since its sentence may still change.
        if (!event.closesSentence()) {
            update({TwoStagePipelineUpdate::Draft{event}});
            continue;
        }
        const SampleRange range = event.sampleRange;
        // With 16000 covered and 48000 received, the range 16000 to 40000 passes and removes 24000
        // samples from m_pending, leaving 8000. A range starting at 17000 would put the buffer out
        // of step, so it throws.
        if (range.lower != m_covered || range.upper < range.lower || range.upper > m_received)
            throw std::runtime_error("Decoder sentence range out of order");
        const qint64 n = range.count();
        // Text of blanks alone counts as silence: it creates no task and uses up no sequence
        // number.
        if (event.kind != StreamingDecoderEvent::Kind::untranscribedAudio && !event.text.trimmed().isEmpty()) {
            if (n > m_limits.sentenceSamples)
                throw std::runtime_error(sentenceTooLong.toStdString());
            SentenceRefinementTask task;
            task.id = {sessionID, m_sequence++, 1};
            task.audio = {m_archiveURL, range, 16000};
            task.draft = event.text;
            task.processor = m_processor;
            // The audio is copied to the bank before it is erased, and before the update, so the
            // owner can already find it there when told of the sentence.
            m_bank->insert(std::vector<float>(m_pending.begin(), m_pending.begin() + n), task.id);
            m_pending.erase(m_pending.begin(), m_pending.begin() + n);
            m_covered = range.upper;
            update({TwoStagePipelineUpdate::Sentence{event, std::move(task)}});
        } else {
            m_pending.erase(m_pending.begin(), m_pending.begin() + n);
            m_covered = range.upper;
            update({TwoStagePipelineUpdate::Silence{event}});
        }
    }
}

QCoro::Task<> TwoStageDecoderPipeline::run(std::shared_ptr<TwoStagePCMFeed> feed, Update update)
{
    co_await m_decoder->start(sessionID, 0);
    // Set only after start() succeeds, so cancel() does nothing if it failed. When the feed stops
    // or a later step throws, the flag stays set and cancel() still reaches the decoder.
    m_started = true;
    while (true) {
        std::optional<TwoStageCaptureEvent> event = co_await feed->next();
        if (!event)
            co_return; // stopped or failed: the owner reads why from the feed
        if (const auto *block = event->asPCM()) {
            m_pending.insert(m_pending.end(), block->samples->begin(), block->samples->end());
            // Updated before append(), because the events it returns may close ranges that reach
            // into this block.
            m_received = block->startSample + qint64(block->samples->size());
            // The open sentence may not grow past the bound the bank keeps per sentence.
            if (qint64(m_pending.size()) > qint64(m_limits.sentenceSamples) + m_limits.blockSamples)
                throw std::runtime_error(sentenceTooLong.toStdString());
            auto appended = m_decoder->append(block->samples, block->startSample, sessionID);
            const std::vector<StreamingDecoderEvent> events = co_await std::move(appended);
            handle(events, update);
        } else {
            const qint64 total = event->asEnded()->totalSamples;
            auto finished = m_decoder->finish(sessionID, 0);
            const std::vector<StreamingDecoderEvent> events = co_await std::move(finished);
            handle(events, update);
            // Cleared before the final update, so a cancel() made in response to it leaves the
            // finished decoder alone.
            m_started = false;
            update({TwoStagePipelineUpdate::Ended{total}});
            co_return;
        }
    }
}

QCoro::Task<> TwoStageDecoderPipeline::cancel()
{
    if (!m_started)
        co_return;
    // Cleared before the wait, so a second cancel() during it returns at once.
    m_started = false;
    auto cancelled = m_decoder->cancel(sessionID);
    co_await std::move(cancelled);
}

} // namespace brintovale
