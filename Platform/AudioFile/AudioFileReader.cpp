#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/Core/PlatformText.h"
#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/Media/MediaModule.h"
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <sndfile.h>
#include <soxr.h>

namespace brintovale {

namespace {

using Kind = AudioFileError::Kind;

QString fileName(const QString &path) { return QFileInfo(path).fileName(); }

[[noreturn]] void fail(Kind kind, const PlatformText &text) { throw AudioFileError(kind, text); }

// A NaN or infinity would poison the resampler's filter state and every feature computed
// from it; it carries no sound, so it becomes silence. A finite but huge float sample
// (a float file holds anything up to 3.4e38) would overflow the rate change's filter
// sums into infinities, so samples are held to a range far above any real recording.
float saneSample(double v)
{
    if (!std::isfinite(v))
        return 0.0f;
    return float(std::clamp(v, -double(AudioFileReader::kSampleLimit), double(AudioFileReader::kSampleLimit)));
}

// Appends interleaved frames as their channel average.
void appendAveraged(std::vector<float> &out, const float *interleaved, qint64 frames, int channels)
{
    if (qint64(out.size()) + frames > AudioFileReader::kMaxFrames)
        fail(Kind::tooLong, QStringLiteral("音频文件过长，无法转写"));
    if (channels == 1) {
        for (qint64 f = 0; f < frames; ++f)
            out.push_back(saneSample(interleaved[f]));
        return;
    }
    for (qint64 f = 0; f < frames; ++f) {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += double(saneSample(interleaved[f * channels + c]));
        out.push_back(float(sum / channels));
    }
}

void checkRate(const QString &path, int rate)
{
    if (rate < AudioFileReader::kMinSampleRate || rate > AudioFileReader::kMaxSampleRate)
        fail(Kind::openFailed, PlatformText(QStringLiteral("不支持的采样率: {0}（{1} Hz）"), {fileName(path), QString::number(rate)}));
}

bool isSndfileFormat(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_CAF:
    case SF_FORMAT_AIFF:
        return true;
    default:
        return false;
    }
}

// Returns false when libsndfile does not take the file, so FFmpeg may try.
bool readWithSndfile(const QString &path, std::vector<float> &mono, int &rate)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return false;
    struct Closer { SNDFILE *f; ~Closer() { sf_close(f); } } closer{file};
    if (!isSndfileFormat(info.format) || info.channels < 1 || info.samplerate < 1)
        return false;
    if (info.frames > AudioFileReader::kMaxFrames)
        fail(Kind::tooLong, QStringLiteral("音频文件过长，无法转写"));
    checkRate(path, info.samplerate);
    rate = info.samplerate;
    try {
        // The header's frame count is a claim; the reservation is bounded by the bytes
        // really present (a frame takes at least one), and the vector grows past it.
        const qint64 present = QFileInfo(path).size();
        mono.reserve(size_t(std::clamp<qint64>(qint64(info.frames), 0, present)));
        constexpr sf_count_t block = 16384;
        std::vector<float> buffer(size_t(block * info.channels));
        for (;;) {
            const sf_count_t got = sf_readf_float(file, buffer.data(), block);
            if (got <= 0)
                break;
            appendAveraged(mono, buffer.data(), got, info.channels);
        }
    } catch (const std::bad_alloc &) {
        fail(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲"));
    }
    if (sf_error(file) != SF_ERR_NO_ERROR)
        fail(Kind::readFailed, PlatformText(QStringLiteral("读取音频文件失败: {0}（{1}）"), {fileName(path), QString::fromUtf8(sf_strerror(file))}));
    return true;
}

// The FFmpeg module, or the reason it is not there (an install without it still reads
// every format libsndfile takes).
const MediaModuleApi &mediaModule(const QString &path)
{
    QString why;
    const MediaModuleApi *api = MediaModule::api(&why);
    if (!api)
        fail(Kind::converterUnavailable, PlatformText(QStringLiteral("无法读取此格式的音频文件: {0}（{1}）"), {fileName(path), why}));
    return *api;
}

// What the module reported, as this reader's error.
[[noreturn]] void failDecoding(const QString &path, const MediaModuleFailure &failure)
{
    using F = MediaModuleFailure::Kind;
    switch (failure.kind) {
    case F::media:
        fail(Kind::openFailed, PlatformText(QStringLiteral("无法打开音频文件: {0}（{1}）"), {fileName(path), failure.reason}));
    case F::noAudio:
        fail(Kind::openFailed, PlatformText(QStringLiteral("文件中没有音频: {0}"), {fileName(path)}));
    case F::noDecoder:
        fail(Kind::converterUnavailable, PlatformText(QStringLiteral("没有可用的音频解码器: {0}"), {fileName(path)}));
    case F::noSampleRate:
        fail(Kind::readFailed, PlatformText(QStringLiteral("读取音频文件失败: {0}（no sample rate）"), {fileName(path)}));
    case F::noDuration:
        fail(Kind::readFailed, PlatformText(QStringLiteral("读取音频文件失败: {0}（no duration）"), {fileName(path)}));
    case F::outOfMemory:
        fail(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲"));
    case F::decodeFailed:
    case F::stopped:
    case F::none:
        break;
    }
    fail(Kind::readFailed, PlatformText(QStringLiteral("读取音频文件失败: {0}（{1}）"), {fileName(path), failure.reason}));
}

// Averages the decoded frames into mono; keeps its own error to rethrow, as nothing is
// thrown through the module.
class MonoSink final : public DecodedAudioSink {
public:
    MonoSink(const QString &path, std::vector<float> &mono, int &rate) : m_path(path), m_mono(mono), m_rate(rate) {}
    bool begin(int sampleRate) override
    {
        return kept([&] {
            checkRate(m_path, sampleRate);
            m_rate = sampleRate;
        });
    }
    bool take(const float *interleaved, int64_t frames, int channels) override
    {
        return kept([&] { appendAveraged(m_mono, interleaved, frames, channels); });
    }
    void rethrowKept() const
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    template <class Step>
    bool kept(Step &&step)
    {
        try {
            step();
            return true;
        } catch (const std::bad_alloc &) {
            m_error = std::make_exception_ptr(AudioFileError(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲")));
        } catch (...) {
            m_error = std::current_exception();
        }
        return false;
    }

    const QString &m_path;
    std::vector<float> &m_mono;
    int &m_rate;
    std::exception_ptr m_error;
};

// Compressed audio and the audio inside video, through the module's bounded reads
// (allow-listed plain demuxers, a probe deadline, a zero-padded WAV refused).
void readWithFFmpeg(const QString &path, std::vector<float> &mono, int &rate)
{
    const MediaModuleApi &api = mediaModule(path);
    MonoSink sink(path, mono, rate);
    MediaModuleFailure failure;
    if (api.decodeAudio(path, sink, failure))
        return;
    sink.rethrowKept();
    failDecoding(path, failure);
}

} // namespace

std::vector<float> AudioFileReader::resample(std::span<const float> samples, int fromRate, int toRate)
{
    if (fromRate == toRate || samples.empty()) {
        std::vector<float> same(samples.begin(), samples.end());
        for (float &v : same)
            v = saneSample(v);
        return same;
    }
    // The filter sees only held, finite input (a copy only when some sample needs it).
    std::vector<float> held;
    if (std::any_of(samples.begin(), samples.end(), [](float v) { return !(std::fabs(v) <= kSampleLimit); })) {
        try {
            held.assign(samples.begin(), samples.end());
        } catch (const std::bad_alloc &) {
            throw AudioFileError(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲"));
        }
        for (float &v : held)
            v = saneSample(v);
        samples = held;
    }
    const double ratio = double(toRate) / double(fromRate);
    const size_t capacity = size_t(std::ceil(double(samples.size()) * ratio)) + 16;
    std::vector<float> out;
    try {
        out.resize(capacity);
    } catch (const std::bad_alloc &) {
        throw AudioFileError(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲"));
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(double(fromRate), double(toRate), 1, &error, &io, &quality, nullptr);
    if (!soxr || error)
        throw AudioFileError(Kind::converterUnavailable, QStringLiteral("无法创建 Qwen3-ASR 音频转换器"));
    // Blocks keep the working set in cache; a null input at the end flushes the filter.
    constexpr size_t kBlock = 16384;
    size_t done = 0;
    size_t offset = 0;
    for (;;) {
        const bool last = offset >= samples.size();
        const size_t take = last ? 0 : std::min(kBlock, samples.size() - offset);
        size_t used = 0;
        size_t produced = 0;
        error = soxr_process(soxr, last ? nullptr : samples.data() + offset, take, &used, out.data() + done,
                             out.size() - done, &produced);
        if (error)
            break;
        done += produced;
        offset += used;
        if (last && produced == 0)
            break;
        if (done >= out.size())
            out.resize(out.size() + kBlock);
    }
    soxr_delete(soxr);
    if (error)
        throw AudioFileError(Kind::readFailed, QStringLiteral("音频重采样失败"));
    out.resize(done);
    // Filter ringing on held input stays finite and near the range; what comes back is
    // checked all the same, so recognition never sees a non-finite sample.
    for (float &v : out)
        v = saneSample(v);
    return out;
}

std::vector<float> AudioFileReader::readMono(const QString &path, int targetRate)
{
    const QFileInfo info(path);
    if (!info.isFile())
        fail(Kind::openFailed, PlatformText(QStringLiteral("无法打开音频文件: {0}（文件不存在）"), {info.fileName()}));
    std::vector<float> mono;
    int rate = 0;
    if (!readWithSndfile(path, mono, rate)) {
        mono.clear();
        readWithFFmpeg(path, mono, rate);
    }
    if (rate == targetRate)
        return mono;
    if (double(mono.size()) * double(targetRate) / double(rate) > double(kMaxFrames))
        fail(Kind::tooLong, QStringLiteral("音频文件过长，无法转写"));
    return resample(mono, rate, targetRate);
}

double AudioFileReader::durationSeconds(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        fail(Kind::openFailed, PlatformText(QStringLiteral("无法打开音频文件: {0}（文件不存在）"), {info.fileName()}));
    SF_INFO sf{};
    if (SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &sf)) {
        sf_close(file);
        if (sf.samplerate <= 0 || sf.frames < 0)
            fail(Kind::readFailed, PlatformText(QStringLiteral("读取音频文件失败: {0}（no sample rate）"), {info.fileName()}));
        return double(sf.frames) / double(sf.samplerate);
    }
    const MediaModuleApi &api = mediaModule(path);
    double seconds = 0;
    MediaModuleFailure failure;
    if (!api.audioDuration(path, seconds, failure))
        failDecoding(path, failure);
    return seconds;
}

} // namespace brintovale
