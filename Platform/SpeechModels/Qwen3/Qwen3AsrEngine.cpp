/*
 * Turns a clip of samples into text and times the stages. A transcription runs under the engine's
 * mutex: peak scaling, log-mel, encoding by blocks, prompt building, one prefill pass over prompt
 * and audio embeddings, then greedy steps on the same key/value cache until a stop token or the
 * token budget. The prompt ids and the encoder rows are tied together by the audio placeholder
 * ids, which generate replaces with encoder rows in order. Loading has to succeed before decoding
 * can run, because the decoding methods dereference the model pointer.
 */
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"

#include "Platform/SpeechModels/Qwen3/LoadGuard.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrStream.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/TranscriptParser.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cstring>

namespace brintovale::qwen3 {

namespace {
// Used as the start-of-turn id when the tokenizer has no entry for the token.
constexpr int kImStart = 151644;
} // namespace

Qwen3AsrEngine::Qwen3AsrEngine() : m_pool(&compute::ThreadPool::shared()) {}
Qwen3AsrEngine::~Qwen3AsrEngine() = default;

std::unique_ptr<Qwen3AsrEngine> Qwen3AsrEngine::load(const QString &dir, QString *error,
                                                    const std::function<void(double, const QString &)> &progress)
{
    return guardedLoad<Qwen3AsrEngine>(dir, error, [&]() -> std::unique_ptr<Qwen3AsrEngine> {
        std::unique_ptr<Qwen3AsrEngine> e(new Qwen3AsrEngine);
        if (progress)
            progress(0.0, QStringLiteral("Loading tokenizer..."));
        if (!e->m_tokenizer.load(dir, error))
            return nullptr;
        e->m_model = Qwen3AsrModel::load(dir, error, progress);
        if (!e->m_model)
            return nullptr;
        // An aligner checkpoint gets through the model load, which handles both kinds, so it is
        // turned away here before it can be used to decode text.
        if (e->m_model->config().forcedAligner) {
            if (error)
                *error = QStringLiteral("%1 holds a forced aligner, not a recognition model").arg(dir);
            return nullptr;
        }
        // The front end has to produce as many bins as the encoder's input expects, so it is built
        // once the config has been read.
        e->m_mel = LogMelSpectrogram(e->m_model->config().audio.melBins);
        if (progress)
            progress(1.0, QStringLiteral("Ready"));
        return e;
    });
}

void Qwen3AsrEngine::setHeadPrecision(Qwen3AsrModel::HeadPrecision precision)
{
    m_model->setHeadPrecision(precision);
}

std::vector<int> Qwen3AsrEngine::buildPrompt(int audioTokens, const QString &context, const QString &language) const
{
    return renderPrompt(m_tokenizer, m_model->config(), audioTokens, context, language);
}

std::vector<int> Qwen3AsrEngine::renderPrompt(const BpeTokenizer &tokenizer, const Qwen3AsrConfig &c, int audioTokens,
                                              const QString &context, const QString &language)
{
    // The chat template rendered as one string and tokenised whole, as the
    // reference does: the text between two special tokens is one piece, so a
    // context that starts with a newline joins the one after "system" ("\n\n"
    // is one token). The context stays plain text: special-token strings in it
    // are not split out.
    auto special = [&](const char *name, int fallback) {
        const int id = tokenizer.tokenId(QLatin1String(name));
        return id >= 0 ? id : fallback;
    };
    const int imStart = special("<|im_start|>", kImStart), imEnd = special("<|im_end|>", kImEnd);
    std::vector<int> ids;
    auto text = [&](const QString &t) {
        const auto piece = tokenizer.encode(t, false);
        ids.insert(ids.end(), piece.begin(), piece.end());
    };
    ids.push_back(imStart);
    text(QStringLiteral("system\n") + context);
    ids.push_back(imEnd);
    text(QStringLiteral("\n"));
    ids.push_back(imStart);
    text(QStringLiteral("user\n"));
    ids.push_back(c.audioStartTokenId);
    // One placeholder id per encoder row; a negative count is taken as zero, which leaves the
    // start and end ids adjacent.
    ids.insert(ids.end(), size_t(std::max(0, audioTokens)), c.audioTokenId);
    ids.push_back(c.audioEndTokenId);
    ids.push_back(imEnd);
    text(QStringLiteral("\n"));
    ids.push_back(imStart);
    const QString lang = TranscriptParser::canonicalLanguage(language);
    if (lang.isEmpty()) {
        text(QStringLiteral("assistant\n"));
    } else {
        text(QStringLiteral("assistant\nlanguage ") + lang);
        // The forced header ends in this id, so the first new token comes right after the tag.
        ids.push_back(special("<asr_text>", 151704));
    }
    return ids;
}

std::vector<int> Qwen3AsrEngine::generate(const std::vector<int> &prompt, const std::vector<float> &audio,
                                          int maxTokens, bool ignoreStop, double *prefillSeconds,
                                          double *decodeSeconds)
{
    const auto &cfg = m_model->config();
    const int H = cfg.text.hidden;
    const int T = int(prompt.size());
    std::vector<float> x(size_t(T) * H);
    size_t audioRow = 0;
    const size_t audioRows = audio.size() / size_t(H);
    for (int i = 0; i < T; ++i) {
        // Placeholders take encoder rows in order. If they outnumber the rows, the rest fall back
        // to the placeholder's own embedding; surplus rows are left out.
        if (prompt[size_t(i)] == cfg.audioTokenId && audioRow < audioRows)
            std::memcpy(x.data() + size_t(i) * H, audio.data() + audioRow++ * H, size_t(H) * 4);
        else
            m_model->embedToken(prompt[size_t(i)], x.data() + size_t(i) * H);
    }
    QElapsedTimer timer;
    timer.start();
    // Sized for the prompt and the whole budget, so the decoding steps do not have to grow it: 200
    // prompt ids and 448 new tokens give 649 positions.
    auto cache = m_model->newCache(T + std::max(0, maxTokens) + 1, m_pool);
    std::vector<float> hidden(size_t(T) * H);
    // Just the last row's state is asked for, and it lands at its own place in hidden, row T - 1,
    // not at the start.
    m_model->decode(*m_pool, cache, x.data(), T, hidden.data(), 1);
    int tok = m_model->headArgmax(*m_pool, hidden.data() + size_t(T - 1) * H);
    if (prefillSeconds)
        *prefillSeconds = timer.nsecsElapsed() / 1e9;
    timer.restart();
    auto out = decodeFrom(cache, tok, maxTokens, ignoreStop);
    if (decodeSeconds)
        *decodeSeconds = timer.nsecsElapsed() / 1e9;
    return out;
}

// Takes a token that is chosen but not yet fed to the model. A turn records it, then feeds it to
// get its successor; a stop token ends the loop unrecorded unless ignoreStop is set.
std::vector<int> Qwen3AsrEngine::decodeFrom(Qwen3AsrModel::KvCache &cache, int tok, int maxTokens, bool ignoreStop)
{
    const int H = m_model->config().text.hidden;
    std::vector<int> out;
    std::vector<float> e(static_cast<size_t>(H)), h(static_cast<size_t>(H));
    // Steps on the cores other work leaves free (the same tokens on any number).
    compute::LoadFollowingThreads threads(*m_pool);
    for (int step = 0; step < maxTokens; ++step) {
        if (!ignoreStop && (tok == kImEnd || tok == kEndOfText))
            break;
        // No loop guard: as in the reference, a runaway repetition decodes to
        // the budget and is collapsed in the text afterwards, which keeps what
        // follows the loop.
        out.push_back(tok);
        // The last token of the budget needs no successor, so its step is skipped: a budget of 3
        // costs two decodeNext calls.
        if (step + 1 == maxTokens)
            break;
        m_model->embedToken(tok, e.data());
        tok = m_model->decodeNext(*m_pool, cache, e.data(), h.data(), threads.next());
    }
    return out;
}

void Qwen3AsrEngine::finishResult(TranscriptionResult &r, const QString &lang) const
{
    r.raw = m_tokenizer.decode(r.tokens, true);
    const auto parsed = TranscriptParser::parse(r.raw, lang);
    r.text = parsed.text;
    r.language = parsed.language;
}

std::unique_ptr<Qwen3AsrStream> Qwen3AsrEngine::openStream(const QString &context)
{
    return std::make_unique<Qwen3AsrStream>(*this, context);
}

TranscriptionResult Qwen3AsrEngine::transcribe(const float *samples, int count, const TranscriptionOptions &options)
{
    // Held until the result is returned, since the timings and the decoding belong to one clip at
    // a time.
    std::lock_guard lock(m_mutex);
    TranscriptionResult r;
    if (!samples || count <= 0 || options.maxTokens <= 0)
        return r; // nothing to hear
    QElapsedTimer timer;
    timer.start();
    // The reference front end scales clips that peak above full scale.
    std::vector<float> audio(samples, samples + count);
    float peak = 0;
    for (float s : audio)
        peak = std::max(peak, std::abs(s));
    // With a peak of 2.0 a sample of -1.0 becomes -0.5; clips within full scale are left as they
    // are.
    if (peak > 1.0f)
        for (float &s : audio)
            s = std::clamp(s / peak, -1.0f, 1.0f);
    const int frames = LogMelSpectrogram::frameCount(count);
    const auto mel = m_mel.compute(audio.data(), count, m_pool);
    r.melSeconds = timer.nsecsElapsed() / 1e9;
    timer.restart();
    // Block by block, as a clip fed in pieces is (Qwen3AsrStream), so both give
    // the same rows.
    const auto encoded = m_model->encodeAudioByBlocks(*m_pool, mel.data(), frames);
    r.encodeSeconds = timer.nsecsElapsed() / 1e9;
    // Matches the rows in encoded, because blocks are whole chunks and the count is summed chunk
    // by chunk.
    r.audioTokens = m_model->audioTokenCount(frames);
    const QString lang = TranscriptParser::canonicalLanguage(options.language);
    const auto prompt = buildPrompt(r.audioTokens, options.context, lang);
    r.tokens = generate(prompt, encoded, options.maxTokens, false, &r.prefillSeconds, &r.decodeSeconds);
    finishResult(r, lang);
    return r;
}

} // namespace brintovale::qwen3
