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
        m_live.clear();
        m_liveSkip = 0;
        m_liveOn = true;
    }
    void appendLive(std::span<const float> samples) override
    {
        std::lock_guard lock(m_liveMutex);
        if (!m_liveOn)
            return;
        const size_t skip = std::min(m_liveSkip, samples.size());
        m_liveSkip -= skip;
        m_live.insert(m_live.end(), samples.begin() + ptrdiff_t(skip), samples.end());
    }
    void endLive() override
    {
        std::lock_guard lock(m_liveMutex);
        m_liveOn = false;
        m_live.clear();
    }

private:
    void noteLiveDecode(std::span<const float> samples)
    {
        std::lock_guard lock(m_liveMutex);
        const size_t common = std::min(samples.size(), m_live.size());
        if (!m_liveOn || common == 0 || std::memcmp(samples.data(), m_live.data(), common * sizeof(float)) != 0)
            return;
        AppLog(QStringLiteral("StandInRecognizer"))
            .info(QStringLiteral("decoded %1 s from the live clip, %2 s of it fed while recording")
                      .arg(double(samples.size()) / 16000.0, 0, 'f', 2)
                      .arg(double(common) / 16000.0, 0, 'f', 2));
        // The clip goes on from this decode's end.
        m_live.erase(m_live.begin(), m_live.begin() + ptrdiff_t(common));
        m_liveSkip = samples.size() - common;
    }

    QString m_repositoryID;
    std::atomic<bool> m_loaded{true};
    std::mutex m_liveMutex;
    std::vector<float> m_live;
    size_t m_liveSkip = 0;
    bool m_liveOn = false;
};

// The voice's pitch over a region: the median of the fundamental of its voiced 40 ms
// frames (normalised autocorrelation over 60–400 Hz); none when no frame is voiced.
std::optional<double> regionPitch(std::span<const float> samples, double rate)
{
    // At most about a hundred frames per region: enough for a median, cheap for long turns.
    const qint64 frame = qint64(0.04 * rate);
    const qint64 hop = std::max(frame / 2, qint64(samples.size()) / 100);
    const qint64 minLag = qint64(rate / 400), maxLag = qint64(rate / 60);
    std::vector<double> pitches;
    for (qint64 at = 0; at + frame + maxLag <= qint64(samples.size()); at += hop) {
        const float *x = samples.data() + at;
        double energy = 0;
        for (qint64 i = 0; i < frame; ++i)
            energy += double(x[i]) * x[i];
        if (energy / double(frame) < 1e-5)
            continue;
        std::vector<double> r(size_t(maxLag + 1), 0.0);
        double best = 0;
        for (qint64 lag = minLag; lag <= maxLag; ++lag) {
            double xy = 0, yy = 0;
            for (qint64 i = 0; i < frame; ++i) {
                xy += double(x[i]) * x[i + lag];
                yy += double(x[i + lag]) * x[i + lag];
            }
            r[size_t(lag)] = xy / std::sqrt(energy * yy + 1e-12);
            best = std::max(best, r[size_t(lag)]);
        }
        if (best < 0.5)
            continue;
        // The first lag near the best: its multiples score as well (octave errors).
        for (qint64 lag = minLag; lag <= maxLag; ++lag)
            if (r[size_t(lag)] >= 0.9 * best && (lag == maxLag || r[size_t(lag)] >= r[size_t(lag + 1)])) {
                pitches.push_back(rate / double(lag));
                break;
            }
    }
    if (pitches.empty())
        return std::nullopt;
    std::nth_element(pitches.begin(), pitches.begin() + ptrdiff_t(pitches.size() / 2), pitches.end());
    return pitches[pitches.size() / 2];
}

// Speakers told apart by the pitch of their voice, not by the pauses between them:
// a region joins the speaker whose pitch is within a few semitones, else it starts
// a new one; speakers are numbered in the order they first speak.
class PitchStandInDiarizer : public SpeakerDiarizationPipeline {
public:
    std::vector<SpeakerSegment> diarize(std::span<const float> samples, int sampleRate,
                                        const std::function<void(int, int)> &progress) override
    {
        const double rate = sampleRate > 0 ? sampleRate : 16000;
        const int totalWindows = std::max(1, int(std::ceil(double(samples.size()) / (10.0 * rate))));
        std::vector<SpeakerSegment> out;
        struct Voice {
            double logPitch;
            int regions;
        };
        std::vector<Voice> voices;
        int speaker = 0;
        const double sameVoice = std::log(std::pow(2.0, 4.0 / 12)); // four semitones
        for (const SpeechRegion &region : EnergyVoiceActivityDetector::regions(samples, sampleRate, 0)) {
            const auto pitch = regionPitch(samples.subspan(size_t(region.startSample),
                                                           size_t(region.endSample - region.startSample)),
                                           rate);
            // A region without a voiced frame stays with whoever spoke last.
            if (pitch) {
                const double lp = std::log(*pitch);
                int nearest = -1;
                for (int v = 0; v < int(voices.size()); ++v)
                    if (std::fabs(voices[size_t(v)].logPitch - lp) < sameVoice &&
                        (nearest < 0 || std::fabs(voices[size_t(v)].logPitch - lp) <
                                            std::fabs(voices[size_t(nearest)].logPitch - lp)))
                        nearest = v;
                if (nearest < 0) {
                    voices.push_back({lp, 1});
                    nearest = int(voices.size()) - 1;
                } else {
                    Voice &v = voices[size_t(nearest)];
                    v.logPitch = (v.logPitch * v.regions + lp) / (v.regions + 1);
                    ++v.regions;
                }
                speaker = nearest;
            }
            out.push_back({float(region.startSample / rate), float(region.endSample / rate), speaker});
        }
        if (progress) {
            for (int done = 1; done <= totalWindows; ++done)
                progress(done, totalWindows);
        }
        return out;
    }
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
    if (const auto known = StandInTranscriptRegistry::transcript(samples))
        return SpeechTextUnits::prefix(*known, std::max(0, options.maxTokens));
    if (EnergyVoiceActivityDetector::isSilent(samples, sampleRate)) {
        if (StandInTranscriptRegistry::echoContextOnSilence() && options.context)
            return *options.context;
        return QString();
    }
    if (const auto voiced = StandInTranscriptRegistry::voicedFallback())
        return SpeechTextUnits::prefix(*voiced, std::max(0, options.maxTokens));
    if (StandInTranscriptRegistry::placeholderEnabled())
        return QStringLiteral("voice-") + StandInTranscriptRegistry::digest(samples).left(8);
    const double seconds = double(samples.size()) / double(sampleRate > 0 ? sampleRate : 16000);
    throw SpeechModelError(PlatformText(QStringLiteral("本机未安装语音识别引擎，无法识别这段 {0} 秒的语音"), {QString::number(seconds, 'f', 1)}));
}

std::shared_ptr<SpeechRecognitionModel> StandInSpeechModelLibrary::loadRecognitionModel(const SpeechModelSource &source)
{
    SpeechModelFolder::validate(source.directory, SpeechModelFolder::Kind::recognition);
    return std::make_shared<StandInRecognitionModel>(source.repositoryID);
}

std::shared_ptr<VoiceActivityModel> StandInSpeechModelLibrary::loadVoiceActivityModel(const SpeechModelSource &source)
{
    if (!source.directory.isEmpty() && !QDir(source.directory).exists())
        throw SpeechModelError(PlatformText(QStringLiteral("模型文件夹不存在: {0}"), {source.directory}));
    return std::make_shared<EnergyVoiceActivityDetector>();
}

std::shared_ptr<SpeakerDiarizationPipeline> StandInSpeechModelLibrary::loadDiarizationPipeline(const SpeechModelSource &source)
{
    validateIfGiven(source, SpeechModelFolder::Kind::diarization);
    return std::make_shared<PitchStandInDiarizer>();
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
