/*
 * Serves the speech-model interface without an inference engine: loads check folders, and the
 * objects handed out work from sample energy and registered transcripts. A recognition model
 * passes each decode through its loaded flag, then the live-clip bookkeeping, then decodeStandIn,
 * which picks the answer. The live clip affects only the log, never the transcript. Its buffer,
 * skip count and on flag share one mutex, while the loaded flag is atomic and stands outside it.
 * Streaming is handed on to VadStreamingTranscription with the caller's model and detector.
 */
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include "Platform/Core/PlatformText.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/SpeechModels/EnergyVoiceActivityDetector.h"
#include "Platform/SpeechModels/ForcedAlignerModel.h"
#include "Platform/SpeechModels/SpeakerDiarizationPipeline.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"
#include "Platform/SpeechModels/SpeechTextUnits.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Platform/SpeechModels/VadStreamingTranscription.h"
#include <QDir>
#include <algorithm>
#include <optional>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>
#include <malloc.h>

namespace brintovale {

namespace {

class StandInRecognitionModel : public SpeechRecognitionModel {
public:
    explicit StandInRecognitionModel(QString repositoryID) : m_repositoryID(std::move(repositoryID)) {}
    QString repositoryID() const override { return m_repositoryID; }
    bool isLoaded() const override { return m_loaded.load(); }
    QString decode(std::span<const float> samples, int sampleRate, const SpeechDecodeOptions &options) override
    {
        if (!m_loaded.load())
            throw SpeechModelError(QStringLiteral("语音识别模型已卸载"));
        noteLiveDecode(samples);
        return StandInSpeechModelLibrary::decodeStandIn(samples, sampleRate, options);
    }
    void unload() override { m_loaded.store(false); }

    // The live clip is kept as a real model keeps it, so the application's
    // road to it is exercised: a decode that begins with it says so in the log.
    void beginLive(const QString &context) override
    {
        (void)context;
        std::lock_guard lock(m_liveMutex);
        // clear() keeps the capacity, so the new clip starts in the room left by the last one.
        m_live.clear();
        m_liveSkip = 0;
        m_liveOn = true;
    }
    void appendLive(std::span<const float> samples) override
    {
        std::lock_guard lock(m_liveMutex);
        if (!m_liveOn)
            return;
        // Samples that a decode has already covered but that arrive here late are dropped,
        // possibly over several calls: with a skip of 16000, a block of 10000 is dropped whole and
        // the next loses its first 6000.
        const size_t skip = std::min(m_liveSkip, samples.size());
        m_liveSkip -= skip;
        m_live.insert(m_live.end(), samples.begin() + ptrdiff_t(skip), samples.end());
    }
    void endLive() override
    {
        std::lock_guard lock(m_liveMutex);
        m_liveOn = false;
        m_live.clear();
        giveBackRoom();
    }

private:
    // Matches the decode against the live clip and, on a match, removes the decoded part. It takes
    // m_liveMutex itself and runs giveBackRoom under it, so giveBackRoom must not lock: std::mutex
    // is not recursive.
    void noteLiveDecode(std::span<const float> samples)
    {
        std::lock_guard lock(m_liveMutex);
        const size_t common = std::min(samples.size(), m_live.size());
        // The comparison is bit by bit over the shorter length; a decode of other audio leaves the
        // clip untouched.
        if (!m_liveOn || common == 0 || std::memcmp(samples.data(), m_live.data(), common * sizeof(float)) != 0)
            return;
        AppLog(QStringLiteral("StandInRecognizer"))
            .info(QStringLiteral("decoded %1 s from the live clip, %2 s of it fed while recording")
                      .arg(double(samples.size()) / 16000.0, 0, 'f', 2)
                      .arg(double(common) / 16000.0, 0, 'f', 2));
        // The clip goes on from this decode's end.
        m_live.erase(m_live.begin(), m_live.begin() + ptrdiff_t(common));
        // A decode of 48000 samples against a clip of 32000 empties the clip and leaves 16000 to
        // skip; one shorter than the clip leaves the rest and skips 0.
        m_liveSkip = samples.size() - common;
        giveBackRoom();
    }
    // A long hold's room is not kept until the next recording: once its clip is decoded
    // what is left moves to a buffer of the working size (the next recording's start
    // still finds room, and a longer one grows it again as it comes).
    void giveBackRoom()
    {
        // There is nothing to gain when the buffer holds at most 32000 samples, and a remainder
        // above that would not fit the small one.
        if (m_live.capacity() <= kWorkingLiveSamples || m_live.size() > kWorkingLiveSamples)
            return;
        std::vector<float> rest;
        rest.reserve(kWorkingLiveSamples);
        rest.assign(m_live.begin(), m_live.end());
        // After the swap the large buffer belongs to rest and is freed on return.
        m_live.swap(rest);
    }
    static constexpr size_t kWorkingLiveSamples = size_t(2) * 16000;

    QString m_repositoryID;
    std::atomic<bool> m_loaded{true};
    std::mutex m_liveMutex;
    std::vector<float> m_live;
    size_t m_liveSkip = 0;
    bool m_liveOn = false;
};

class StandInAligner : public ForcedAlignerModel {
public:
    std::vector<AlignedWord> align(std::span<const float> samples, const QString &text, int sampleRate,
                                   const QString &) override
    {
        const QStringList words = SpeechTextUnits::words(text);
        if (words.isEmpty() || samples.empty())
            return {};
        const double rate = sampleRate > 0 ? sampleRate : 16000;
        const auto voiced = EnergyVoiceActivityDetector::regions(samples, sampleRate, 0);
        double from = 0;
        double to = double(samples.size()) / rate;
        if (!voiced.empty()) {
            from = double(voiced.front().startSample) / rate;
            to = double(voiced.back().endSample) / rate;
        }
        // Voice from 1.0 s to 3.0 s and four words give a step of 0.5, so the second word gets 1.5
        // to 2.0; pauses between regions are not left out.
        const double step = (to - from) / double(words.size());
        std::vector<AlignedWord> out;
        for (qsizetype i = 0; i < words.size(); ++i)
            out.push_back({words[i], float(from + step * double(i)), float(from + step * double(i + 1))});
        return out;
    }
};

void validateIfGiven(const SpeechModelSource &source, SpeechModelFolder::Kind kind)
{
    if (source.directory.isEmpty())
        return;
    SpeechModelFolder::validate(source.directory, kind);
}

} // namespace

QString StandInSpeechModelLibrary::decodeStandIn(std::span<const float> samples, int sampleRate,
                                                 const SpeechDecodeOptions &options)
{
    if (samples.empty())
        return QString();
    // A registered transcript comes before the silence test, so even silent samples can have one.
    // maxTokens is applied as a count of text units; a negative value becomes 0 and gives an empty
    // text.
    if (const auto known = StandInTranscriptRegistry::transcript(samples))
        return SpeechTextUnits::prefix(*known, std::max(0, options.maxTokens));
    if (EnergyVoiceActivityDetector::isSilent(samples, sampleRate)) {
        // The echoed context is returned whole; maxTokens does not cut it.
        if (StandInTranscriptRegistry::echoContextOnSilence() && options.context)
            return *options.context;
        return QString();
    }
    // The fallback comes before the placeholder, so with both switched on the fallback text is
    // returned.
    if (const auto voiced = StandInTranscriptRegistry::voicedFallback())
        return SpeechTextUnits::prefix(*voiced, std::max(0, options.maxTokens));
    if (StandInTranscriptRegistry::placeholderEnabled())
        return QStringLiteral("voice-") + StandInTranscriptRegistry::digest(samples).left(8);
    // The duration is only for the message: 24000 samples at 16000 Hz read as 1.5.
    const double seconds = double(samples.size()) / double(sampleRate > 0 ? sampleRate : 16000);
    throw SpeechModelError(PlatformText(QStringLiteral("本机未安装语音识别引擎，无法识别这段 {0} 秒的语音"), {QString::number(seconds, 'f', 1)}));
}

std::shared_ptr<SpeechRecognitionModel> StandInSpeechModelLibrary::loadRecognitionModel(const SpeechModelSource &source)
{
    // Unlike in the other loads, an empty directory is not let through here: validate throws for
    // it.
    SpeechModelFolder::validate(source.directory, SpeechModelFolder::Kind::recognition);
    return std::make_shared<StandInRecognitionModel>(source.repositoryID);
}

std::shared_ptr<VoiceActivityModel> StandInSpeechModelLibrary::loadVoiceActivityModel(const SpeechModelSource &source)
{
    // Only the folder's existence is checked, since the detector returned below takes nothing from
    // it.
    if (!source.directory.isEmpty() && !QDir(source.directory).exists())
        throw SpeechModelError(PlatformText(QStringLiteral("模型文件夹不存在: {0}"), {source.directory}));
    return std::make_shared<EnergyVoiceActivityDetector>();
}

std::shared_ptr<SpeakerDiarizationPipeline> StandInSpeechModelLibrary::loadDiarizationPipeline(const SpeechModelSource &source)
{
    // A bad folder is reported first; a good or unnamed one still ends in the throw below, so this
    // load never returns.
    validateIfGiven(source, SpeechModelFolder::Kind::diarization);
    // Speakers are told apart by the speaker networks or not at all.
    throw SpeechModelError(PlatformText(QStringLiteral("本机未安装说话人区分模型，无法区分说话人")));
}

std::shared_ptr<ForcedAlignerModel> StandInSpeechModelLibrary::loadForcedAligner(const SpeechModelSource &source)
{
    validateIfGiven(source, SpeechModelFolder::Kind::forcedAligner);
    return std::make_shared<StandInAligner>();
}

void StandInSpeechModelLibrary::transcribeStreaming(SpeechRecognitionModel &model, VoiceActivityModel &vad,
                                                    std::span<const float> samples, int sampleRate,
                                                    const StreamingTranscriptionConfig &config,
                                                    const std::function<void(const StreamingSegment &)> &onSegment)
{
    VadStreamingTranscription::run(model, vad, samples, sampleRate, config, onSegment);
}

void StandInSpeechModelLibrary::releaseCaches()
{
    // No compute cache on the CPU stand-in; hand freed heap pages back instead.
    malloc_trim(0);
}

} // namespace brintovale
