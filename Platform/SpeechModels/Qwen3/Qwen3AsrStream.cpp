#include "Platform/SpeechModels/Qwen3/Qwen3AsrStream.h"

#include "Platform/SpeechModels/Qwen3/LogMelSpectrogram.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/TranscriptParser.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>

namespace brintovale::qwen3 {

namespace {
// Positions the cache starts with beyond the prompt: some blocks and a
// transcript; it grows when a recording outlasts them.
constexpr int kStartBlocks = 4;
constexpr int kStartTokens = 512;
// Positions the turn's end after the audio takes (a handful of tokens, and a
// language when one is asked for).
constexpr int kSuffixRoom = 64;

// A recording's call (an append, a piece of catching up) on the threads that
// have cores of their own: a block's encoding is a few hundred loops, each
// waiting for its slowest thread, so on cores other work shares a thread
// taken off its CPU held every loop up (seconds a block). The release keeps
// all of them.
class RecordingSeats {
public:
    RecordingSeats(compute::ThreadPool &pool, compute::LoadFollowingThreads &threads) : m_pool(pool), m_before(pool.seats())
    {
        m_pool.setSeats(std::min(m_before, threads.next()));
    }
    ~RecordingSeats() { m_pool.setSeats(m_before); }
    RecordingSeats(const RecordingSeats &) = delete;
    RecordingSeats &operator=(const RecordingSeats &) = delete;

private:
    compute::ThreadPool &m_pool;
    int m_before;
};
} // namespace

Qwen3AsrStream::Qwen3AsrStream(Qwen3AsrEngine &engine, QString context) : m_engine(engine)
{
    const auto &model = *engine.m_model;
    m_mels = engine.m_mel.melBins();
    m_blockFrames = model.encoderBlockFrames();
    m_blockRows = model.encoderBlockRows();
    m_hidden = model.config().text.hidden;
    m_chunkFrames = 2 * model.config().audio.nWindow;
    m_chunkRows = model.audioTokenCount(m_chunkFrames);
    m_stemWidth = model.config().audio.dModel;
    m_recordingThreads = std::make_unique<compute::LoadFollowingThreads>(*engine.m_pool);
    setContext(context);
}

Qwen3AsrStream::~Qwen3AsrStream() = default;

bool Qwen3AsrStream::incremental() const
{
    // A product of one or two rows takes another kernel than a longer one; the
    // pieces of the prompt must all take the same.
    return m_blockRows > 2 && m_peak <= 1.0f;
}

void Qwen3AsrStream::setContext(const QString &context)
{
    m_context = context;
    const auto &cfg = m_engine.m_model->config();
    const auto ids = Qwen3AsrEngine::renderPrompt(m_engine.m_tokenizer, cfg, 0, context, QString());
    const auto at = std::find(ids.begin(), ids.end(), cfg.audioStartTokenId);
    m_prefix.assign(ids.begin(), at == ids.end() ? ids.end() : at + 1);
    m_prefixCached = false;
    m_cachedBlocks = 0;
    m_halfBlock = -1;
    m_endBlockSamples = -1;
    m_endEncodedSamples = -1;
}

void Qwen3AsrStream::append(const float *samples, int count)
{
    if (!samples || count <= 0)
        return;
    std::lock_guard lock(m_engine.m_mutex);
    m_endBlockSamples = -1;
    m_endEncodedSamples = -1;
    m_endChunkSamples = -1;
    m_samples.insert(m_samples.end(), samples, samples + count);
    for (int i = 0; i < count; ++i)
        m_peak = std::max(m_peak, std::abs(samples[i]));
    if (!incremental())
        return; // transcribed whole at the end
    const RecordingSeats seats(*m_engine.m_pool, *m_recordingThreads);
    const int n = int(m_samples.size());
    const int target = LogMelSpectrogram::finalFrames(n);
    if (target > m_frames) {
        m_log.resize(size_t(target) * m_mels);
        float *fresh = m_log.data() + size_t(m_frames) * m_mels;
        m_engine.m_mel.logFrames(m_samples.data(), n, m_frames, target, fresh, m_engine.m_pool);
        const float mx = *std::max_element(fresh, m_log.data() + m_log.size());
        m_max = m_frames == 0 ? mx : std::max(m_max, mx);
        m_frames = target;
    }
    if (m_frames == 0)
        return;
    convolveFinishedChunks(LogMelSpectrogram::floorFor(m_max));
    // Not the end block: the next sample would drop it, and an append is
    // often followed by another (or a pass that does it anyway).
    advance(false);
}

bool Qwen3AsrStream::catchUp()
{
    std::lock_guard lock(m_engine.m_mutex);
    if (!incremental() || m_frames == 0)
        return false;
    const RecordingSeats seats(*m_engine.m_pool, *m_recordingThreads);
    return advance(true);
}

const Qwen3AsrStream::Block *Qwen3AsrStream::heldChunk(int chunk, float floor, int finalFrames) const
{
    const int i = chunk - m_chunkBase;
    if (i < 0 || i >= int(m_chunks.size()) || m_chunks[size_t(i)].rows.empty()
        || (chunk + 1) * m_chunkFrames > finalFrames)
        return nullptr;
    return holds(m_chunks[size_t(i)], floor) ? &m_chunks[size_t(i)] : nullptr;
}

template <typename LogAt>
Qwen3AsrStream::Block Qwen3AsrStream::encodeFrames(int first, int frames, int clipFrames, float floor, int finalFrames,
                                                   const LogAt &logAt)
{
    const auto &model = *m_engine.m_model;
    auto &pool = *m_engine.m_pool;
    Block b;
    b.floor = floor;
    b.minLog = INFINITY;
    for (int t = 0; t < frames; ++t) {
        const float *l = logAt(first + t);
        b.minLog = std::min(b.minLog, *std::min_element(l, l + m_mels));
    }
    // The end chunk a catch-up convolved for this very pass's clip.
    const int endChunk = m_endChunkSamples >= 0 && m_endChunkSamples == m_passSamples && m_endChunk.floor == floor
            && m_endChunkClip == clipFrames
        ? m_endChunkIndex
        : -1;
    // Stem rows chunk by chunk: the held ones copied, each run of the others
    // convolved in one call (a chunk's rows do not depend on its neighbours).
    const int rows = model.audioTokenCount(frames);
    std::vector<float> stems(size_t(rows) * m_stemWidth), mel;
    const int firstChunk = first / m_chunkFrames, chunks = (frames + m_chunkFrames - 1) / m_chunkFrames;
    for (int c = 0; c < chunks;) {
        float *dst = stems.data() + size_t(c) * m_chunkRows * m_stemWidth;
        const Block *held = firstChunk + c == endChunk ? &m_endChunk : heldChunk(firstChunk + c, floor, finalFrames);
        if (held) {
            std::copy(held->rows.begin(), held->rows.end(), dst);
            ++c;
            continue;
        }
        int end = c + 1;
        while (end < chunks && !heldChunk(firstChunk + end, floor, finalFrames) && firstChunk + end != endChunk)
            ++end;
        const int f0 = c * m_chunkFrames, n = std::min(frames, end * m_chunkFrames) - f0;
        mel.resize(size_t(m_mels) * n);
        for (int t = 0; t < n; ++t) {
            const float *l = logAt(first + f0 + t);
            for (int m = 0; m < m_mels; ++m)
                mel[size_t(m) * n + t] = LogMelSpectrogram::normalise(l[m], floor);
        }
        const auto part = model.encoderStems(pool, mel.data(), n, clipFrames);
        std::copy(part.begin(), part.end(), dst);
        m_stats.chunksConvolved += end - c;
        c = end;
    }
    b.rows = model.encodeStems(pool, stems.data(), rows, clipFrames);
    return b;
}

void Qwen3AsrStream::convolveFinishedChunks(float floor)
{
    const auto &model = *m_engine.m_model;
    const int base = int(m_blocks.size()) * (m_blockFrames / m_chunkFrames);
    if (base > m_chunkBase) {
        m_chunks.erase(m_chunks.begin(), m_chunks.begin() + std::min<ptrdiff_t>(base - m_chunkBase, ptrdiff_t(m_chunks.size())));
        m_chunkBase = base;
    }
    const int finished = m_frames / m_chunkFrames;
    if (finished <= m_chunkBase)
        return;
    m_chunks.resize(size_t(finished - m_chunkBase));
    std::vector<float> mel(size_t(m_mels) * m_chunkFrames);
    for (int c = m_chunkBase; c < finished; ++c) {
        Block &held = m_chunks[size_t(c - m_chunkBase)];
        if (!held.rows.empty() && holds(held, floor))
            continue;
        const float *log = m_log.data() + size_t(c) * m_chunkFrames * m_mels;
        held.floor = floor;
        held.minLog = *std::min_element(log, log + size_t(m_chunkFrames) * m_mels);
        for (int t = 0; t < m_chunkFrames; ++t)
            for (int m = 0; m < m_mels; ++m)
                mel[size_t(m) * m_chunkFrames + t] = LogMelSpectrogram::normalise(log[size_t(t) * m_mels + m], floor);
        // A finished chunk is a whole one, padded to itself in any clip.
        held.rows = model.encoderStems(*m_engine.m_pool, mel.data(), m_chunkFrames, m_chunkFrames);
        ++m_stats.chunksConvolved;
    }
}

bool Qwen3AsrStream::advance(bool endBlock)
{
    const float floor = LogMelSpectrogram::floorFor(m_max);
    const int complete = m_frames / m_blockFrames;
    auto logAt = [this](int t) { return m_log.data() + size_t(t) * m_mels; };
    // A release prefills what is not in the cache (a block or two at most, the
    // partial one) and the turn's end, then decodes: a cache that would outgrow
    // its room then (a copy of all of it into a fresh mapping twice the size)
    // grows now, while the user speaks, as a piece of its own (the copy and the
    // fresh pages are as long as a block's encoding).
    if (m_prefixCached
        && int(m_prefix.size()) + (complete + 1) * m_blockRows + kSuffixRoom + kStartTokens > m_cache.capacity) {
        m_engine.m_model->reserve(m_cache, int(m_prefix.size()) + (complete + 1) * m_blockRows + kSuffixRoom + kStartTokens,
                                  m_engine.m_pool);
        m_stats.cacheCapacity = m_cache.capacity;
        return true;
    }
    // The prompt's head first: every pass needs it, and the start of a
    // recording has nothing else to do.
    if (!m_prefixCached) {
        ensurePrefix();
        return true;
    }
    // A louder moment raised the floor: blocks with energies below it change,
    // and the cache from the first of them on. They are encoded again one a
    // piece, lowest first, so a floor that rises again meanwhile costs the
    // blocks not redone yet nothing; a pass does what is left.
    for (size_t b = 0; b < m_blocks.size(); ++b) {
        if (holds(m_blocks[b], floor))
            continue;
        m_cachedBlocks = std::min(m_cachedBlocks, int(b));
        if (m_halfBlock >= int(b))
            m_halfBlock = -1;
        m_blocks[b] = encodeFrames(int(b) * m_blockFrames, m_blockFrames, m_blockFrames, floor, m_frames, logAt);
        ++m_stats.blocksEncoded;
        ++m_stats.blocksReencoded;
        m_stats.cachedBlocks = m_cachedBlocks;
        return true;
    }
    if (int(m_blocks.size()) < complete) {
        const int b = int(m_blocks.size());
        m_blocks.push_back(encodeFrames(b * m_blockFrames, m_blockFrames, m_blockFrames, floor, m_frames, logAt));
        ++m_stats.blocksEncoded;
        convolveFinishedChunks(floor); // the chunks of the block encoded go
        return true;
    }
    if (m_cachedBlocks < complete) {
        // A block's rows go in in two halves, a piece each (a row's keys and
        // values do not depend on the rows sharing its pass), so that no piece
        // holds the worker for a whole block's prefill.
        const int b = m_cachedBlocks;
        const int from = m_halfBlock == b ? m_blockRows / 2 : 0;
        const int rows = from == 0 && m_blockRows >= 6 ? m_blockRows / 2 : m_blockRows - from;
        const auto &all = m_blocks[size_t(b)].rows;
        m_cache.length = int(m_prefix.size()) + b * m_blockRows + from;
        prefill(std::vector<float>(all.begin() + ptrdiff_t(from) * m_hidden, all.begin() + ptrdiff_t(from + rows) * m_hidden),
                rows);
        m_halfBlock = from + rows < m_blockRows ? b : -1;
        if (m_halfBlock < 0)
            m_cachedBlocks = b + 1;
        m_stats.cachedBlocks = m_cachedBlocks;
        m_stats.cacheCapacity = m_cache.capacity;
        return true;
    }
    return endBlock && (prepareEndBlock() || prepareEndChunk());
}

bool Qwen3AsrStream::prepareEndChunk()
{
    const int n = int(m_samples.size()), F = LogMelSpectrogram::frameCount(n);
    if (m_endChunkSamples == n || m_frames == 0 || m_endBlockSamples == n)
        return false; // readied, or inside the end block readied
    const int c = (F - 1) / m_chunkFrames, len = F - c * m_chunkFrames;
    if ((c + 1) * m_chunkFrames <= m_frames)
        return false; // a finished chunk: held already
    std::vector<float> rest(size_t(F - m_frames) * m_mels);
    if (!rest.empty())
        m_engine.m_mel.logFrames(m_samples.data(), n, m_frames, F, rest.data(), m_engine.m_pool);
    const float floor = LogMelSpectrogram::floorFor(
        rest.empty() ? m_max : std::max(m_max, *std::max_element(rest.begin(), rest.end())));
    auto logAt = [&](int t) {
        return t < m_frames ? m_log.data() + size_t(t) * m_mels : rest.data() + size_t(t - m_frames) * m_mels;
    };
    // As the release's encoding runs it: a clip ending on a whole block
    // encodes that block as any other, one ending inside a block its tail
    // with the clip's length (the padding of a short last chunk).
    const int clip = F % m_blockFrames == 0 ? m_blockFrames : F;
    std::vector<float> mel(size_t(m_mels) * len);
    for (int t = 0; t < len; ++t) {
        const float *l = logAt(c * m_chunkFrames + t);
        for (int m = 0; m < m_mels; ++m)
            mel[size_t(m) * len + t] = LogMelSpectrogram::normalise(l[m], floor);
    }
    m_endChunk.rows = m_engine.m_model->encoderStems(*m_engine.m_pool, mel.data(), len, clip);
    m_endChunk.floor = floor;
    m_endChunk.minLog = 0;
    m_endChunkIndex = c;
    m_endChunkSamples = n;
    m_endChunkClip = clip;
    ++m_stats.chunksConvolved;
    ++m_stats.endChunks;
    return true;
}

bool Qwen3AsrStream::prepareEndBlock()
{
    const int n = int(m_samples.size()), F = LogMelSpectrogram::frameCount(n), full = F / m_blockFrames;
    // Only when every block before it is in the cache under the floor the
    // release will take: otherwise the release redoes the cache from there.
    if (!m_prefixCached || m_frames == 0 || full == 0 || F != full * m_blockFrames || m_frames >= F
        || int(m_blocks.size()) != full - 1 || m_cachedBlocks != full - 1 || m_endBlockSamples == n)
        return false;
    if (m_endEncodedSamples != n) {
        std::vector<float> rest(size_t(F - m_frames) * m_mels);
        m_engine.m_mel.logFrames(m_samples.data(), n, m_frames, F, rest.data(), m_engine.m_pool);
        const float floor = LogMelSpectrogram::floorFor(std::max(m_max, *std::max_element(rest.begin(), rest.end())));
        for (const Block &b : m_blocks)
            if (!holds(b, floor))
                return false;
        auto logAt = [&](int t) {
            return t < m_frames ? m_log.data() + size_t(t) * m_mels : rest.data() + size_t(t - m_frames) * m_mels;
        };
        m_endBlock = encodeFrames((full - 1) * m_blockFrames, m_blockFrames, m_blockFrames, floor, m_frames, logAt);
        m_endEncodedSamples = n;
        ++m_stats.blocksEncoded;
        ++m_stats.endBlocks;
        return true;
    }
    const int b = full - 1;
    m_halfBlock = -1; // its rows go where a half block's would
    m_cache.length = int(m_prefix.size()) + b * m_blockRows;
    prefill(m_endBlock.rows, m_blockRows);
    m_cache.length = int(m_prefix.size()) + b * m_blockRows;
    m_endBlockSamples = n;
    m_endBlockFloor = m_endBlock.floor;
    m_stats.cacheCapacity = m_cache.capacity;
    return true;
}

void Qwen3AsrStream::ensurePrefix()
{
    if (m_prefixCached)
        return;
    auto &model = *m_engine.m_model;
    const int P = int(m_prefix.size());
    // Room for the blocks held (a new context prefills them all again), the
    // next one and a transcript, so that no pass grows it soon.
    const int blocks = std::max(kStartBlocks, int(m_blocks.size()) + 1);
    m_cache = model.newCache(P + blocks * m_blockRows + kSuffixRoom + kStartTokens, m_engine.m_pool);
    std::vector<float> x(size_t(P) * m_hidden);
    for (int i = 0; i < P; ++i)
        model.embedToken(m_prefix[size_t(i)], x.data() + size_t(i) * m_hidden);
    prefill(x, P);
    m_prefixCached = true;
    m_cachedBlocks = 0;
    m_halfBlock = -1;
    m_stats.cachedBlocks = 0;
    m_stats.cacheCapacity = m_cache.capacity;
}

void Qwen3AsrStream::prefill(const std::vector<float> &x, int T, std::vector<float> *hidden, int wanted)
{
    if (T <= 0)
        return;
    std::vector<float> none;
    if (!hidden)
        hidden = &none;
    hidden->resize(size_t(T) * m_hidden);
    m_engine.m_model->decode(*m_engine.m_pool, m_cache, x.data(), T, hidden->data(), wanted);
    ++m_stats.prefills;
    m_stats.prefilledRows += T;
}

TranscriptionResult Qwen3AsrStream::transcribe(const TranscriptionOptions &options, int count, bool ignoreStop)
{
    std::unique_lock lock(m_engine.m_mutex);
    const int n = count < 0 ? int(m_samples.size()) : std::min(count, int(m_samples.size()));
    if (n <= 0 || options.maxTokens <= 0)
        return {};
    float peak = m_peak;
    if (peak > 1.0f && n < int(m_samples.size())) {
        peak = 0;
        for (int i = 0; i < n; ++i)
            peak = std::max(peak, std::abs(m_samples[size_t(i)]));
    }
    const int F = LogMelSpectrogram::frameCount(n);
    if (m_blockRows <= 2 || peak > 1.0f || LogMelSpectrogram::finalFrames(n) == 0 || F == 0) {
        // Rescaled, or too short to have anything ahead: the whole clip.
        const std::vector<float> clip(m_samples.begin(), m_samples.begin() + n);
        lock.unlock();
        return m_engine.transcribe(clip.data(), n, options);
    }
    if (options.context != m_context)
        setContext(options.context);
    auto &model = *m_engine.m_model;
    auto &pool = *m_engine.m_pool;
    TranscriptionResult r;
    QElapsedTimer timer;
    timer.start();

    m_passSamples = n;
    // The frames the stream has not made final for n samples.
    const int known = std::min(m_frames, LogMelSpectrogram::finalFrames(n));
    std::vector<float> rest(size_t(F - known) * m_mels);
    m_engine.m_mel.logFrames(m_samples.data(), n, known, F, rest.data(), &pool);
    auto logAt = [&](int t) {
        return t < known ? m_log.data() + size_t(t) * m_mels : rest.data() + size_t(t - known) * m_mels;
    };
    float mx = -INFINITY;
    if (known == m_frames && known > 0)
        mx = m_max; // kept as the frames came
    else if (known > 0)
        mx = *std::max_element(m_log.data(), m_log.data() + size_t(known) * m_mels);
    if (!rest.empty())
        mx = std::max(mx, *std::max_element(rest.begin(), rest.end()));
    const float floor = LogMelSpectrogram::floorFor(mx);
    r.melSeconds = timer.nsecsElapsed() / 1e9;
    timer.restart();

    // Blocks the stream holds for this clip; the others are encoded now, and
    // kept when their frames are final.
    const int full = F / m_blockFrames;
    int keep = std::min(m_cachedBlocks, full);
    // The last append readied this clip's last block in the cache after the others.
    const bool endHeld = m_endBlockSamples == n && m_endBlockFloor == floor && F == full * m_blockFrames
        && full == int(m_blocks.size()) + 1 && m_prefixCached;
    std::vector<std::vector<float>> fresh(static_cast<size_t>(full));
    for (int b = 0; b < full; ++b) {
        if (endHeld && b == full - 1 && keep == b) {
            keep = full;
            continue;
        }
        const bool finalHere = (b + 1) * m_blockFrames <= known;
        if (finalHere && b < int(m_blocks.size()) && holds(m_blocks[size_t(b)], floor))
            continue;
        keep = std::min(keep, b);
        if (b == full - 1 && m_endEncodedSamples == n && m_endBlock.floor == floor) {
            fresh[size_t(b)] = m_endBlock.rows; // encoded by a catch-up for this very end
            continue;
        }
        Block block = encodeFrames(b * m_blockFrames, m_blockFrames, m_blockFrames, floor, known, logAt);
        ++m_stats.blocksEncoded;
        keep = std::min(keep, b);
        if (finalHere && b <= int(m_blocks.size())) {
            if (b == int(m_blocks.size()))
                m_blocks.push_back(block);
            else {
                m_blocks[size_t(b)] = block;
                ++m_stats.blocksReencoded;
            }
        } else {
            fresh[size_t(b)] = std::move(block.rows);
        }
    }
    const int tailFrames = F - full * m_blockFrames;
    std::vector<float> tail;
    if (tailFrames > 0)
        tail = encodeFrames(full * m_blockFrames, tailFrames, F, floor, known, logAt).rows;
    m_passSamples = -1;
    r.encodeSeconds = timer.nsecsElapsed() / 1e9;
    r.audioTokens = model.audioTokenCount(F);
    timer.restart();

    // The prompt after the cached rows: the remaining blocks, the tail and the
    // turn's end with the assistant header.
    const QString lang = TranscriptParser::canonicalLanguage(options.language);
    const auto &cfg = model.config();
    const auto ids = Qwen3AsrEngine::renderPrompt(m_engine.m_tokenizer, cfg, 0, m_context, lang);
    const auto at = std::find(ids.begin(), ids.end(), cfg.audioStartTokenId);
    const std::vector<int> suffix(at == ids.end() ? ids.end() : at + 1, ids.end());
    if (keep < full || !endHeld)
        m_endBlockSamples = -1; // the prefill below writes over its rows
    m_halfBlock = -1;           // and over a half block's
    ensurePrefix();
    m_stats.keptBlocks = keep;
    m_cache.length = int(m_prefix.size()) + keep * m_blockRows;
    std::vector<float> x;
    for (int b = keep; b < full; ++b) {
        const auto &rows = fresh[size_t(b)].empty() ? m_blocks[size_t(b)].rows : fresh[size_t(b)];
        x.insert(x.end(), rows.begin(), rows.end());
    }
    x.insert(x.end(), tail.begin(), tail.end());
    const size_t audioEnd = x.size();
    x.resize(audioEnd + suffix.size() * size_t(m_hidden));
    for (size_t i = 0; i < suffix.size(); ++i)
        model.embedToken(suffix[i], x.data() + audioEnd + i * size_t(m_hidden));
    const int T = int(x.size() / size_t(m_hidden));
    std::vector<float> hidden;
    prefill(x, T, &hidden, 1);
    const int first = model.headArgmax(pool, hidden.data() + size_t(T - 1) * m_hidden);
    r.prefillSeconds = timer.nsecsElapsed() / 1e9;
    timer.restart();
    r.tokens = m_engine.decodeFrom(m_cache, first, options.maxTokens, ignoreStop);
    r.decodeSeconds = timer.nsecsElapsed() / 1e9;

    // The cache keeps the leading blocks the stream holds; the rest of this
    // pass (tail, header, transcript) is overwritten by the next.
    int cached = std::min(keep, int(m_blocks.size()));
    while (cached < full && cached < int(m_blocks.size()) && fresh[size_t(cached)].empty())
        ++cached;
    m_cachedBlocks = cached;
    m_cache.length = int(m_prefix.size()) + cached * m_blockRows;
    m_stats.cachedBlocks = m_cachedBlocks;
    m_stats.cacheCapacity = m_cache.capacity;
    m_engine.finishResult(r, lang);
    return r;
}

} // namespace brintovale::qwen3
