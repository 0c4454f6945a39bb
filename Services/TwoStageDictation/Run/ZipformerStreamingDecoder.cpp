/*
 * Turns a stream of 16 kHz samples into draft and sentence-closing events. A session runs start,
 * then append for consecutive blocks, then finish or cancel; appendBlocking cuts blocks into
 * 160-sample frames, endFrame judges each by its energy, and closeSentence emits the final text
 * and clears the stream for the next sentence. The coroutine versions queue the same blocking
 * calls on one worker. The library class at the top adapts a whole-clip speech model to the handle
 * interface by buffering the open sentence, so decoding cost grows with its length until a cut.
 */
#include "Services/TwoStageDictation/Run/ZipformerStreamingDecoder.h"

#include "Platform/Logging/AppLog.h"
#include "Platform/SpeechModels/SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"

#include <QFileInfo>
#include <cmath>
#include <cstring>
#include <qcoro/qcorofuture.h>

namespace brintovale {

// ---- the library over the speech models ----

namespace {

// Handles are plain heap objects behind void pointers, so each one must go back to the destroy
// call of its own kind, where the cast restores the type for delete.
class SpeechModelStreamingLibrary : public StreamingRecognizerLibrary {
public:
    explicit SpeechModelStreamingLibrary(std::shared_ptr<SpeechModelLibrary> models) : m_models(std::move(models)) {}

    struct Recognizer {
        std::shared_ptr<SpeechRecognitionModel> model;
    };
    struct Stream {
        std::vector<float> samples;
    };

    Handle createRecognizer(const std::vector<const char *> &configuration) override
    {
        SpeechModelSource source;
        for (const char *entry : configuration) {
            const QString text = QString::fromUtf8(entry);
            // Entries with other prefixes, such as the sample rate, are ignored. The offsets 10
            // and 11 are the lengths of the two prefixes.
            if (text.startsWith(QStringLiteral("model-dir=")))
                source.directory = text.mid(10);
            else if (text.startsWith(QStringLiteral("repository=")))
                source.repositoryID = text.mid(11);
        }
        try {
            auto model = m_models->loadRecognitionModel(source);
            if (!model)
                return nullptr;
            return new Recognizer{std::move(model)};
        } catch (const std::exception &e) {
            // A load that throws is logged and reported as null, the same sign as a load that
            // yields no model, so callers test for one thing.
            AppLog(QStringLiteral("TwoStage")).error(QStringLiteral("Streaming recognizer not loaded: ")
                                                     + QString::fromUtf8(e.what()));
            return nullptr;
        }
    }
    void destroyRecognizer(Handle recognizer) override { delete static_cast<Recognizer *>(recognizer); }
    Handle createStream(Handle) override { return new Stream; }
    void destroyStream(Handle stream) override { delete static_cast<Stream *>(stream); }
    void acceptWaveform(Handle stream, const float *samples, int count) override
    {
        auto &buffer = static_cast<Stream *>(stream)->samples;
        buffer.insert(buffer.end(), samples, samples + count);
    }
    QString decode(Handle recognizer, Handle stream) override
    {
        const auto &buffer = static_cast<Stream *>(stream)->samples;
        if (buffer.empty())
            return {};
        // The drafts decode the sentence so far, each a longer clip of the same start.
        SpeechDecodeOptions options;
        options.keepWork = true;
        return static_cast<Recognizer *>(recognizer)->model->decode(buffer, 16000, options).trimmed();
    }
    // Empties the buffer but keeps the stream handle valid, which lets one stream serve all the
    // sentences of a session.
    void reset(Handle, Handle stream) override { static_cast<Stream *>(stream)->samples.clear(); }

private:
    std::shared_ptr<SpeechModelLibrary> m_models;
};

using Failure = ZipformerStreamingDecoder::Failure;

Failure failure(Failure::Kind kind) { return Failure(kind); }

} // namespace

std::shared_ptr<StreamingRecognizerLibrary> makeSpeechModelStreamingLibrary(std::shared_ptr<SpeechModelLibrary> models)
{
    return std::make_shared<SpeechModelStreamingLibrary>(std::move(models));
}

// Handles are nulled and the list is cleared as they are released, so a second call, such as the
// destructor's after an explicit unload, finds nothing to do.
void ZipformerNativeState::unload()
{
    if (stream) {
        library->destroyStream(stream);
        stream = nullptr;
    }
    if (recognizer) {
        library->destroyRecognizer(recognizer);
        recognizer = nullptr;
    }
    // These strings come from strdup, hence free and not delete.
    for (char *s : strings)
        std::free(s);
    strings.clear();
}

const char *ZipformerStreamingDecoder::Failure::what() const noexcept
{
    switch (kind) {
    case Kind::modelFileUnavailable: return "Streaming model file unavailable";
    case Kind::invalidPCM: return "Invalid PCM sample";
    case Kind::discontinuity: return "PCM discontinuity";
    case Kind::invalidModelDirectory: return "Invalid streaming model directory";
    case Kind::invalidEndpointConfiguration: return "Invalid endpoint configuration";
    case Kind::invalidSampleRange: return "Invalid sample range";
    case Kind::noActiveSession: return "No active decoder session";
    case Kind::sessionMismatch: return "Decoder session mismatch";
    case Kind::reusedSessionID: return "Decoder session identifier reused";
    case Kind::invalidFinishPadding: return "Invalid finish padding";
    case Kind::nativeCreationFailed: return "Streaming recognizer creation failed";
    case Kind::nativeResultUnavailable: return "Streaming recognizer result unavailable";
    }
    return "Streaming decoder failure";
}

// ---- the decoder ----

ZipformerStreamingDecoder::ZipformerStreamingDecoder(ModelFiles files, EndpointConfiguration endpoint,
                                                     std::shared_ptr<StreamingRecognizerLibrary> library)
    : m_files(std::move(files)), m_endpoint(endpoint),
      m_native(std::make_shared<ZipformerNativeState>(std::move(library))),
      m_executor(std::make_unique<SerialExecutor>("two-stage-decoder"))
{
    const QFileInfo dir(m_files.directory);
    if (m_files.directory.isEmpty() || !dir.isDir())
        throw failure(Failure::Kind::invalidModelDirectory);
    const QString config = m_files.directory + QStringLiteral("/config.json");
    if (!QFileInfo(config).isFile()) {
        Failure f(Failure::Kind::modelFileUnavailable);
        f.url = config;
        throw f;
    }
    // Rejects NaN, infinity, zero and negative durations. The pause after speech may not exceed
    // the longest sentence either, or the length cut would come before the pause could be reached.
    auto valid = [](float v) { return std::isfinite(v) && v > 0; };
    if (!valid(m_endpoint.silenceWithoutSpeech) || !valid(m_endpoint.silenceWithSpeech)
        || !valid(m_endpoint.maximumSentenceSeconds)
        || m_endpoint.silenceWithSpeech > m_endpoint.maximumSentenceSeconds)
        throw failure(Failure::Kind::invalidEndpointConfiguration);
    // Copied because the converted bytes are a temporary; the copies stay with the native state
    // until it unloads, so the pointers passed to the library outlast this constructor.
    m_native->strings.push_back(strdup(("model-dir=" + m_files.directory).toUtf8().constData()));
    m_native->strings.push_back(strdup("sample-rate=16000"));
    std::vector<const char *> configuration(m_native->strings.begin(), m_native->strings.end());
    m_native->recognizer = m_native->library->createRecognizer(configuration);
    if (!m_native->recognizer) {
        m_native->unload();
        throw failure(Failure::Kind::nativeCreationFailed);
    }
}

ZipformerStreamingDecoder::~ZipformerStreamingDecoder()
{
    m_executor.reset(); // finish queued work before the handles go
}

// The common gate of append, finish and cancel: the id must match the open session and both
// handles must exist, otherwise it throws before the caller has changed anything.
ZipformerStreamingDecoder::Handles ZipformerStreamingDecoder::handles(const QUuid &sessionID) const
{
    if (!m_sessionID)
        throw failure(Failure::Kind::noActiveSession);
    if (*m_sessionID != sessionID)
        throw failure(Failure::Kind::sessionMismatch);
    if (m_native->recognizer && m_native->stream)
        return {m_native->recognizer, m_native->stream};
    throw failure(Failure::Kind::nativeCreationFailed);
}

void ZipformerStreamingDecoder::startBlocking(const QUuid &sessionID, qint64 absoluteStartSample)
{
    // Ids stay in this set after finish or cancel, so a session can never be reopened. Checked
    // first, so starting the open session again reports reuse, not a mismatch.
    if (m_usedSessionIDs.contains(sessionID))
        throw failure(Failure::Kind::reusedSessionID);
    if (m_sessionID)
        throw failure(Failure::Kind::sessionMismatch);
    if (absoluteStartSample < 0)
        throw failure(Failure::Kind::invalidSampleRange);
    if (!m_native->recognizer)
        throw failure(Failure::Kind::nativeCreationFailed);
    // The stream is made before any session state is written, so a failed start leaves the id
    // unused and no session open.
    m_native->stream = m_native->library->createStream(m_native->recognizer);
    if (!m_native->stream)
        throw failure(Failure::Kind::nativeCreationFailed);
    m_usedSessionIDs.insert(sessionID);
    m_sessionID = sessionID;
    // Positions follow the caller's numbering: a session started at 16000 has its first sentence
    // begin at 16000, and its first block must start there too.
    m_nextSample = absoluteStartSample;
    m_sentenceStart = absoluteStartSample;
    m_sentenceSequence = 0;
    m_revision = 0;
    m_draft.clear();
    m_speechSeen = false;
    m_trailingSilence = 0;
    m_sinceDraft = 0;
    m_frameEnergy = 0;
    m_frameFill = 0;
}

void ZipformerStreamingDecoder::closeSentence(Event::Kind kind, int padding, std::vector<Event> &out)
{
    const Handles h{m_native->recognizer, m_native->stream};
    QString text;
    // Without a speech frame the model is not run at all; the text stays empty and the event
    // becomes untranscribedAudio, whatever kind the caller asked for.
    if (m_speechSeen)
        text = m_native->library->decode(h.recognizer, h.stream).trimmed();
    if (text.isEmpty())
        kind = Event::Kind::untranscribedAudio;
    // The closing event takes the revision after the last draft: following drafts 1 and 2 it
    // carries 3. Padding is reported beside the range, not counted in it.
    out.push_back(Event{*m_sessionID, m_sentenceSequence, m_revision + 1, kind, text,
                        SampleRange{m_sentenceStart, m_nextSample}, padding});
    m_native->library->reset(h.recognizer, h.stream);
    m_sentenceSequence += 1;
    m_revision = 0;
    m_draft.clear();
    // The next sentence starts where this one ended, so ranges within a session join without gap
    // or overlap.
    m_sentenceStart = m_nextSample;
    m_speechSeen = false;
    m_trailingSilence = 0;
    m_sinceDraft = 0;
}

// Judges one full frame and then tests the cuts in order: pause after speech, long silence without
// speech, maximum length. A cut returns at once, so a frame yields at most one event, and a draft
// only when the sentence stays open.
void ZipformerStreamingDecoder::endFrame(std::vector<Event> &out)
{
    const double rms = std::sqrt(m_frameEnergy / std::max(1, m_frameFill));
    const int samples = m_frameFill;
    m_frameEnergy = 0;
    m_frameFill = 0;
    if (rms > speechRMS) {
        m_speechSeen = true;
        m_trailingSilence = 0;
    } else {
        m_trailingSilence += samples;
    }
    // Counts pauses after the first speech as well, so drafts keep their pace through a short
    // silence.
    if (m_speechSeen)
        m_sinceDraft += samples;

    const qint64 length = m_nextSample - m_sentenceStart;
    // With the default 0.8 s this is 12800 samples, or 80 quiet frames in a row; one louder frame
    // sets the count back to zero.
    if (m_speechSeen && m_trailingSilence >= qint64(m_endpoint.silenceWithSpeech * sampleRate)) {
        closeSentence(Event::Kind::endpoint, 0, out);
        return;
    }
    // The default 2.4 s is 38400 samples, measured from the sentence start, so long silence is
    // handed over in pieces and does not pile up in the stream.
    if (!m_speechSeen && length >= qint64(m_endpoint.silenceWithoutSpeech * sampleRate)) {
        closeSentence(Event::Kind::untranscribedAudio, 0, out);
        return;
    }
    // Cuts even in the middle of speech; the default 20 s is 320000 samples. This bounds the
    // buffer that each decode reads again.
    if (length >= qint64(m_endpoint.maximumSentenceSeconds * sampleRate)) {
        closeSentence(Event::Kind::endpoint, 0, out);
        return;
    }
    if (m_speechSeen && m_sinceDraft >= draftIntervalSamples) {
        // Reset before decoding, so a draft with unchanged text also waits another 8000 samples,
        // or 50 frames, for the next try.
        m_sinceDraft = 0;
        const QString text = m_native->library->decode(m_native->recognizer, m_native->stream).trimmed();
        // Unchanged text sends no event and uses no revision number, so draft revisions run 1, 2,
        // 3 within a sentence.
        if (text != m_draft) {
            m_draft = text;
            m_revision += 1;
            out.push_back(Event{*m_sessionID, m_sentenceSequence, m_revision, Event::Kind::draft, text,
                                SampleRange{m_sentenceStart, m_nextSample}, 0});
        }
    }
}

std::vector<ZipformerStreamingDecoder::Event>
ZipformerStreamingDecoder::appendBlocking(const std::vector<float> &samples, qint64 startSample, const QUuid &sessionID)
{
    const Handles h = handles(sessionID);
    // Blocks must follow each other exactly; a gap, an overlap or a repeated block throws with
    // both positions, and nothing has been consumed.
    if (startSample != m_nextSample) {
        Failure f(Failure::Kind::discontinuity);
        f.expected = m_nextSample;
        f.received = startSample;
        throw f;
    }
    // The whole block is checked before any of it reaches the stream, so a bad sample cannot leave
    // half a block behind. Exactly 1.0 and -1.0 pass.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i]) || std::fabs(samples[i]) > 1.0f) {
            Failure f(Failure::Kind::invalidPCM);
            f.index = int(i);
            throw f;
        }
    }
    std::vector<Event> out;
    std::size_t at = 0;
    while (at < samples.size()) {
        // Fills the open frame first, so frames do not depend on block sizes: with 100 samples
        // waiting, a block of 400 is taken as 60, 160 and 160, and the last 20 wait for the next
        // block.
        const int take = int(std::min<std::size_t>(frameSamples - m_frameFill, samples.size() - at));
        m_native->library->acceptWaveform(h.stream, samples.data() + at, take);
        for (int k = 0; k < take; ++k)
            m_frameEnergy += double(samples[at + k]) * samples[at + k];
        m_frameFill += take;
        // Must advance before endFrame, which uses this position as the end of the sentence range.
        m_nextSample += take;
        at += std::size_t(take);
        if (m_frameFill == frameSamples)
            endFrame(out);
    }
    return out;
}

std::vector<ZipformerStreamingDecoder::Event> ZipformerStreamingDecoder::finishBlocking(const QUuid &sessionID,
                                                                                        int paddingSamples)
{
    const Handles h = handles(sessionID);
    // Tested before any change, so a refused padding leaves the session open; the limit is 32000
    // samples.
    if (paddingSamples < 0 || paddingSamples > maxFinishPadding)
        throw failure(Failure::Kind::invalidFinishPadding);
    std::vector<Event> out;
    // The last frame may be short, so its energy is divided by its own count. Only the speech flag
    // matters now, since the sentence closes below in any case; without this, a short word at the
    // very end could go undecoded.
    if (m_frameFill > 0) {
        if (std::sqrt(m_frameEnergy / m_frameFill) > speechRMS)
            m_speechSeen = true;
        m_frameEnergy = 0;
        m_frameFill = 0;
    }
    if (paddingSamples > 0) {
        const std::vector<float> silence(std::size_t(paddingSamples), 0.0f);
        // The silence reaches the decoder as a tail for the last words, but the sample position
        // does not move.
        m_native->library->acceptWaveform(h.stream, silence.data(), paddingSamples);
    }
    // False when no sample arrived since the last cut or since the start; the session then ends
    // without an event.
    if (m_nextSample > m_sentenceStart)
        closeSentence(Event::Kind::inputFinished, paddingSamples, out);
    m_native->library->destroyStream(h.stream);
    m_native->stream = nullptr;
    m_sessionID.reset();
    m_draft.clear();
    return out;
}

void ZipformerStreamingDecoder::cancelBlocking(const QUuid &sessionID)
{
    // Called for its checks alone: a wrong or closed session throws here. The open sentence is
    // then dropped without an event.
    handles(sessionID);
    m_sessionID.reset();
    if (m_native->stream) {
        m_native->library->destroyStream(m_native->stream);
        m_native->stream = nullptr;
    }
    m_draft.clear();
}

void ZipformerStreamingDecoder::unload()
{
    m_sessionID.reset();
    m_draft.clear();
    // The recognizer is made only in the constructor, so any start after this fails with
    // nativeCreationFailed.
    m_native->unload();
}

QCoro::Task<> ZipformerStreamingDecoder::start(QUuid sessionID, qint64 absoluteStartSample)
{
    auto work = m_executor->run<void>([this, sessionID, absoluteStartSample] {
        startBlocking(sessionID, absoluteStartSample);
    });
    co_await work;
}

QCoro::Task<std::vector<StreamingDecoderEvent>>
ZipformerStreamingDecoder::append(std::shared_ptr<const std::vector<float>> samples, qint64 startSample, QUuid sessionID)
{
    // The shared pointer is captured by value, which keeps the samples alive until the worker has
    // read them.
    auto work = m_executor->run<std::vector<Event>>([this, samples, startSample, sessionID] {
        return appendBlocking(*samples, startSample, sessionID);
    });
    co_return co_await work;
}

QCoro::Task<std::vector<StreamingDecoderEvent>> ZipformerStreamingDecoder::finish(QUuid sessionID, int paddingSamples)
{
    auto work = m_executor->run<std::vector<Event>>([this, sessionID, paddingSamples] {
        return finishBlocking(sessionID, paddingSamples);
    });
    co_return co_await work;
}

QCoro::Task<> ZipformerStreamingDecoder::cancel(QUuid sessionID)
{
    auto work = m_executor->run<void>([this, sessionID] { cancelBlocking(sessionID); });
    co_await work;
}

} // namespace brintovale
