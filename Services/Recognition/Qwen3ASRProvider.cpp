/*
 * Turns audio into text with a local Qwen3-ASR model: a file in one decode, in chunks or by
 * speaker, or samples from memory. prewarm has to load the model first; the speaker, alignment and
 * voice activity models are loaded when an imported file needs them. Pieces go through decode and
 * sanitizeTranscription, except in the voice activity fallback, where the library drives the model
 * itself. One lock serialises loading, one guards the model pointers and the context override, and
 * one keeps decoding, alignment and diarization from overlapping. The state lock is not held
 * across loading or inference.
 */
#include "Services/Recognition/Qwen3ASRProvider.h"
#include "Models/L10n.h"
#include "Errors/TranscriptionError.h"
#include "Platform/SpeechModels/ForcedAlignerModel.h"
#include "Platform/SpeechModels/SpeakerDiarizationPipeline.h"
#include "Platform/SpeechModels/SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"
#include "Platform/SpeechModels/VoiceActivityModel.h"
#include <QDir>
#include <algorithm>
#include <cmath>

namespace brintovale {

namespace {

const QString kEffectiveDisplayName = QStringLiteral("Qwen3-ASR 0.6B (4-bit)");

bool isQwenModel(TranscriptionModel m)
{
    return m == TranscriptionModel::qwen3ASR06B4Bit || m == TranscriptionModel::qwen3ASR06B8Bit
           || m == TranscriptionModel::qwen3ASR17B4Bit || m == TranscriptionModel::qwen3ASR17B8Bit;
}

QString displayNameOf(TranscriptionModel m)
{
    switch (m) {
    case TranscriptionModel::qwen3ASR06B4Bit:
        return kEffectiveDisplayName;
    case TranscriptionModel::qwen3ASR06B8Bit:
        return QStringLiteral("Qwen3-ASR 0.6B (8-bit)");
    case TranscriptionModel::qwen3ASR17B4Bit:
        return QStringLiteral("Qwen3-ASR 1.7B (4-bit)");
    case TranscriptionModel::qwen3ASR17B8Bit:
        return QStringLiteral("Qwen3-ASR 1.7B (8-bit)");
    default:
        return rawValue(m);
    }
}

// The part of a speaker-segmented transcription its windows stand for in the
// fraction reported; the speakers' turns are recognised in the rest.
constexpr double kSpeakerAnalysisShare = 0.5;

void emitProviderProgress(const RecognitionProgress &progress, const QString &text)
{
    if (progress)
        progress(text);
}

QString providerOneDecimal(double v) { return QString::number(v, 'f', 1); }

// Recognises an answer that merely echoes the default prompt. The first 20 characters suffice, so
// an echo that breaks off or changes later is caught as well. The text must already be trimmed,
// because the match starts at its first character.
bool isPromptLeak(const QString &trimmed)
{
    const QString &prompt = Qwen3ASRProvider::defaultPrompt();
    return trimmed == prompt || trimmed.startsWith(prompt.left(20));
}

// The limit leaves out Chinese characters, kana and Hangul syllables, which lie above it. So
// "hello" and "world" are joined with a space, "你好" and "世界" without one.
bool isWordChar(QChar c) { return c.isLetterOrNumber() && c.unicode() < 0x2E80; }

// Joins the texts of consecutive pieces of one speaker turn; Latin words keep a space.
QString joinPieces(const QStringList &pieces)
{
    QString out;
    for (const QString &p : pieces) {
        if (!out.isEmpty() && !p.isEmpty() && isWordChar(out.back()) && isWordChar(p.front()))
            out += QLatin1Char(' ');
        out += p;
    }
    return out;
}

// Frees the library's caches on every way out of a scope, exceptions included. It does not own the
// library, which must outlive it.
struct CacheRelease {
    SpeechModelLibrary *library;
    ~CacheRelease()
    {
        if (library)
            library->releaseCaches();
    }
};

} // namespace

// isPromptLeak compares against the beginning of this text, so a change of wording also changes
// which answers are dropped.
const QString &Qwen3ASRProvider::defaultPrompt()
{
    static const QString prompt = QStringLiteral(
        "请将音频准确转写为纯文本，保持原语言与原意；优先识别人名、地名、品牌名、产品型号和技术术语；只输出转写结果，不要解释，不要补充。");
    return prompt;
}

Qwen3ASRProvider::Qwen3ASRProvider(TranscriptionModel model, RecognitionEnvironment environment)
    : m_modelInfo(model), m_env(std::move(environment))
{
}

Qwen3ASRProvider::~Qwen3ASRProvider() = default;

bool Qwen3ASRProvider::isLoaded() const
{
    std::lock_guard lock(m_stateMutex);
    return m_isLoaded;
}

std::optional<QString> Qwen3ASRProvider::contextOverride() const
{
    std::lock_guard lock(m_stateMutex);
    return m_contextOverride;
}

// The override serves one transcription: consumeInferenceSettings clears it when it takes it.
void Qwen3ASRProvider::setContextOverride(std::optional<QString> context)
{
    std::lock_guard lock(m_stateMutex);
    m_contextOverride = std::move(context);
}

// Returns a shared copy, so the object stays alive for the caller even if unload drops the member
// meanwhile. Null before prewarm and after unload.
std::shared_ptr<SpeechRecognitionModel> Qwen3ASRProvider::loadedModel() const
{
    std::lock_guard lock(m_stateMutex);
    return m_model;
}

// Looks at the context without using it up, so the later decode of the file still finds the
// override. Without a loaded model the live calls do nothing.
void Qwen3ASRProvider::beginLive()
{
    // The context a decode of the recording's file takes unless the session
    // hands it another before then (a one-pass context, known at the release):
    // the model keeps its encoded audio for that one.
    if (auto model = loadedModel())
        model->beginLive(nextContext().value_or(QString()));
}

void Qwen3ASRProvider::appendLive(std::span<const float> samples)
{
    if (auto model = loadedModel())
        model->appendLive(samples);
}

void Qwen3ASRProvider::endLive()
{
    if (auto model = loadedModel())
        model->endLive();
}

// Loads the model under the load lock, so two callers do not load at the same time, and takes the
// state lock only to publish the pointer and the flag together. If a step throws, whatever was
// loaded before stays in place. A repeated call loads again and replaces the model.
void Qwen3ASRProvider::prewarm()
{
    if (!isQwenModel(m_modelInfo))
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR provider 收到不支持的模型类型"));
    std::lock_guard loadLock(m_loadMutex);
    const QString folder = m_env.modelDirectory();
    if (!QDir().mkpath(folder))
        throw TranscriptionError::engineInitFailed(L10n::render(QStringLiteral("无法创建模型文件夹: {0}"), {folder}));
    // The library gets every path as an argument; only the hub endpoints are shared settings.
    if (m_env.applyModelDownloadEnvironment)
        m_env.applyModelDownloadEnvironment();
    const QwenModelLocation location = m_env.loadableQwenModelLocation(m_modelInfo);
    m_log.info(QStringLiteral("Initializing Qwen3-ASR model %1 from %2").arg(location.repositoryID, location.directory));
    auto model = m_env.library->loadRecognitionModel({location.directory, location.repositoryID});
    std::lock_guard lock(m_stateMutex);
    m_model = std::move(model);
    m_isLoaded = true;
}

// The override comes before the preference prompt. Unlike consumeInferenceSettings, this leaves
// the override in place.
std::optional<QString> Qwen3ASRProvider::nextContext() const
{
    std::optional<QString> context = contextOverride();
    if (!context && m_env.promptContext)
        context = m_env.promptContext();
    return context;
}

// Takes the settings for one run. The override is read and cleared under a single lock, so two
// runs cannot both get it; the environment's functions are called after the lock is released. Call
// it once per run and pass the result on, as a second call no longer sees the override.
Qwen3ASRProvider::InferenceSettings Qwen3ASRProvider::consumeInferenceSettings()
{
    InferenceSettings s;
    {
        std::lock_guard lock(m_stateMutex);
        s.context = m_contextOverride;
        m_contextOverride.reset();
    }
    if (!s.context && m_env.promptContext)
        s.context = m_env.promptContext();
    if (m_env.languageHint)
        s.language = m_env.languageHint();
    return s;
}

std::vector<float> Qwen3ASRProvider::readAudioPCM(const QString &audioPath) { return m_env.readAudio(audioPath); }

// Waits for the model lock, so decodes from several threads run one after another. The lock is
// taken here, so a caller must not already hold it.
QString Qwen3ASRProvider::decode(std::span<const float> samples, const std::optional<QString> &language, int maxTokens,
                                 const std::optional<QString> &context)
{
    auto model = loadedModel();
    if (!model)
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 尚未初始化"));
    std::lock_guard lock(m_modelMutex);
    return model->decode(samples, kSampleRate, SpeechDecodeOptions{language, maxTokens, context});
}

// An empty return means no usable speech; callers skip it rather than treat it as an error.
QString Qwen3ASRProvider::sanitizeTranscription(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QString();
    if (isPromptLeak(trimmed)) {
        AppLog(QStringLiteral("Qwen3ASRProvider")).info(QStringLiteral("Qwen3-ASR prompt leakage detected — blank audio, skipping"));
        return QString();
    }
    return trimmed;
}

// Decodes the whole file in one go with the default token limit. The model is checked before the
// settings are consumed, so a call without a model does not use up the override.
QString Qwen3ASRProvider::transcribe(const QString &audioPath, const RecognitionProgress &progress,
                                     const CancellationToken &)
{
    if (!loadedModel())
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 尚未初始化"));
    // Must be read before the settings are consumed, which clears the override. It affects only
    // the messages and the log.
    const bool onePass = contextOverride().has_value();
    const QString name = displayNameOf(m_modelInfo);
    emitProviderProgress(progress, onePass ? L10n::render(QStringLiteral("使用本地 {0} 转写并处理中..."), {name})
                                   : L10n::render(QStringLiteral("使用本地 {0} 转写中..."), {name}));
    const InferenceSettings settings = consumeInferenceSettings();
    if (onePass)
        m_log.info(QStringLiteral("Qwen3-ASR direct injection mode: transcribing + processing in one pass"));
    if (settings.language)
        m_log.info(QStringLiteral("Qwen3-ASR using language hint: ") + *settings.language);
    m_log.info(QStringLiteral("Transcribing audio via Qwen3-ASR from ") + audioPath);
    const std::vector<float> samples = readAudioPCM(audioPath);
    const QString text = sanitizeTranscription(decode(samples, settings.language, kDefaultMaxTokens, settings.context));
    if (text.isEmpty()) {
        m_log.info(QStringLiteral("Qwen3-ASR returned blank — silent audio, skipping"));
        return QString();
    }
    return text;
}

// Uses the caller's context and language and leaves the override alone. A missing model or a
// decode that throws a standard exception is logged and gives an empty string, so the caller
// cannot tell it from silence by the return value.
QString Qwen3ASRProvider::transcribeInMemory(std::span<const float> pcm, const std::optional<QString> &context,
                                             const std::optional<QString> &language)
{
    bool present = false;
    bool loaded = false;
    {
        std::lock_guard lock(m_stateMutex);
        present = bool(m_model);
        loaded = m_isLoaded;
    }
    if (!present) {
        m_log.error(QStringLiteral("transcribeInMemory: model is nil — engine not initialized or unloaded"));
        return QString();
    }
    if (!loaded) {
        m_log.error(QStringLiteral("transcribeInMemory: model not loaded — initialization incomplete"));
        return QString();
    }
    QString text;
    try {
        text = sanitizeTranscription(decode(pcm, language, kDefaultMaxTokens, context));
    } catch (const std::exception &e) {
        m_log.error(QStringLiteral("transcribeInMemory: decode failed: ") + QString::fromUtf8(e.what()));
        return QString();
    }
    if (text.isEmpty()) {
        m_log.info(QStringLiteral("transcribeInMemory: empty output for %1 samples (%2s)")
                       .arg(qint64(pcm.size()))
                       .arg(providerOneDecimal(double(pcm.size()) / kSampleRate)));
        return QString();
    }
    return text;
}

// Allows 448 tokens per 30 s, within 448 and 2048: 20 s gives 299 and is raised to 448, 45 s gives
// 672, 150 s gives 2240 and is cut to 2048. A length that is not a positive finite number gets the
// default.
int Qwen3ASRProvider::decodeMaxTokens(double d)
{
    if (!std::isfinite(d) || d <= 0)
        return kDefaultMaxTokens;
    const double tokens = std::ceil(d / 30.0 * 448.0);
    return int(std::clamp(tokens, 448.0, 2048.0));
}

// Returns ascending sample positions that begin with 0 and end with the audio's length; two
// neighbours enclose one chunk. It first measures 100 ms windows and collects the silent
// stretches, then walks forward and cuts at the first long pause before the target, or else at the
// quietest spot around it. Audio no longer than the target stays whole, and empty audio gives {0,
// 0}.
std::vector<qint64> Qwen3ASRProvider::findChunkBoundaries(std::span<const float> audio, int sampleRate,
                                                          double targetChunkSeconds, double earlyChunkSeconds,
                                                          double longSilenceSeconds, double searchRadiusSeconds)
{
    const qint64 n = qint64(audio.size());
    const qint64 r = sampleRate;
    // A target that is not a positive number would never move the cut: one chunk.
    if (!std::isfinite(targetChunkSeconds) || targetChunkSeconds <= 0 || r <= 0)
        return {0, n};
    const double targetSamples = targetChunkSeconds * double(r);
    // Compared as floating point before the conversion below, so a huge target cannot overflow the
    // integer.
    if (targetSamples >= double(n))
        return {0, n};
    const qint64 target = qint64(targetSamples);
    if (target < 1)
        return {0, n};
    // Windows of 100 ms, 1600 samples at 16 kHz. Rates below 10 would give a window of zero
    // samples, which the next test catches.
    const qint64 W = r / 10;
    if (W < 1)
        return {0, n};
    const qint64 windows = n / W;
    if (windows < 1)
        return {0, n};

    std::vector<float> energy(static_cast<size_t>(windows));
    for (qint64 j = 0; j < windows; ++j) {
        double sum = 0;
        for (qint64 i = j * W; i < (j + 1) * W; ++i)
            sum += double(audio[size_t(i)]) * audio[size_t(i)];
        energy[size_t(j)] = float(sum / double(W));
    }
    std::vector<float> sorted = energy;
    std::sort(sorted.begin(), sorted.end());
    // The noise floor is the value at 5% of the sorted energies, index 30 for 60 s of audio.
    // Silence is anything under ten times that, and the lower bound keeps the threshold above zero
    // when the floor is digital silence.
    const float floor = sorted[size_t(std::min(windows / 20, windows - 1))];
    const float threshold = std::max(10.0f * floor, 0.0000001f);

    std::vector<SilenceGap> gaps;
    qint64 runStart = -1;
    for (qint64 j = 0; j < windows; ++j) {
        if (energy[size_t(j)] < threshold) {
            if (runStart < 0)
                runStart = j;
        } else if (runStart >= 0) {
            gaps.push_back({runStart * W, j * W});
            runStart = -1;
        }
    }
    // A silent stretch still open at the end reaches to the last sample, including a tail too
    // short for a window.
    if (runStart >= 0)
        gaps.push_back({runStart * W, n});

    // Negative, infinite or undefined lengths become 0 instead of an invalid conversion.
    auto wholeSamples = [&](double seconds) {
        return std::isfinite(seconds) && seconds > 0 ? qint64(seconds * double(r)) : qint64(0);
    };
    const qint64 early = wholeSamples(earlyChunkSeconds);
    const qint64 radius = wholeSamples(searchRadiusSeconds);
    const qint64 minGap = wholeSamples(longSilenceSeconds);
    // At 16 kHz the search moves by 400 samples (25 ms), and the offset of 800 puts the cut in the
    // middle of a window.
    const qint64 step = std::max<qint64>(1, r / 40);
    const qint64 offset = r / 20;

    std::vector<qint64> boundaries{0};
    qint64 c = 0;
    // The search radius is added so that no short scrap is left over: with a target of 30 s and a
    // radius of 3 s, a rest of 33 s stays one chunk.
    while (n - c > target + radius) {
        const qint64 earliest = c + early;
        const qint64 aim = c + target;
        const qint64 latest = c + target + radius;
        std::optional<qint64> cut;
        // Takes the first pause that is long enough, not the longest. With a target of 30 s and an
        // early limit of 15 s, silence from 20 s to 21 s gives a cut at 20.5 s. The gaps are in
        // order, so the search can end once a middle lies past the aim.
        for (const SilenceGap &gap : gaps) {
            const qint64 mid = (gap.startSample + gap.endSample) / 2;
            if (mid <= earliest)
                continue;
            if (mid > aim)
                break;
            if (gap.endSample - gap.startSample >= minGap) {
                cut = mid;
                break;
            }
        }
        if (!cut) {
            // No long pause: look for the quietest 100 ms around the aim, from 27 s to 33 s in the
            // same example, but not before the early limit. Equal energies keep the earliest
            // window. If the range cannot hold a window, the cut falls on the aim itself.
            const qint64 from = std::max(aim - radius, earliest);
            const qint64 to = std::min(latest, n);
            qint64 best = std::min(aim, n);
            if (to >= from + W) {
                double bestEnergy = INFINITY;
                for (qint64 p = from; p + W <= to; p += step) {
                    double sum = 0;
                    for (qint64 i = p; i < p + W; ++i)
                        sum += double(audio[size_t(i)]) * audio[size_t(i)];
                    const double e = sum / double(W);
                    if (e < bestEnergy) {
                        bestEnergy = e;
                        best = p + offset;
                    }
                }
            }
            cut = best;
        }
        // Guarantees progress even for odd parameters (an early cut beyond the aim).
        if (*cut <= c)
            cut = std::min(n, c + std::max<qint64>(target, 1));
        boundaries.push_back(*cut);
        c = *cut;
    }
    if (c < n)
        boundaries.push_back(n);
    return boundaries;
}

// Shared by the plain and the structured chunked calls. One set of settings serves all pieces, and
// the language used is passed back through hint. Blank pieces are left out, so there can be fewer
// segments than chunks; times are seconds from the start of the file.
std::vector<ChunkedTranscriptionSegment>
Qwen3ASRProvider::transcribeChunkedSegments(const QString &audioPath, double chunkSeconds,
                                            const RecognitionProgress &progress, const CancellationToken &token,
                                            std::optional<QString> &hint)
{
    if (!loadedModel())
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 尚未初始化"));
    const bool onePass = contextOverride().has_value();
    const InferenceSettings settings = consumeInferenceSettings();
    hint = settings.language;
    if (onePass)
        m_log.info(QStringLiteral("Qwen3-ASR chunked direct injection mode"));
    if (settings.language)
        m_log.info(QStringLiteral("Qwen3-ASR chunked transcription using language hint: ") + *settings.language);
    const std::vector<float> samples = readAudioPCM(audioPath);
    const std::vector<qint64> bounds = findChunkBoundaries(samples, kSampleRate, chunkSeconds, 15, 0.8, 3);
    // The boundaries have at least two entries, so there is at least one chunk.
    const qint64 k = qint64(bounds.size()) - 1;
    // Only for the log; converting a non-finite value to an integer would be undefined.
    const qint64 targetWhole = std::isfinite(chunkSeconds) ? qint64(chunkSeconds) : 0;
    m_log.info(QStringLiteral("Chunked transcription: %1 samples, %2 chunks (~%3s target)")
                   .arg(qint64(samples.size()))
                   .arg(k)
                   .arg(targetWhole));
    const QString name = displayNameOf(m_modelInfo);
    emitProviderProgress(progress, onePass ? L10n::render(QStringLiteral("使用本地 {0} 分段转写并处理中..."), {name})
                                   : L10n::render(QStringLiteral("使用本地 {0} 分段转写中..."), {name}));
    std::vector<ChunkedTranscriptionSegment> segments;
    for (qint64 i = 1; i <= k; ++i) {
        // Cancellation takes effect between pieces; a decode already running is not interrupted
        // from here.
        token.throwIfCancelled();
        const qint64 s = bounds[size_t(i - 1)];
        const qint64 e = bounds[size_t(i)];
        const double start = double(s) / kSampleRate;
        const double end = double(e) / kSampleRate;
        const int limit = decodeMaxTokens(end - start);
        emitProviderProgress(progress, L10n::render(QStringLiteral("正在转写第 {0}/{1} 段..."), {QString::number(i), QString::number(k)}));
        const auto piece = std::span<const float>(samples).subspan(size_t(s), size_t(e - s));
        const QString text = sanitizeTranscription(decode(piece, settings.language, limit, settings.context));
        if (!text.isEmpty())
            segments.push_back({start, end, text});
        m_log.info(QStringLiteral("Chunk %1/%2: %3-%4s, maxTokens=%5, %6 chars")
                       .arg(i)
                       .arg(k)
                       .arg(providerOneDecimal(start), providerOneDecimal(end))
                       .arg(limit)
                       .arg(text.size()));
    }
    return segments;
}

QString Qwen3ASRProvider::transcribeChunked(const QString &audioPath, double chunkSeconds,
                                            const RecognitionProgress &progress, const CancellationToken &token)
{
    std::optional<QString> hint;
    const auto segments = transcribeChunkedSegments(audioPath, chunkSeconds, progress, token, hint);
    if (segments.empty()) {
        m_log.info(QStringLiteral("Chunked transcription produced no output"));
        return QString();
    }
    QString joined;
    for (const auto &s : segments)
        joined += s.text;
    m_log.info(QStringLiteral("Chunked transcription complete: %1 chunks, %2 chars total")
                   .arg(qint64(segments.size()))
                   .arg(joined.size()));
    return joined;
}

// Makes one utterance of each piece that has text. sequenceIndex counts these utterances, not the
// chunks, so it has no gaps where a piece was blank.
RecognitionResult Qwen3ASRProvider::transcribeChunkedStructured(const QString &audioPath, double chunkSeconds,
                                                                const RecognitionProgress &progress,
                                                                const CancellationToken &token)
{
    std::optional<QString> hint;
    const auto segments = transcribeChunkedSegments(audioPath, chunkSeconds, progress, token, hint);
    RecognitionResult result;
    result.language = hint;
    for (size_t i = 0; i < segments.size(); ++i) {
        RecognitionUtterance u;
        u.startTime = segments[i].startTime;
        u.endTime = std::max(segments[i].startTime, segments[i].endTime);
        u.text = segments[i].text;
        u.sequenceIndex = qint64(i);
        result.utterances.append(u);
    }
    if (result.utterances.isEmpty())
        m_log.info(QStringLiteral("Structured chunked transcription produced no output"));
    else
        m_log.info(QStringLiteral("Structured chunked transcription complete: %1 chunks, %2 chars total")
                       .arg(result.utterances.size())
                       .arg(QStringList([&] {
                                QStringList t;
                                for (const auto &u : result.utterances)
                                    t.append(u.text);
                                return t;
                            }())
                                .join(QString())
                                .size()));
    return result;
}

// The load lock is held over both the test and the loading, so concurrent callers load the model
// once. The state lock is released in between, which keeps isLoaded and the like from waiting for
// the load. If loading throws, the pointer stays empty and the next call tries again.
void Qwen3ASRProvider::ensureVADModel()
{
    std::lock_guard loadLock(m_loadMutex);
    {
        std::lock_guard lock(m_stateMutex);
        if (m_vadModel)
            return;
    }
    m_log.info(QStringLiteral("Initializing Silero VAD for imported-file segmentation"));
    auto vad = m_env.library->loadVoiceActivityModel({});
    std::lock_guard lock(m_stateMutex);
    m_vadModel = std::move(vad);
}

// Follows the same locking as ensureVADModel. Without a source from the environment, the library
// gets a default-constructed one.
void Qwen3ASRProvider::ensureDiarizationPipeline()
{
    std::lock_guard loadLock(m_loadMutex);
    {
        std::lock_guard lock(m_stateMutex);
        if (m_diarizationPipeline)
            return;
    }
    m_log.info(QStringLiteral("Initializing Pyannote diarization for imported-file transcription"));
    auto pipeline = m_env.library->loadDiarizationPipeline(m_env.diarizationSource ? m_env.diarizationSource()
                                                                                   : SpeechModelSource{});
    std::lock_guard lock(m_stateMutex);
    m_diarizationPipeline = std::move(pipeline);
}

void Qwen3ASRProvider::ensureForcedAligner()
{
    std::lock_guard loadLock(m_loadMutex);
    {
        std::lock_guard lock(m_stateMutex);
        if (m_forcedAligner)
            return;
    }
    m_log.info(QStringLiteral("Initializing Qwen3 Forced Aligner for imported-file transcription"));
    auto aligner = m_env.library->loadForcedAligner(m_env.forcedAlignerSource ? m_env.forcedAlignerSource()
                                                                              : SpeechModelSource{});
    std::lock_guard lock(m_stateMutex);
    m_forcedAligner = std::move(aligner);
}

// A given language wins; otherwise the script decides, and the tests run in a fixed order, so the
// first range with a match counts. "안녕 hello" has no Chinese characters or kana but has Hangul,
// and gives Korean. Text without any of these is taken as English.
QString Qwen3ASRProvider::resolvedAlignmentLanguage(const std::optional<QString> &preferred, const QString &text)
{
    if (preferred && !preferred->isEmpty())
        return *preferred;
    auto any = [&](char32_t lo, char32_t hi) {
        for (char32_t c : text.toUcs4())
            if (c >= lo && c <= hi)
                return true;
        return false;
    };
    if (any(0x4E00, 0x9FFF))
        return QStringLiteral("Chinese");
    if (any(0x3040, 0x30FF))
        return QStringLiteral("Japanese");
    if (any(0xAC00, 0xD7AF))
        return QStringLiteral("Korean");
    return QStringLiteral("English");
}

// Recognises one speaker's turn and narrows its times to the first and last aligned word. Samples
// hold just that turn, while segmentStart and segmentEnd are seconds in the file. aligning is
// called once at most, at the first piece with text. A turn without text gives nothing.
std::optional<RecognitionUtterance> Qwen3ASRProvider::transcribeSpeakerSegment(std::span<const float> samples,
                                                                               double segmentStart, double segmentEnd,
                                                                               int speaker,
                                                                               const InferenceSettings &settings,
                                                                               const std::function<void()> &aligning)
{
    bool announced = false;
    std::shared_ptr<ForcedAlignerModel> aligner;
    {
        std::lock_guard lock(m_stateMutex);
        aligner = m_forcedAligner;
    }
    // One piece for ordinary turns; long turns are cut at pauses so no piece outgrows
    // what one decode (and one alignment) can hold.
    std::vector<qint64> bounds{0, qint64(samples.size())};
    // A turn that exceeds the maximum by no more than the 3 s search radius still comes back as
    // one piece.
    if (double(samples.size()) / kSampleRate > kMaxSegmentSeconds)
        bounds = findChunkBoundaries(samples, kSampleRate, kMaxSegmentSeconds, 15, 0.8, 3);

    QStringList texts;
    std::optional<double> firstWord;
    std::optional<double> lastWord;
    for (size_t i = 1; i < bounds.size(); ++i) {
        const auto piece = samples.subspan(size_t(bounds[i - 1]), size_t(bounds[i] - bounds[i - 1]));
        // Only pieces of a divided turn get a token limit by length; an undivided one uses the
        // default.
        const bool whole = bounds.size() == 2;
        const int limit = whole ? kDefaultMaxTokens : decodeMaxTokens(double(piece.size()) / kSampleRate);
        const QString text = sanitizeTranscription(decode(piece, settings.language, limit, settings.context));
        if (text.isEmpty())
            continue;
        texts.append(text);
        if (!announced) {
            aligning();
            announced = true;
        }
        if (!aligner)
            continue;
        std::vector<AlignedWord> words;
        {
            // decode has released this lock by now, so alignment takes it afresh, and another
            // caller's decode may run in between.
            std::lock_guard lock(m_modelMutex);
            words = aligner->align(piece, text, kSampleRate, resolvedAlignmentLanguage(settings.language, text));
        }
        if (!words.empty()) {
            // Word times count from the start of the piece. For a turn at 60 s, a piece at sample
            // 480000 starts at 90 s, and a word at 0.4 s in it lies at 90.4 s.
            const double pieceStart = segmentStart + double(bounds[i - 1]) / kSampleRate;
            if (!firstWord)
                firstWord = pieceStart + double(words.front().startTime);
            lastWord = pieceStart + double(words.back().endTime);
        }
    }
    if (texts.isEmpty())
        return std::nullopt;
    double start = segmentStart;
    double end = segmentEnd;
    // Without aligned words the turn keeps the times the diarization gave it.
    if (firstWord && lastWord) {
        end = *lastWord;
        start = *firstWord;
    }
    RecognitionUtterance u;
    u.diarizationLabel = QStringLiteral("spk_") + QString::number(speaker);
    u.startTime = start;
    u.endTime = std::max(start, end);
    u.text = joinPieces(texts);
    return u;
}

// Finds who speaks when, then recognises and aligns the turns one by one. The settings are
// consumed once and handed on, also to the fallback, which runs when no turn produced text. The
// speaker and alignment models are loaded on the first use, so a first run takes longer before the
// analysis starts.
RecognitionResult Qwen3ASRProvider::transcribeStructuredForImportedFile(const QString &audioPath,
                                                                        const RecognitionProgress &progress,
                                                                        const CancellationToken &token)
{
    if (!loadedModel())
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 尚未初始化"));
    CacheRelease release{m_env.library.get()};
    token.throwIfCancelled();
    const InferenceSettings settings = consumeInferenceSettings();
    emitProviderProgress(progress, QStringLiteral("正在加载说话人分割模型..."));
    ensureDiarizationPipeline();
    emitProviderProgress(progress, QStringLiteral("正在加载强制对齐模型..."));
    ensureForcedAligner();
    if (settings.language)
        m_log.info(QStringLiteral("Qwen3-ASR imported-file segmentation using language hint: ") + *settings.language);
    emitProviderProgress(progress, QStringLiteral("使用 Pyannote 分析说话人..."));
    const std::vector<float> samples = readAudioPCM(audioPath);
    std::shared_ptr<SpeakerDiarizationPipeline> pipeline;
    {
        std::lock_guard lock(m_stateMutex);
        pipeline = m_diarizationPipeline;
    }
    std::vector<SpeakerSegment> segments;
    {
        // The lock is held for the whole analysis, and the progress callback runs under it, so the
        // callback must not start a decode.
        std::lock_guard lock(m_modelMutex);
        // The pipeline reports between windows: a cancellation stops it there.
        segments = pipeline->diarize(samples, kSampleRate, [&](int done, int total) {
            token.throwIfCancelled();
            emitProviderProgress(progress, L10n::render(QStringLiteral("Pyannote 分析 {0}/{1} 窗口"), {QString::number(done), QString::number(total)}));
            // The analysis fills the first half of the fraction: 30 of 60 windows report 0.25.
            if (total > 0)
                progress.done(kSpeakerAnalysisShare * done / total);
        });
    }
    token.throwIfCancelled();

    RecognitionResult result;
    result.language = settings.language;
    const qint64 count = qint64(samples.size());
    const qsizetype total = qsizetype(segments.size());
    for (qsizetype n = 1; n <= total; ++n) {
        token.throwIfCancelled();
        const SpeakerSegment &segment = segments[size_t(n - 1)];
        // Clamps the turn to the audio that exists, as the pipeline's times may reach past it.
        // 1.25 s becomes sample 20000. What is empty afterwards is skipped.
        const qint64 s = std::max<qint64>(0, qint64(double(segment.startTime) * kSampleRate));
        const qint64 e = std::min<qint64>(count, qint64(double(segment.endTime) * kSampleRate));
        if (e <= s)
            continue;
        emitProviderProgress(progress, L10n::render(QStringLiteral("按说话人转写 {0}/{1}..."), {QString::number(n), QString::number(total)}));
        // Reported before the turn is recognised, so only finished turns count: at turn 6 of 10
        // the value is 0.5 + 0.5 * 5 / 10 = 0.75.
        progress.done(kSpeakerAnalysisShare + (1 - kSpeakerAnalysisShare) * double(n - 1) / double(total));
        const auto piece = std::span<const float>(samples).subspan(size_t(s), size_t(e - s));
        const QString alignText = L10n::render(QStringLiteral("正在对齐说话人片段 {0}/{1}..."), {QString::number(n), QString::number(total)});
        auto utterance = transcribeSpeakerSegment(piece, double(segment.startTime), double(segment.endTime),
                                                  segment.speaker, settings,
                                                  [&] { emitProviderProgress(progress, alignText); });
        if (!utterance)
            continue;
        utterance->sequenceIndex = result.utterances.size();
        result.utterances.append(*utterance);
    }
    if (!result.utterances.isEmpty())
        return result;
    return importedFileFallback(audioPath, progress, settings, token);
}

// Recognises the file without speaker labels. The library cuts it by voice activity into segments
// and hands over their texts; if none has usable text, the whole file is decoded once. The
// settings come from the caller, because the override has already been consumed.
RecognitionResult Qwen3ASRProvider::importedFileFallback(const QString &audioPath, const RecognitionProgress &progress,
                                                         const InferenceSettings &settings,
                                                         const CancellationToken &token)
{
    ensureVADModel();
    std::shared_ptr<VoiceActivityModel> vad;
    {
        std::lock_guard lock(m_stateMutex);
        vad = m_vadModel;
    }
    auto model = loadedModel();
    if (!model)
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 尚未初始化"));
    StreamingTranscriptionConfig config;
    config.maxSegmentSeconds = 12.0;
    config.language = settings.language;
    config.maxTokens = kDefaultMaxTokens;
    config.emitPartialResults = false;
    config.partialResultInterval = 1.0;
    config.context = settings.context;
    emitProviderProgress(progress, QStringLiteral("Pyannote 未产出可用说话人片段，回退到语音边界切分..."));
    const std::vector<float> samples = readAudioPCM(audioPath);

    RecognitionResult result;
    result.language = settings.language;
    {
        // Held for the whole streaming run, since the library uses the model directly and not
        // through decode. The block ends before transcribe is called below, which needs the same
        // lock.
        std::lock_guard lock(m_modelMutex);
        m_env.library->transcribeStreaming(*model, *vad, samples, kSampleRate, config, [&](const StreamingSegment &seg) {
            token.throwIfCancelled();
            if (!seg.isFinal)
                return;
            const QString text = seg.text.trimmed();
            if (text.isEmpty())
                return;
            // Applies the same filter as sanitizeTranscription, which this path does not go
            // through.
            if (isPromptLeak(text)) {
                m_log.info(QStringLiteral("Qwen3-ASR prompt leakage detected — blank audio, skipping"));
                return;
            }
            emitProviderProgress(progress, L10n::render(QStringLiteral("正在回退转写第 {0} 段..."), {QString::number(result.utterances.size() + 1)}));
            RecognitionUtterance u;
            u.startTime = double(seg.startTime);
            u.endTime = double(seg.endTime);
            u.text = text;
            u.sequenceIndex = result.utterances.size();
            result.utterances.append(u);
        });
    }
    if (!result.utterances.isEmpty())
        return result;
    // The whole file once more; the override is used up, so the preference prompt applies.
    const QString text = transcribe(audioPath, progress, token);
    // A decode of the whole file gives no times, so only the text is set and the other fields keep
    // their defaults.
    if (!text.isEmpty()) {
        RecognitionUtterance u;
        u.text = text;
        result.utterances.append(u);
    }
    result.language = settings.language;
    return result;
}

// Takes the pointers out under the state lock first, so new calls find no model, and waits for
// running inference only afterwards. Holding both locks would block isLoaded for as long as a
// decode lasts. The diarization pipeline and the aligner are merely released; a run that holds its
// own copy keeps them alive until it ends.
void Qwen3ASRProvider::unload()
{
    std::shared_ptr<SpeechRecognitionModel> model;
    std::shared_ptr<VoiceActivityModel> vad;
    {
        std::lock_guard lock(m_stateMutex);
        model = std::move(m_model);
        vad = std::move(m_vadModel);
        m_model.reset();
        m_vadModel.reset();
        m_diarizationPipeline.reset();
        m_forcedAligner.reset();
        m_isLoaded = false;
    }
    {
        // A decode that is running finishes before its model goes.
        std::lock_guard lock(m_modelMutex);
        if (model)
            model->unload();
        if (vad)
            vad->unload();
    }
    // Comes last, when the recognition and voice activity models have been unloaded.
    m_env.library->releaseCaches();
    m_log.info(QStringLiteral("Qwen3-ASR model unloaded"));
}

} // namespace brintovale
