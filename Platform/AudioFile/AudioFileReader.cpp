#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/AudioFile/AudioFileError.h"
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <new>
#include <sndfile.h>
#include <soxr.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace brintovale {

namespace {

using Kind = AudioFileError::Kind;

// Demuxers FFmpeg may use for files we are handed: plain media containers only (no
// playlists, concat lists, image sequences or network formats).
constexpr const char *kAllowedDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mp3,aac,ogg,wav,flac,caf,aiff,avi,asf,amr,w64,au";

QString fileName(const QString &path) { return QFileInfo(path).fileName(); }

[[noreturn]] void fail(Kind kind, const QString &message) { throw AudioFileError(kind, message); }

QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// Appends interleaved frames as their channel average.
void appendAveraged(std::vector<float> &out, const float *interleaved, qint64 frames, int channels)
{
    if (qint64(out.size()) + frames > AudioFileReader::kMaxFrames)
        fail(Kind::tooLong, QStringLiteral("音频文件过长，无法转写"));
    // A NaN or infinity would poison the resampler's filter state and every feature
    // computed from it; it carries no sound, so it becomes silence.
    const auto finite = [](double v) { return std::isfinite(v) ? float(v) : 0.0f; };
    if (channels == 1) {
        for (qint64 f = 0; f < frames; ++f)
            out.push_back(finite(interleaved[f]));
        return;
    }
    for (qint64 f = 0; f < frames; ++f) {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += double(finite(interleaved[f * channels + c]));
        out.push_back(float(sum / channels));
    }
}

void checkRate(const QString &path, int rate)
{
    if (rate < AudioFileReader::kMinSampleRate || rate > AudioFileReader::kMaxSampleRate)
        fail(Kind::openFailed, QStringLiteral("不支持的采样率: %1（%2 Hz）").arg(fileName(path)).arg(rate));
}

// Opens the file with FFmpeg through the allow-listed plain demuxers and the "file"
// protocol only; the caller owns the context.
AVFormatContext *openWithFFmpeg(const QString &path)
{
    // Demuxer chatter would go to stderr; failures reach the caller as errors instead.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    Q_UNUSED(quiet);
    AVFormatContext *format = avformat_alloc_context();
    if (!format)
        fail(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲"));
    format->format_whitelist = av_strdup(kAllowedDemuxers);
    format->protocol_whitelist = av_strdup("file");
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const QByteArray url = "file:" + QFile::encodeName(QFileInfo(path).absoluteFilePath());
    const int rc = avformat_open_input(&format, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0)
        fail(Kind::openFailed, QStringLiteral("无法打开音频文件: %1（%2）").arg(fileName(path), avError(rc)));
    return format;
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
        fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（%2）")
                                   .arg(fileName(path), QString::fromUtf8(sf_strerror(file))));
    return true;
}

void readWithFFmpeg(const QString &path, std::vector<float> &mono, int &rate)
{
    AVFormatContext *format = openWithFFmpeg(path);
    int rc = 0;
    struct FormatCloser { AVFormatContext **f; ~FormatCloser() { avformat_close_input(f); } } formatCloser{&format};

    if ((rc = avformat_find_stream_info(format, nullptr)) < 0)
        fail(Kind::openFailed, QStringLiteral("无法打开音频文件: %1（%2）").arg(fileName(path), avError(rc)));
    const AVCodec *codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream == AVERROR_STREAM_NOT_FOUND)
        fail(Kind::openFailed, QStringLiteral("文件中没有音频: %1").arg(fileName(path)));
    if (stream < 0 || !codec)
        fail(Kind::converterUnavailable, QStringLiteral("没有可用的音频解码器: %1").arg(fileName(path)));

    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    struct DecoderCloser { AVCodecContext **c; ~DecoderCloser() { avcodec_free_context(c); } } decoderCloser{&decoder};
    if (!decoder || avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) < 0
        || avcodec_open2(decoder, codec, nullptr) < 0)
        fail(Kind::converterUnavailable, QStringLiteral("没有可用的音频解码器: %1").arg(fileName(path)));
    rate = decoder->sample_rate;
    if (rate < 1)
        fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（no sample rate）").arg(fileName(path)));
    checkRate(path, rate);

    AVChannelLayout layout{};
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder->ch_layout.nb_channels < 1)
        av_channel_layout_default(&layout, std::max(1, decoder->ch_layout.nb_channels));
    else
        av_channel_layout_copy(&layout, &decoder->ch_layout);
    const int channels = layout.nb_channels;
    SwrContext *swr = nullptr;
    // Only the sample format changes here; the channel average and the rate are ours.
    if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, rate, &layout, decoder->sample_fmt, rate, 0, nullptr) < 0
        || swr_init(swr) < 0) {
        swr_free(&swr);
        av_channel_layout_uninit(&layout);
        fail(Kind::converterUnavailable, QStringLiteral("无法创建 Qwen3-ASR 音频转换器"));
    }
    struct SwrCloser { SwrContext **s; AVChannelLayout *l; ~SwrCloser() { swr_free(s); av_channel_layout_uninit(l); } } swrCloser{&swr, &layout};

    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    struct FrameCloser { AVPacket **p; AVFrame **f; ~FrameCloser() { av_packet_free(p); av_frame_free(f); } } frameCloser{&packet, &frame};
    if (!packet || !frame)
        fail(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲"));

    std::vector<float> converted;
    auto drain = [&]() {
        for (;;) {
            const int r = avcodec_receive_frame(decoder, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0)
                fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（%2）").arg(fileName(path), avError(r)));
            const int capacity = swr_get_out_samples(swr, frame->nb_samples);
            converted.resize(size_t(std::max(capacity, 1) * channels));
            uint8_t *out[1] = {reinterpret_cast<uint8_t *>(converted.data())};
            const int got = swr_convert(swr, out, capacity, const_cast<const uint8_t **>(frame->extended_data),
                                        frame->nb_samples);
            if (got < 0)
                fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（%2）").arg(fileName(path), avError(got)));
            appendAveraged(mono, converted.data(), got, channels);
            av_frame_unref(frame);
        }
    };
    try {
        while ((rc = av_read_frame(format, packet)) >= 0) {
            if (packet->stream_index == stream) {
                const int sent = avcodec_send_packet(decoder, packet);
                if (sent < 0 && sent != AVERROR_INVALIDDATA)
                    fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（%2）").arg(fileName(path), avError(sent)));
                drain();
            }
            av_packet_unref(packet);
        }
        if (rc != AVERROR_EOF)
            fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（%2）").arg(fileName(path), avError(rc)));
        avcodec_send_packet(decoder, nullptr);
        drain();
    } catch (const std::bad_alloc &) {
        fail(Kind::bufferUnavailable, QStringLiteral("无法分配音频缓冲"));
    }
}

} // namespace

std::vector<float> AudioFileReader::resample(std::span<const float> samples, int fromRate, int toRate)
{
    if (fromRate == toRate || samples.empty())
        return std::vector<float>(samples.begin(), samples.end());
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
    return out;
}

std::vector<float> AudioFileReader::readMono(const QString &path, int targetRate)
{
    const QFileInfo info(path);
    if (!info.isFile())
        fail(Kind::openFailed, QStringLiteral("无法打开音频文件: %1（文件不存在）").arg(info.fileName()));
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
        fail(Kind::openFailed, QStringLiteral("无法打开音频文件: %1（文件不存在）").arg(info.fileName()));
    SF_INFO sf{};
    if (SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &sf)) {
        sf_close(file);
        if (sf.samplerate <= 0 || sf.frames < 0)
            fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（no sample rate）").arg(info.fileName()));
        return double(sf.frames) / double(sf.samplerate);
    }
    AVFormatContext *format = openWithFFmpeg(path);
    struct FormatCloser { AVFormatContext **f; ~FormatCloser() { avformat_close_input(f); } } formatCloser{&format};
    if (const int rc = avformat_find_stream_info(format, nullptr); rc < 0)
        fail(Kind::openFailed, QStringLiteral("无法打开音频文件: %1（%2）").arg(info.fileName(), avError(rc)));
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0)
        fail(Kind::openFailed, QStringLiteral("文件中没有音频: %1").arg(info.fileName()));
    const AVStream *audio = format->streams[stream];
    if (audio->duration != AV_NOPTS_VALUE && audio->duration >= 0 && audio->time_base.den > 0)
        return double(audio->duration) * av_q2d(audio->time_base);
    if (format->duration != AV_NOPTS_VALUE && format->duration >= 0)
        return double(format->duration) / double(AV_TIME_BASE);
    fail(Kind::readFailed, QStringLiteral("读取音频文件失败: %1（no duration）").arg(info.fileName()));
}

} // namespace brintovale
