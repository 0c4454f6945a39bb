#include "Services/DictationSession/DictationRecognitionBindings.h"
#include "Models/L10n.h"

#include "Errors/AudioError.h"
#include "Models/TranscriptionModel.h"
#include "Services/DictationSession/DictationSessionDependencies.h"
#include "Services/DictationSession/DictationSessionError.h"
#include "Services/DictationSession/DictationSessionModels.h"
#include "Services/DictationSession/DictationSessionSettings.h"
#include "Services/DictationSession/LongTranscriptMerge.h"
#include "Services/DictationState/DictationRequest.h"
#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Recognition/BackgroundASRResult.h"
#include "Services/Recognition/Qwen3ContextBuilder.h"
#include "Services/Recognition/RecognitionResult.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"

#include <QFile>
#include <cmath>
#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

constexpr double cloudSliceSeconds = 55;
constexpr double cloudSliceOverlapSeconds = 0.8;
constexpr int cloudMergeOverlap = 40;
constexpr int recognitionRetries = 3;
constexpr double plainChunkSeconds = 30;

TranscriptionModel modelOf(const QString &raw)
{
    return fromRawValue<TranscriptionModel>(raw).value_or(TranscriptionModel::qwen3ASR06B4Bit);
}

CancellationToken dictationRecognitionBindingsCurrent(const std::shared_ptr<CancellationToken> &token)
{
    return token ? *token : CancellationToken{};
}

// Removes the slice files of one long recognition when it ends, however it ends.
struct SliceFiles {
    QList<AudioSlice> slices;
    ~SliceFiles()
    {
        for (const AudioSlice &s : slices)
            QFile::remove(s.url);
    }
};

} // namespace

void DictationRecognitionBindings::bind(DictationSessionDependencies &deps, Config config)
{
    UnifiedTranscriptionEngine *engine = config.engine ? config.engine : &UnifiedTranscriptionEngine::shared();
    auto token = config.runCancellation;
    Slicer slicer = std::move(config.slicer);

    deps.duration = [](const QString &url) -> QCoro::Task<double> { co_return duration(url); };
    deps.transcribe = [engine, token](const QString &url, const QString &model, Progress progress) {
        return transcribe(*engine, url, model, std::move(progress), dictationRecognitionBindingsCurrent(token));
    };
    deps.transcribeLong = [engine, token, slicer](const QString &url, const QString &model, Progress progress) {
        return transcribeLong(*engine, slicer, url, model, std::move(progress), dictationRecognitionBindingsCurrent(token));
    };
    deps.transcribeTail = [engine](const std::vector<float> &samples, const std::optional<QString> &context,
                                   const std::optional<QString> &language, const QString &model) {
        return transcribeTail(*engine, samples, context, language, model);
    };
    deps.configureQwenContext = [engine](const DictationSessionSettings &settings, const DictationRequest &request,
                                         const QString &model, double seconds) -> QCoro::Task<void> {
        engine->setQwen3ContextOverride(qwenContext(settings, request, model, seconds));
        co_return;
    };
    deps.clearQwenContext = [engine]() -> QCoro::Task<void> {
        engine->setQwen3ContextOverride(std::nullopt);
        co_return;
    };
}

double DictationRecognitionBindings::duration(const QString &url)
{
    double seconds = 0;
    try {
        seconds = AudioFileReader::durationSeconds(url); // FFmpeg for what libsndfile cannot open
    } catch (const AudioFileError &) {
        throw DictationSessionError::invalidDuration();
    }
    if (!std::isfinite(seconds) || seconds < 0)
        throw DictationSessionError::invalidDuration();
    return seconds;
}

QCoro::Task<QString> DictationRecognitionBindings::transcribe(UnifiedTranscriptionEngine &engine, QString url,
                                                              QString model, Progress progress, CancellationToken token)
{
    QFuture<void> ready = engine.initializeEngine(modelOf(model), progress, token);
    co_await ready;
    // A slice that ends at 0 covers the whole file.
    const AudioSlice whole{url, url, 0, 0, 0};
    QFuture<RecognitionResult> recognised = engine.transcribeStructuredWithRetry(
        whole, 0, recognitionRetries, false, plainChunkSeconds, false, progress, token);
    const RecognitionResult result = co_await recognised;
    co_return result.fullText();
}

QCoro::Task<QString> DictationRecognitionBindings::transcribeLong(UnifiedTranscriptionEngine &engine, Slicer slicer,
                                                                  QString url, QString model, Progress progress,
                                                                  CancellationToken token)
{
    if (modelOf(model) == TranscriptionModel::doubaoSentenceRecognition) {
        auto cloud = transcribeLongCloudRecording(engine, std::move(slicer), url, std::move(progress), token);
        const QString text = co_await std::move(cloud);
        co_return text;
    }
    QFuture<void> ready = engine.initializeEngine(modelOf(model), progress, token);
    co_await ready;
    QFuture<QString> chunked = engine.transcribeChunkedWithFallback(url, plainChunkSeconds, recognitionRetries, progress, token);
    const QString text = co_await chunked;
    co_return text;
}

QCoro::Task<QString> DictationRecognitionBindings::transcribeLongCloudRecording(UnifiedTranscriptionEngine &engine,
                                                                                Slicer slicer, QString url,
                                                                                Progress progress,
                                                                                CancellationToken token)
{
    QFuture<void> ready = engine.initializeEngine(TranscriptionModel::doubaoSentenceRecognition, progress, token);
    co_await ready;
    if (!slicer)
        throw AudioError::slicingFailed(QStringLiteral("长录音切片不可用"));

    auto sliceProgress = [progress](double fraction) {
        if (progress)
            progress(L10n::render(QStringLiteral("正在切片 ({0})%"), {QString::number(qint64(std::trunc(fraction * 100)))}));
    };
    auto slicing = slicer(url, cloudSliceSeconds, cloudSliceOverlapSeconds, sliceProgress, token);
    QList<AudioSlice> slices = co_await std::move(slicing);
    if (slices.isEmpty())
        throw AudioError::slicingFailed(QStringLiteral("长录音切片结果为空"));

    const SliceFiles cleanup{slices};
    QString transcript;
    for (int i = 0; i < slices.size(); ++i) {
        token.throwIfCancelled();
        QFuture<RecognitionResult> recognised = engine.transcribeStructuredWithRetry(
            slices[i], i, recognitionRetries, false, plainChunkSeconds, false, progress, token);
        const RecognitionResult result = co_await recognised;
        transcript = mergeLongTranscript(transcript, result.fullText(), cloudMergeOverlap);
    }
    // A cancel during the last slice's recognition is a cancel, whether or not that slice noticed it.
    token.throwIfCancelled();
    co_return UnicodeText::trimmedWhitespaceExceptTab(transcript);
}

QCoro::Task<std::optional<QString>> DictationRecognitionBindings::transcribeTail(UnifiedTranscriptionEngine &engine,
                                                                                 std::vector<float> samples,
                                                                                 std::optional<QString> context,
                                                                                 std::optional<QString> language,
                                                                                 QString model)
{
    try {
        QFuture<void> ready = engine.initializeEngine(modelOf(model), {});
        co_await ready;
    } catch (...) {
        co_return std::nullopt;
    }
    // The engine logs why a loaded recogniser cannot decode in memory.
    QFuture<std::optional<QString>> decoded =
        engine.transcribeInMemoryChunk(std::move(samples), std::move(context), std::move(language), std::nullopt);
    try {
        const std::optional<QString> text = co_await decoded;
        co_return text;
    } catch (...) {
        co_return std::nullopt;
    }
}

std::optional<QString> DictationRecognitionBindings::qwenContext(const DictationSessionSettings &settings,
                                                                 const DictationRequest &request, const QString &model,
                                                                 double duration)
{
    const auto m = fromRawValue<TranscriptionModel>(model);
    if (!m || !isQwen3ASR(*m) || !settings.directInjection || request.mode == DictationMode::askAnything)
        return std::nullopt;
    std::optional<QString> target;
    if (request.mode == DictationMode::translate)
        target = request.targetLanguageOverride ? request.targetLanguageOverride : settings.targetLanguage;
    const QString context = Qwen3ContextBuilder::build(request.mode, target, duration >= 2.0);
    if (context.isEmpty())
        return std::nullopt;
    return context;
}

DictationBackgroundASRSnapshot DictationRecognitionBindings::backgroundSnapshot(
    const BackgroundASRResult &result, std::optional<std::vector<float>> remainingPCM, std::optional<QString> context,
    std::optional<QString> language)
{
    DictationBackgroundASRSnapshot snapshot;
    for (const auto &chunk : result.chunks)
        snapshot.chunks.append(chunk.second);
    snapshot.remainingPCM = std::move(remainingPCM);
    snapshot.context = std::move(context);
    snapshot.language = std::move(language);
    snapshot.failureMessage = result.failureMessage;
    return snapshot;
}

} // namespace brintovale
