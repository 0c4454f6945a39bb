#include "Platform/Media/MediaProbe.h"
#include <QFile>
#include <QFileInfo>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace brintovale {

namespace {

constexpr const char *kAllowedDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mp3,aac,ogg,wav,flac,caf,aiff,avi,asf,amr,w64,au";

QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

[[noreturn]] void fail(const QString &path, const QString &reason)
{
    throw MediaError(QFileInfo(path).fileName() + QStringLiteral(": ") + reason);
}

struct Input {
    AVFormatContext *format = nullptr;
    ~Input() { avformat_close_input(&format); }
};

void openInput(Input &in, const QString &path)
{
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_FATAL);
        return true;
    }();
    Q_UNUSED(quiet);
    if (!QFileInfo(path).isFile())
        fail(path, QStringLiteral("not a regular file"));
    in.format = avformat_alloc_context();
    if (!in.format)
        fail(path, QStringLiteral("out of memory"));
    in.format->format_whitelist = av_strdup(kAllowedDemuxers);
    in.format->protocol_whitelist = av_strdup("file");
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const QByteArray url = "file:" + QFile::encodeName(QFileInfo(path).absoluteFilePath());
    const int rc = avformat_open_input(&in.format, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        in.format = nullptr;
        fail(path, avError(rc));
    }
    const int info = avformat_find_stream_info(in.format, nullptr);
    if (info < 0)
        fail(path, avError(info));
}

} // namespace

const char *MediaProbe::allowedDemuxers() { return kAllowedDemuxers; }

bool MediaProbe::hasAudioTrack(const QString &path)
{
    Input in;
    openInput(in, path);
    for (unsigned i = 0; i < in.format->nb_streams; ++i)
        if (in.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            return true;
    return false;
}

double MediaProbe::duration(const QString &path)
{
    Input in;
    openInput(in, path);
    if (in.format->duration != AV_NOPTS_VALUE && in.format->duration > 0)
        return double(in.format->duration) / AV_TIME_BASE;
    const int s = av_find_best_stream(in.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (s >= 0) {
        const AVStream *st = in.format->streams[s];
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
            return double(st->duration) * av_q2d(st->time_base);
    }
    return 0;
}

void MediaProbe::exportM4A(const QString &source, const QString &destination, double start, double end)
{
    Input in;
    openInput(in, source);
    const AVCodec *decoderCodec = nullptr;
    const int stream = av_find_best_stream(in.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoderCodec, 0);
    if (stream < 0 || !decoderCodec)
        fail(source, QStringLiteral("no audio track"));
    AVStream *inStream = in.format->streams[stream];

    struct Resources {
        AVCodecContext *decoder = nullptr;
        AVCodecContext *encoder = nullptr;
        AVFormatContext *out = nullptr;
        SwrContext *swr = nullptr;
        AVAudioFifo *fifo = nullptr;
        AVPacket *packet = nullptr;
        AVFrame *frame = nullptr;
        AVFrame *outFrame = nullptr;
        bool opened = false;
        ~Resources()
        {
            avcodec_free_context(&decoder);
            avcodec_free_context(&encoder);
            if (out) {
                if (opened)
                    avio_closep(&out->pb);
                avformat_free_context(out);
            }
            swr_free(&swr);
            if (fifo)
                av_audio_fifo_free(fifo);
            av_packet_free(&packet);
            av_frame_free(&frame);
            av_frame_free(&outFrame);
        }
    } r;

    r.decoder = avcodec_alloc_context3(decoderCodec);
    if (!r.decoder || avcodec_parameters_to_context(r.decoder, inStream->codecpar) < 0
        || avcodec_open2(r.decoder, decoderCodec, nullptr) < 0)
        fail(source, QStringLiteral("no decoder for its audio"));
    const int rate = r.decoder->sample_rate;
    if (rate < 1)
        fail(source, QStringLiteral("no sample rate"));
    AVChannelLayout inLayout{};
    if (r.decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || r.decoder->ch_layout.nb_channels < 1)
        av_channel_layout_default(&inLayout, std::max(1, r.decoder->ch_layout.nb_channels));
    else
        av_channel_layout_copy(&inLayout, &r.decoder->ch_layout);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, inLayout.nb_channels >= 2 ? 2 : 1);

    const AVCodec *encoderCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoderCodec)
        fail(source, QStringLiteral("no AAC encoder"));
    r.encoder = avcodec_alloc_context3(encoderCodec);
    r.encoder->sample_rate = rate;
    av_channel_layout_copy(&r.encoder->ch_layout, &outLayout);
    r.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    r.encoder->bit_rate = outLayout.nb_channels == 2 ? 128000 : 64000;
    r.encoder->time_base = AVRational{1, rate};

    const QByteArray outPath = QFile::encodeName(destination);
    if (avformat_alloc_output_context2(&r.out, nullptr, "ipod", outPath.constData()) < 0 || !r.out)
        fail(destination, QStringLiteral("cannot create an M4A file"));
    if (r.out->oformat->flags & AVFMT_GLOBALHEADER)
        r.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(r.encoder, encoderCodec, nullptr);
    if (rc < 0)
        fail(destination, avError(rc));
    AVStream *outStream = avformat_new_stream(r.out, nullptr);
    avcodec_parameters_from_context(outStream->codecpar, r.encoder);
    outStream->time_base = r.encoder->time_base;
    if ((rc = avio_open(&r.out->pb, outPath.constData(), AVIO_FLAG_WRITE)) < 0)
        fail(destination, avError(rc));
    r.opened = true;
    if ((rc = avformat_write_header(r.out, nullptr)) < 0)
        fail(destination, avError(rc));

    if (swr_alloc_set_opts2(&r.swr, &outLayout, AV_SAMPLE_FMT_FLTP, rate, &inLayout, r.decoder->sample_fmt, rate, 0,
                            nullptr) < 0
        || swr_init(r.swr) < 0) {
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        fail(source, QStringLiteral("cannot convert its samples"));
    }
    av_channel_layout_uninit(&inLayout);
    const int outChannels = outLayout.nb_channels;
    av_channel_layout_uninit(&outLayout);
    const int frameSize = r.encoder->frame_size > 0 ? r.encoder->frame_size : 1024;
    r.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outChannels, frameSize * 4);
    r.packet = av_packet_alloc();
    r.frame = av_frame_alloc();
    r.outFrame = av_frame_alloc();
    if (!r.fifo || !r.packet || !r.frame || !r.outFrame)
        fail(source, QStringLiteral("out of memory"));

    const qint64 firstSample = qint64(std::llround(std::max(0.0, start) * rate));
    const qint64 lastSample = qint64(std::llround(std::max(start, end) * rate));
    qint64 written = 0; // samples handed to the encoder
    qint64 position = -1; // source sample index of the next decoded sample

    if (start > 0) {
        const int64_t ts = av_rescale_q(int64_t(start * AV_TIME_BASE), AV_TIME_BASE_Q, inStream->time_base);
        if (av_seek_frame(in.format, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0)
            avcodec_flush_buffers(r.decoder);
    }

    auto encodeFrame = [&](AVFrame *f) {
        int s = avcodec_send_frame(r.encoder, f);
        if (s < 0 && s != AVERROR_EOF)
            fail(destination, avError(s));
        for (;;) {
            s = avcodec_receive_packet(r.encoder, r.packet);
            if (s == AVERROR(EAGAIN) || s == AVERROR_EOF)
                return;
            if (s < 0)
                fail(destination, avError(s));
            av_packet_rescale_ts(r.packet, r.encoder->time_base, outStream->time_base);
            r.packet->stream_index = outStream->index;
            s = av_interleaved_write_frame(r.out, r.packet);
            if (s < 0)
                fail(destination, avError(s));
        }
    };
    auto flushFifo = [&](bool final) {
        while (av_audio_fifo_size(r.fifo) >= frameSize || (final && av_audio_fifo_size(r.fifo) > 0)) {
            const int n = std::min(av_audio_fifo_size(r.fifo), frameSize);
            av_frame_unref(r.outFrame);
            r.outFrame->nb_samples = n;
            r.outFrame->format = AV_SAMPLE_FMT_FLTP;
            r.outFrame->sample_rate = rate;
            av_channel_layout_default(&r.outFrame->ch_layout, outChannels);
            if (av_frame_get_buffer(r.outFrame, 0) < 0)
                fail(destination, QStringLiteral("out of memory"));
            av_audio_fifo_read(r.fifo, reinterpret_cast<void **>(r.outFrame->data), n);
            r.outFrame->pts = written;
            written += n;
            encodeFrame(r.outFrame);
        }
    };
    std::vector<uint8_t *> planes(static_cast<size_t>(outChannels));
    std::vector<std::vector<float>> buffers(static_cast<size_t>(outChannels));
    bool done = false;
    auto consume = [&](AVFrame *f) {
        if (position < 0) {
            const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            position = pts != AV_NOPTS_VALUE
                ? qint64(std::llround(double(pts - (inStream->start_time != AV_NOPTS_VALUE ? inStream->start_time : 0))
                                      * av_q2d(inStream->time_base) * rate))
                : 0;
        }
        const int capacity = swr_get_out_samples(r.swr, f->nb_samples);
        for (int c = 0; c < outChannels; ++c) {
            buffers[size_t(c)].resize(size_t(std::max(capacity, 1)));
            planes[size_t(c)] = reinterpret_cast<uint8_t *>(buffers[size_t(c)].data());
        }
        const int got = swr_convert(r.swr, planes.data(), capacity, const_cast<const uint8_t **>(f->extended_data),
                                    f->nb_samples);
        if (got < 0)
            fail(source, avError(got));
        qint64 from = 0;
        qint64 to = got;
        if (position < firstSample)
            from = std::min<qint64>(got, firstSample - position);
        if (position + to > lastSample)
            to = std::max<qint64>(from, lastSample - position);
        position += got;
        if (to > from) {
            std::vector<void *> offset(static_cast<size_t>(outChannels));
            for (int c = 0; c < outChannels; ++c)
                offset[size_t(c)] = buffers[size_t(c)].data() + from;
            av_audio_fifo_write(r.fifo, offset.data(), int(to - from));
            flushFifo(false);
        }
        if (position >= lastSample)
            done = true;
    };
    auto drainDecoder = [&] {
        for (;;) {
            const int g = avcodec_receive_frame(r.decoder, r.frame);
            if (g == AVERROR(EAGAIN) || g == AVERROR_EOF)
                return;
            if (g < 0)
                fail(source, avError(g));
            consume(r.frame);
            av_frame_unref(r.frame);
            if (done)
                return;
        }
    };
    while (!done && (rc = av_read_frame(in.format, r.packet)) >= 0) {
        if (r.packet->stream_index == stream) {
            const int sent = avcodec_send_packet(r.decoder, r.packet);
            av_packet_unref(r.packet);
            if (sent < 0 && sent != AVERROR_INVALIDDATA)
                fail(source, avError(sent));
            drainDecoder();
        } else {
            av_packet_unref(r.packet);
        }
    }
    if (!done) {
        if (rc < 0 && rc != AVERROR_EOF)
            fail(source, avError(rc));
        avcodec_send_packet(r.decoder, nullptr);
        drainDecoder();
    }
    flushFifo(true);
    encodeFrame(nullptr);
    if ((rc = av_write_trailer(r.out)) < 0)
        fail(destination, avError(rc));
    if (written == 0)
        fail(source, QStringLiteral("no audio in the requested range"));
}

} // namespace brintovale
