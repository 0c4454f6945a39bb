#include "Platform/SpeechModels/Qwen3Library/Qwen3RecognitionModel.h"
#include "Platform/Core/PlatformText.h"

#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrStream.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Platform/Logging/AppLog.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

namespace brintovale {

// The live clip: samples wait in `pending` until the worker hands them to the
// stream (the stream's append takes the engine's lock, so it runs between
// decodes). A decode claims the stream while it looks at it.
struct Qwen3RecognitionModel::Live {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread worker;
    bool stop = false;
    bool active = false;  // a recording is live
    bool busy = false;    // the worker is appending, outside the lock
    bool claimed = false; // a decode holds the stream
    std::shared_ptr<qwen3::Qwen3AsrStream> stream; // made on first use
    std::vector<float> pending;
    size_t skip = 0; // live samples a decode had before they arrived here
    QString context;
    quint64 generation = 0;
    LiveStats stats;
};

Qwen3RecognitionModel::Qwen3RecognitionModel(QString repositoryID, std::unique_ptr<qwen3::Qwen3AsrEngine> engine)
    : m_repositoryID(std::move(repositoryID)), m_engine(std::move(engine)), m_loaded(m_engine != nullptr),
      m_live(std::make_unique<Live>())
{
}

Qwen3RecognitionModel::~Qwen3RecognitionModel() { stopLive(); }

bool Qwen3RecognitionModel::isLoaded() const { return m_loaded.load(); }

void Qwen3RecognitionModel::beginLive(const QString &context)
{
    Live &live = *m_live;
    std::lock_guard lock(live.mutex);
    if (live.stop || !m_engine)
        return;
    if (!live.worker.joinable()) {
        qwen3::Qwen3AsrEngine *engine = m_engine.get(); // outlives the worker: unload joins it first
        live.worker = std::thread([&live, engine] {
            std::unique_lock l(live.mutex);
            for (;;) {
                live.cv.wait(l, [&] { return live.stop || (live.active && !live.claimed && !live.pending.empty()); });
                if (live.stop)
                    return;
                if (!live.stream)
                    live.stream = engine->openStream(live.context);
                auto stream = live.stream;
                std::vector<float> batch;
                batch.swap(live.pending);
                live.busy = true;
                l.unlock();
                stream->append(batch.data(), int(batch.size()));
                stream.reset(); // a clip dropped meanwhile goes here, off the caller's thread
                l.lock();
                live.busy = false;
                live.cv.notify_all();
            }
        });
    }
    ++live.generation;
    live.active = true;
    live.stream.reset();
    live.pending.clear();
    live.skip = 0;
    live.context = context;
}

void Qwen3RecognitionModel::appendLive(std::span<const float> samples)
{
    Live &live = *m_live;
    std::lock_guard lock(live.mutex);
    if (!live.active || samples.empty())
        return;
    const size_t skipped = std::min(live.skip, samples.size());
    live.skip -= skipped;
    live.pending.insert(live.pending.end(), samples.begin() + ptrdiff_t(skipped), samples.end());
    live.cv.notify_all();
}

void Qwen3RecognitionModel::endLive()
{
    Live &live = *m_live;
    std::lock_guard lock(live.mutex);
    ++live.generation;
    live.active = false;
    live.stream.reset();
    live.pending.clear();
    live.skip = 0;
}

Qwen3RecognitionModel::LiveStats Qwen3RecognitionModel::liveStats() const
{
    std::lock_guard lock(m_live->mutex);
    LiveStats s = m_live->stats;
    s.waiting = m_live->busy || (m_live->active && !m_live->pending.empty());
    return s;
}

void Qwen3RecognitionModel::stopLive()
{
    Live &live = *m_live;
    {
        std::lock_guard lock(live.mutex);
        live.stop = true;
        live.active = false;
        live.stream.reset();
        live.pending.clear();
        live.cv.notify_all();
    }
    if (live.worker.joinable())
        live.worker.join();
}

QString Qwen3RecognitionModel::decode(std::span<const float> samples, int sampleRate, const SpeechDecodeOptions &options)
{
    std::lock_guard lock(m_mutex);
    if (!m_engine)
        throw SpeechModelError(QStringLiteral("语音识别模型已卸载"));
    if (sampleRate != 16000)
        throw SpeechModelError(PlatformText(QStringLiteral("语音识别模型需要 16 kHz 音频（收到 {0} Hz）"), {QString::number(sampleRate)}));
    if (samples.empty())
        return QString();
    qwen3::TranscriptionOptions o;
    o.language = options.language.value_or(QString());
    o.context = options.context.value_or(QString());
    o.maxTokens = options.maxTokens;

    // Claim the live clip, once the worker is between appends.
    Live &live = *m_live;
    std::shared_ptr<qwen3::Qwen3AsrStream> stream;
    std::vector<float> pending;
    quint64 generation = 0;
    {
        std::unique_lock l(live.mutex);
        live.cv.wait(l, [&] { return !live.busy; });
        if (live.active && (live.stream || !live.pending.empty())) {
            if (!live.stream)
                live.stream = m_engine->openStream(live.context);
            stream = live.stream;
            pending.swap(live.pending);
            live.claimed = true;
            generation = live.generation;
        }
    }
    // Does the decode start with everything the clip was fed?
    bool matches = false;
    size_t fed = 0;
    if (stream) {
        const auto &have = stream->samples();
        fed = have.size() + pending.size();
        const size_t common = std::min(samples.size(), fed), inStream = std::min(common, have.size());
        matches = common > 0 && std::memcmp(samples.data(), have.data(), inStream * sizeof(float)) == 0
            && std::memcmp(samples.data() + inStream, pending.data(), (common - inStream) * sizeof(float)) == 0;
    }
    qwen3::TranscriptionResult r;
    int ready = 0, kept = 0;
    if (matches) {
        ready = stream->stats().cachedBlocks;
        stream->append(pending.data(), int(pending.size()));
        if (samples.size() > fed)
            stream->append(samples.data() + fed, int(samples.size() - fed));
        r = stream->transcribe(o, int(samples.size()));
        kept = stream->stats().keptBlocks;
    } else {
        r = m_engine->transcribe(samples.data(), int(samples.size()), o);
    }
    if (stream) {
        std::lock_guard l(live.mutex);
        live.claimed = false;
        if (live.generation == generation && live.active) {
            if (matches) {
                // The clip goes on from this decode's end, with what came after it.
                std::vector<float> rest(stream->samples().begin() + ptrdiff_t(std::min(samples.size(), stream->samples().size())),
                                        stream->samples().end());
                size_t skip = samples.size() > fed ? samples.size() - fed : 0;
                const size_t dropped = std::min(skip, live.pending.size());
                rest.insert(rest.end(), live.pending.begin() + ptrdiff_t(dropped), live.pending.end());
                live.pending.swap(rest);
                live.skip = skip - dropped;
                live.stream.reset();
                live.context = o.context;
                ++live.stats.decodes;
                live.stats.readyBlocks = ready;
                live.stats.keptBlocks = kept;
            } else {
                pending.insert(pending.end(), live.pending.begin(), live.pending.end());
                live.pending.swap(pending);
            }
        }
        live.cv.notify_all();
    }
    AppLog(QStringLiteral("Qwen3ASR"))
        .debug(QStringLiteral("decoded %1 s: %2 audio rows (%7 encoder blocks done while recording, %8 of them "
                              "prefilled), %3 tokens, encode %4 s, prefill %5 s, decode %6 s")
                   .arg(double(samples.size()) / 16000.0, 0, 'f', 2)
                   .arg(r.audioTokens)
                   .arg(r.tokens.size())
                   .arg(r.encodeSeconds, 0, 'f', 3)
                   .arg(r.prefillSeconds, 0, 'f', 3)
                   .arg(r.decodeSeconds, 0, 'f', 3)
                   .arg(ready)
                   .arg(kept));
    return r.text;
}

void Qwen3RecognitionModel::unload()
{
    m_loaded.store(false);
    stopLive();
    std::lock_guard lock(m_mutex);
    m_engine.reset();
}

} // namespace brintovale
