/*
 * Opens media files through FFmpeg to answer questions about them, export a time range as M4A, or
 * decode the audio into a caller's sink. The entries of the kApi table run their work inside
 * reported(), which turns thrown exceptions into a MediaModuleFailure. An export first tries to
 * copy packets unchanged and otherwise decodes, trims and encodes as ALAC. Both decoding paths
 * send packets to the decoder and its frames through a FrameConverter; when the file ends, the
 * decoder is drained before the converter. FFmpeg objects belong to local holders, which release
 * them on a throw as well.
 */
#include "Platform/Media/MediaModuleApi.h"
#include "Platform/Media/MediaProbe.h"
#include "Platform/Media/Module/FrameConverter.h"
#include "Platform/Media/Module/MediaInput.h"
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

// Everything here that touches FFmpeg runs inside this module, which the application
// loads on the first media file it opens; the entry points below report failures as
// values, so nothing is thrown across the module's boundary.

namespace brintovale {

namespace {

using Kind = MediaModuleFailure::Kind;

QString ffmpegErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

[[noreturn]] void fail(const QString &path, const QString &reason) { throw MediaError(path, reason); }

// A failure of the audio decoding that is not the file's opening.
struct DecodeStop {
    Kind kind;
    QString reason;
};

// Carries a kind but no file name, so reported() leaves the failure's path empty for these.
[[noreturn]] void stop(Kind kind, const QString &reason = {}) { throw DecodeStop{kind, reason}; }

bool fileHasAudioTrack(const QString &path, std::chrono::milliseconds deadline)
{
    const MediaInput in(path, deadline);
    // Only the stream type is checked, so true does not promise that decodeFirstAudio() will find
    // a decoder.
    for (unsigned i = 0; i < in.format()->nb_streams; ++i)
        if (in.format()->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            return true;
    return false;
}

double containerSeconds(const QString &path, std::chrono::milliseconds deadline)
{
    const MediaInput in(path, deadline);
    const AVFormatContext *format = in.format();
    // The container counts in AV_TIME_BASE units, which are microseconds: 12500000 gives 12.5
    // seconds. A missing or non-positive value falls through to the audio stream's own duration,
    // and 0 is returned when neither is known.
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return double(format->duration) / AV_TIME_BASE;
    const int s = av_find_best_stream(in.format(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (s >= 0) {
        const AVStream *st = format->streams[s];
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
            return double(st->duration) * av_q2d(st->time_base);
    }
    return 0;
}

// Copies the audio stream's packets into an M4A file as they are, without decoding:
// for a whole AAC or ALAC recording the slice is the recording itself. False (and
// nothing at the destination) when the container will not take the stream; a stop
// request fails as the export does.
bool remuxWholeAudio(const QString &source, const QString &destination, const std::function<bool()> &stopRequested)
{
    MediaInput in(source);
    // The deadline covers the opening only; left in place, it could cut off the copy of a long
    // file.
    in.setDeadline(std::nullopt);
    const int stream = av_find_best_stream(in.format(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0)
        return false;
    AVStream *inStream = in.format()->streams[stream];
    struct Output {
        AVFormatContext *out = nullptr;
        AVPacket *packet = nullptr;
        bool opened = false;
        QString path;
        bool keep = false;
        // Runs on every return and throw. The file is closed first, because
        // avformat_free_context() does not close it, and removed last. Unless keep was set, a file
        // opened here is deleted, so a refused, failed or stopped copy leaves nothing behind;
        // opened keeps a file that this call never opened from being deleted.
        ~Output()
        {
            if (out) {
                if (opened)
                    avio_closep(&out->pb);
                avformat_free_context(out);
            }
            av_packet_free(&packet);
            if (!keep && opened)
                QFile::remove(path);
        }
    } r;
    r.path = destination;
    const QByteArray outPath = QFile::encodeName(destination);
    // The ipod muxer is FFmpeg's M4A flavour of MP4.
    if (avformat_alloc_output_context2(&r.out, nullptr, "ipod", outPath.constData()) < 0 || !r.out)
        return false;
    AVStream *outStream = avformat_new_stream(r.out, nullptr);
    r.packet = av_packet_alloc();
    if (!outStream || !r.packet || avcodec_parameters_copy(outStream->codecpar, inStream->codecpar) < 0)
        return false;
    // The tag belongs to the source container and may be invalid in M4A; 0 lets the muxer choose
    // its own.
    outStream->codecpar->codec_tag = 0;
    outStream->time_base = inStream->time_base;
    if (avio_open(&r.out->pb, outPath.constData(), AVIO_FLAG_WRITE) < 0)
        return false;
    r.opened = true;
    if (avformat_write_header(r.out, nullptr) < 0)
        return false;
    qint64 copied = 0;
    int rc = 0;
    while ((rc = av_read_frame(in.format(), r.packet)) >= 0) {
        if (stopRequested && stopRequested()) {
            av_packet_unref(r.packet);
            fail(destination, QStringLiteral("stopped"));
        }
        if (r.packet->stream_index != stream) {
            av_packet_unref(r.packet);
            continue;
        }
        // avformat_write_header() may have replaced the time base set above, so the target is read
        // from outStream for each packet.
        av_packet_rescale_ts(r.packet, inStream->time_base, outStream->time_base);
        r.packet->stream_index = outStream->index;
        // The byte position refers to the source file and means nothing in the new one, so it is
        // marked unknown.
        r.packet->pos = -1;
        const int written = av_interleaved_write_frame(r.out, r.packet);
        av_packet_unref(r.packet);
        if (written < 0)
            return false;
        ++copied;
    }
    // The loop ends on any negative code, but only end of file means that the whole stream was
    // read. A read error throws instead of returning false, so exportM4AFile() does not go on to
    // encode the same source.
    if (rc != AVERROR_EOF)
        fail(source, in.timedOut() ? QStringLiteral("the file stopped answering") : ffmpegErrorText(rc));
    // An M4A file cannot be played without the index that the trailer writes, so keep is set only
    // once that has succeeded. A stream without packets counts as refused.
    if (copied == 0 || av_write_trailer(r.out) < 0)
        return false;
    r.keep = true;
    return true;
}

// Whether [start, end] covers the whole of a recording whose audio is AAC or ALAC,
// the codecs an M4A file carries as they are.
bool copiesWhole(const QString &source, double start, double end)
{
    // Packets are copied from the beginning, so a later start needs the encoder, which can cut at
    // a sample.
    if (start > 0)
        return false;
    const MediaInput in(source);
    const int stream = av_find_best_stream(in.format(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0)
        return false;
    const AVCodecID codec = in.format()->streams[stream]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_AAC && codec != AV_CODEC_ID_ALAC)
        return false;
    // Without a known length it cannot be shown that the range covers everything, so the encoder
    // takes over. With a duration of 12500000, an end of 12.5 allows the copy and 12.4 does not.
    const AVFormatContext *format = in.format();
    if (format->duration == AV_NOPTS_VALUE || format->duration <= 0)
        return false;
    return end >= double(format->duration) / AV_TIME_BASE;
}

// Works in sample numbers of the source: decoded frames are converted, cut to firstSample up to
// but not including lastSample, queued in a FIFO and encoded in blocks of frameSize. Reading stops
// once the end is reached. Failures throw, and unlike in remuxWholeAudio() the file begun at the
// destination is not removed here.
void encodeM4AFile(const QString &source, const QString &destination, double start, double end,
                   const std::function<bool()> &stopRequested)
{
    MediaInput in(source);
    // Opened within the probe deadline; a long recording then decodes as long as it needs.
    in.setDeadline(std::nullopt);
    const AVCodec *decoderCodec = nullptr;
    const int stream = av_find_best_stream(in.format(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoderCodec, 0);
    if (stream < 0 || !decoderCodec)
        fail(source, QStringLiteral("no audio track"));
    AVStream *inStream = in.format()->streams[stream];

    // Members start as null and opened as false, so the destructor can run after a failure at any
    // of the steps below.
    struct Resources {
        AVCodecContext *decoder = nullptr;
        AVCodecContext *encoder = nullptr;
        AVFormatContext *out = nullptr;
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
    if (rate < 1 || rate > 768000)
        fail(source, QStringLiteral("no usable sample rate"));
    // The announced shape only picks the output; every frame is converted by its own.
    AVChannelLayout outLayout{};
    // Two or more source channels give stereo, one gives mono; a 5.1 source, for example, is
    // written with 2 channels.
    av_channel_layout_default(&outLayout, r.decoder->ch_layout.nb_channels >= 2 ? 2 : 1);

    // ALAC: lossless, so the slice decodes to what was recorded (16 bits where the
    // source has no more, else 24), and many times faster to write than AAC.
    const AVCodec *encoderCodec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (!encoderCodec)
        fail(source, QStringLiteral("no ALAC encoder"));
    // Formats of one or two bytes are written with 16 bits; wider ones, such as 4-byte float, with
    // 24 bits carried in 32-bit samples.
    const bool wide = av_get_bytes_per_sample(r.decoder->sample_fmt) > 2;
    const AVSampleFormat sampleFormat = wide ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P;
    r.encoder = avcodec_alloc_context3(encoderCodec);
    r.encoder->sample_rate = rate;
    av_channel_layout_copy(&r.encoder->ch_layout, &outLayout);
    r.encoder->sample_fmt = sampleFormat;
    r.encoder->bits_per_raw_sample = wide ? 24 : 16;
    // One tick per sample, which lets flushFifo() use its running sample count as the timestamp.
    r.encoder->time_base = AVRational{1, rate};

    const QByteArray outPath = QFile::encodeName(destination);
    if (avformat_alloc_output_context2(&r.out, nullptr, "ipod", outPath.constData()) < 0 || !r.out)
        fail(destination, QStringLiteral("cannot create an M4A file"));
    // Has to be set before the encoder is opened: the container then wants the codec setup in its
    // header, not in the packets.
    if (r.out->oformat->flags & AVFMT_GLOBALHEADER)
        r.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(r.encoder, encoderCodec, nullptr);
    if (rc < 0)
        fail(destination, ffmpegErrorText(rc));
    AVStream *outStream = avformat_new_stream(r.out, nullptr);
    // Copied after avcodec_open2(), because opening the encoder fills in the setup data that the
    // file header needs.
    avcodec_parameters_from_context(outStream->codecpar, r.encoder);
    outStream->time_base = r.encoder->time_base;
    if ((rc = avio_open(&r.out->pb, outPath.constData(), AVIO_FLAG_WRITE)) < 0)
        fail(destination, ffmpegErrorText(rc));
    r.opened = true;
    if ((rc = avformat_write_header(r.out, nullptr)) < 0)
        fail(destination, ffmpegErrorText(rc));

    const int outChannels = outLayout.nb_channels;
    av_channel_layout_uninit(&outLayout);
    FrameConverter converter(sampleFormat, rate, outChannels);
    // A frame size of 0 means that the encoder prescribes none, so a block size is chosen here.
    // The FIFO starts with room for four blocks and grows when a write needs more.
    const int frameSize = r.encoder->frame_size > 0 ? r.encoder->frame_size : 4096;
    const int sampleBytes = av_get_bytes_per_sample(sampleFormat);
    r.fifo = av_audio_fifo_alloc(sampleFormat, outChannels, frameSize * 4);
    r.packet = av_packet_alloc();
    r.frame = av_frame_alloc();
    r.outFrame = av_frame_alloc();
    if (!r.fifo || !r.packet || !r.frame || !r.outFrame)
        fail(source, QStringLiteral("out of memory"));

    // At 48000 Hz a range of 1.5 to 2.0 seconds becomes samples 72000 to 96000, the last one
    // excluded. A negative start counts as 0, and an end before the start is raised to it, which
    // leaves an empty range.
    const qint64 firstSample = qint64(std::llround(std::max(0.0, start) * rate));
    const qint64 lastSample = qint64(std::llround(std::max(start, end) * rate));
    qint64 written = 0; // samples handed to the encoder
    qint64 position = -1; // source sample index of the next decoded sample

    if (start > 0) {
        const int64_t ts = av_rescale_q(int64_t(start * AV_TIME_BASE), AV_TIME_BASE_Q, inStream->time_base);
        // The backward flag aims at a point at or before the start, and take() drops the surplus
        // samples. A failed seek is no error: reading goes on from the current place and the same
        // trimming applies. After a seek the decoder must forget what it had buffered.
        if (av_seek_frame(in.format(), stream, ts, AVSEEK_FLAG_BACKWARD) >= 0)
            avcodec_flush_buffers(r.decoder);
    }

    // Sends one frame and writes every packet the encoder has ready; EAGAIN means it wants more
    // input first. A null frame tells the encoder that no more will come, so its last packets are
    // delivered until end of file.
    auto encodeFrame = [&](AVFrame *f) {
        int s = avcodec_send_frame(r.encoder, f);
        if (s < 0 && s != AVERROR_EOF)
            fail(destination, ffmpegErrorText(s));
        for (;;) {
            s = avcodec_receive_packet(r.encoder, r.packet);
            if (s == AVERROR(EAGAIN) || s == AVERROR_EOF)
                return;
            if (s < 0)
                fail(destination, ffmpegErrorText(s));
            av_packet_rescale_ts(r.packet, r.encoder->time_base, outStream->time_base);
            r.packet->stream_index = outStream->index;
            s = av_interleaved_write_frame(r.out, r.packet);
            if (s < 0)
                fail(destination, ffmpegErrorText(s));
        }
    };
    // Encodes full blocks only, until the final call lets a short one through. With 10000 queued
    // samples and a block of 4096, two blocks go out and 1808 samples wait for more input or the
    // final call.
    auto flushFifo = [&](bool final) {
        while (av_audio_fifo_size(r.fifo) >= frameSize || (final && av_audio_fifo_size(r.fifo) > 0)) {
            const int n = std::min(av_audio_fifo_size(r.fifo), frameSize);
            av_frame_unref(r.outFrame);
            r.outFrame->nb_samples = n;
            r.outFrame->format = sampleFormat;
            r.outFrame->sample_rate = rate;
            av_channel_layout_default(&r.outFrame->ch_layout, outChannels);
            if (av_frame_get_buffer(r.outFrame, 0) < 0)
                fail(destination, QStringLiteral("out of memory"));
            av_audio_fifo_read(r.fifo, reinterpret_cast<void **>(r.outFrame->data), n);
            // Timestamps count written samples from 0, so the exported file starts at zero
            // wherever the slice began in the source.
            r.outFrame->pts = written;
            written += n;
            encodeFrame(r.outFrame);
        }
    };
    bool done = false;
    // Cuts a converted frame to the range. With the range 72000 to 96000, a frame of 1024 samples
    // at 71680 keeps samples 320 to 1023, and one at 95232 keeps the first 768. A frame wholly
    // before the range gets from equal to got and writes nothing, but still advances position.
    auto take = [&](const AVFrame &converted) {
        const qint64 got = converted.nb_samples;
        qint64 from = 0;
        qint64 to = got;
        if (position < firstSample)
            from = std::min<qint64>(got, firstSample - position);
        if (position + to > lastSample)
            to = std::max<qint64>(from, lastSample - position);
        position += got;
        if (to > from) {
            // The sample format is planar, so each channel has its own buffer and each pointer
            // moves by the same number of bytes.
            std::vector<void *> offset(static_cast<size_t>(outChannels));
            for (int c = 0; c < outChannels; ++c)
                offset[size_t(c)] = converted.extended_data[c] + from * sampleBytes;
            if (av_audio_fifo_write(r.fifo, offset.data(), int(to - from)) < int(to - from))
                fail(destination, QStringLiteral("out of memory"));
            flushFifo(false);
        }
        // Tells drainDecoder() and the read loop to stop, so the rest of the source is not
        // decoded.
        if (position >= lastSample)
            done = true;
    };
    auto consume = [&](AVFrame *f) {
        // The place in the source comes from the frame's timestamp until position is no longer
        // negative; from then on take() counts samples. With a time base of 1/48000, a timestamp
        // of 96256 and a stream start of 1024 give sample 95232. Without a timestamp the frame is
        // taken to be at 0.
        if (position < 0) {
            const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            const double seconds = pts != AV_NOPTS_VALUE
                ? double(pts - (inStream->start_time != AV_NOPTS_VALUE ? inStream->start_time : 0)) * av_q2d(inStream->time_base)
                : 0.0;
            // A hostile timestamp must not become an out-of-range sample index.
            position = std::isfinite(seconds) ? qint64(std::llround(std::clamp(seconds, -1.0e9, 1.0e9) * rate)) : 0;
        }
        if (const int rc = converter.convert(f, take); rc < 0)
            fail(source, ffmpegErrorText(rc));
    };
    // Takes every frame the decoder has ready, so that it can accept the next packet; only done
    // ends this early.
    auto drainDecoder = [&] {
        for (;;) {
            const int g = avcodec_receive_frame(r.decoder, r.frame);
            if (g == AVERROR(EAGAIN) || g == AVERROR_EOF)
                return;
            if (g < 0)
                fail(source, ffmpegErrorText(g));
            consume(r.frame);
            av_frame_unref(r.frame);
            if (done)
                return;
        }
    };
    while (!done && (rc = av_read_frame(in.format(), r.packet)) >= 0) {
        // A long slice takes a while to encode: a cancelled job must not wait for its end.
        if (stopRequested && stopRequested()) {
            av_packet_unref(r.packet);
            fail(destination, QStringLiteral("stopped"));
        }
        if (r.packet->stream_index == stream) {
            // Invalid data in one packet is tolerated, so a damaged spot does not end the export;
            // other errors do.
            const int sent = avcodec_send_packet(r.decoder, r.packet);
            av_packet_unref(r.packet);
            if (sent < 0 && sent != AVERROR_INVALIDDATA)
                fail(source, ffmpegErrorText(sent));
            drainDecoder();
        } else {
            av_packet_unref(r.packet);
        }
    }
    // Reached when the source ran out before lastSample. After a read error nothing is drained; at
    // end of file a null packet makes the decoder release its delayed frames, and then the
    // converter gives up what it still holds.
    if (!done) {
        if (rc < 0 && rc != AVERROR_EOF)
            fail(source, in.timedOut() ? QStringLiteral("the file stopped answering") : ffmpegErrorText(rc));
        avcodec_send_packet(r.decoder, nullptr);
        drainDecoder();
        if (!done)
            if (const int flushed = converter.flush(take); flushed < 0)
                fail(source, ffmpegErrorText(flushed));
    }
    // The order matters: the short last block must reach the encoder before the null frame ends
    // its input, and its last packets must be written before the trailer closes the file.
    flushFifo(true);
    encodeFrame(nullptr);
    if ((rc = av_write_trailer(r.out)) < 0)
        fail(destination, ffmpegErrorText(rc));
    // Checked last, when the destination already holds a finished file without samples; that file
    // stays there.
    if (written == 0)
        throw MediaError::noAudioInRange(source);
}

void exportM4AFile(const QString &source, const QString &destination, double start, double end,
                   const std::function<bool()> &stopRequested)
{
    // A copy that returns false falls through to the encoder, which opens both files anew. A copy
    // that throws, for a stop request or a read error, ends the export.
    if (copiesWhole(source, start, end) && remuxWholeAudio(source, destination, stopRequested))
        return;
    encodeM4AFile(source, destination, start, end, stopRequested);
}


// Decodes one audio stream from beginning to end: sink.begin() is called once with the rate,
// before any take(), and then take() receives the frames in order. A refusal by the sink becomes
// Kind::stopped.
void decodeFirstAudio(const QString &path, DecodedAudioSink &sink)
{
    MediaInput input(path);
    // A long file decodes as long as it needs once it has opened.
    input.setDeadline(std::nullopt);
    AVFormatContext *format = input.format();
    int rc = 0;
    const AVCodec *codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // Separates a file without audio from one whose audio has no decoder, which FFmpeg reports
    // with another code or a null codec.
    if (stream == AVERROR_STREAM_NOT_FOUND)
        stop(Kind::noAudio);
    if (stream < 0 || !codec)
        stop(Kind::noDecoder);

    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    // Holds the address of the pointer, because avcodec_free_context() also sets it to null; a
    // failed allocation is harmless here.
    struct DecoderCloser { AVCodecContext **c; ~DecoderCloser() { avcodec_free_context(c); } } decoderCloser{&decoder};
    if (!decoder || avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) < 0
        || avcodec_open2(decoder, codec, nullptr) < 0)
        stop(Kind::noDecoder);
    const int rate = decoder->sample_rate;
    if (rate < 1)
        stop(Kind::noSampleRate);
    if (!sink.begin(rate))
        stop(Kind::stopped);

    // Only the sample format changes here (and the rate, should a frame change it); the
    // channel average and the rate change are the caller's. Each frame is converted by
    // its own shape, whatever the stream announced.
    FrameConverter converter(AV_SAMPLE_FMT_FLT, rate, 0);
    // The samples are interleaved, so data[0] holds all channels. The sink has to use or copy them
    // within the call, since the frame belongs to the converter. The throw passes through
    // convert() and leaves the whole decoding.
    const auto take = [&sink](const AVFrame &converted) {
        if (!sink.take(reinterpret_cast<const float *>(converted.data[0]), converted.nb_samples,
                       converted.ch_layout.nb_channels))
            stop(Kind::stopped);
    };

    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    struct FrameCloser { AVPacket **p; AVFrame **f; ~FrameCloser() { av_packet_free(p); av_frame_free(f); } } frameCloser{&packet, &frame};
    if (!packet || !frame)
        stop(Kind::outOfMemory);

    // Empties the decoder after each packet and once more at the end; EAGAIN asks for the next
    // packet, and end of file follows the null packet below.
    auto drain = [&]() {
        for (;;) {
            const int r = avcodec_receive_frame(decoder, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0)
                stop(Kind::decodeFailed, ffmpegErrorText(r));
            const int got = converter.convert(frame, take);
            av_frame_unref(frame);
            if (got < 0)
                stop(Kind::decodeFailed, ffmpegErrorText(got));
        }
    };
    while ((rc = av_read_frame(format, packet)) >= 0) {
        if (packet->stream_index == stream) {
            const int sent = avcodec_send_packet(decoder, packet);
            // A packet with invalid data is skipped, as in encodeM4AFile(), and decoding goes on
            // with the next.
            if (sent < 0 && sent != AVERROR_INVALIDDATA) {
                av_packet_unref(packet);
                stop(Kind::decodeFailed, ffmpegErrorText(sent));
            }
            drain();
        }
        av_packet_unref(packet);
    }
    // A file that breaks off with a read error is a failure, even though the sink may already have
    // received audio.
    if (rc != AVERROR_EOF)
        stop(Kind::decodeFailed, ffmpegErrorText(rc));
    // The null packet releases frames the decoder was holding back. The converter is flushed after
    // them, because those frames still pass through it; without either step the end of the
    // recording could be missing.
    avcodec_send_packet(decoder, nullptr);
    drain();
    if (const int flushed = converter.flush(take); flushed < 0)
        stop(Kind::decodeFailed, ffmpegErrorText(flushed));
}

// Asks the audio stream first and the container second, the reverse of containerSeconds(). An
// unknown length is a failure here and not 0.
double audioStreamSeconds(const QString &path)
{
    const MediaInput input(path);
    const AVFormatContext *format = input.format();
    const int stream = av_find_best_stream(input.format(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0)
        stop(Kind::noAudio);
    const AVStream *audio = format->streams[stream];
    // The stream counts in its own time base: 480000 ticks of 1/48000 are 10 seconds. A length of
    // 0 is accepted as an answer, and the check on den avoids a division by zero.
    if (audio->duration != AV_NOPTS_VALUE && audio->duration >= 0 && audio->time_base.den > 0)
        return double(audio->duration) * av_q2d(audio->time_base);
    if (format->duration != AV_NOPTS_VALUE && format->duration >= 0)
        return double(format->duration) / double(AV_TIME_BASE);
    stop(Kind::noDuration);
}

// Runs one entry point's work and turns what it throws into the failure value.
template <class Work>
bool reported(MediaModuleFailure &failure, Work &&work)
{
    // Clears what an earlier call may have left, so a reused failure object never mixes two
    // results.
    failure = MediaModuleFailure{};
    // MediaError and std::bad_alloc both derive from std::exception, so they have to be caught
    // before it; otherwise the path, the range flag and the out-of-memory kind would be lost. The
    // last handler keeps even unknown exceptions inside the module.
    try {
        work();
        return true;
    } catch (const MediaError &e) {
        failure.kind = Kind::media;
        failure.path = e.path();
        failure.reason = e.reason();
        failure.noAudioInRange = e.isNoAudioInRange();
    } catch (const DecodeStop &e) {
        failure.kind = e.kind;
        failure.reason = e.reason;
    } catch (const std::bad_alloc &) {
        failure.kind = Kind::outOfMemory;
    } catch (const std::exception &e) {
        failure.kind = Kind::media;
        failure.reason = QString::fromUtf8(e.what());
    } catch (...) {
        failure.kind = Kind::media;
        failure.reason = QStringLiteral("unexpected failure in the media decoder");
    }
    return false;
}

// The values are matched to the members of MediaModuleApi by position, so their order must follow
// the declaration there. The lambdas capture nothing, which is what lets them become plain
// function pointers.
const MediaModuleApi kApi{
    MediaModuleApi::kVersion,
    [](const QString &path, int64_t deadlineMs, bool &has, MediaModuleFailure &failure) {
        return reported(failure, [&] { has = fileHasAudioTrack(path, std::chrono::milliseconds(deadlineMs)); });
    },
    [](const QString &path, int64_t deadlineMs, double &seconds, MediaModuleFailure &failure) {
        return reported(failure, [&] { seconds = containerSeconds(path, std::chrono::milliseconds(deadlineMs)); });
    },
    [](const QString &source, const QString &destination, double start, double end,
       const std::function<bool()> &stopRequested, MediaModuleFailure &failure) {
        return reported(failure, [&] { exportM4AFile(source, destination, start, end, stopRequested); });
    },
    [](const QString &path, DecodedAudioSink &sink, MediaModuleFailure &failure) {
        return reported(failure, [&] { decodeFirstAudio(path, sink); });
    },
    [](const QString &path, double &seconds, MediaModuleFailure &failure) {
        return reported(failure, [&] { seconds = audioStreamSeconds(path); });
    },
};

} // namespace

} // namespace brintovale

// C linkage keeps the symbol's name unmangled, so it can be looked up as
// BRINTOVALE_MEDIA_MODULE_ENTRY, and default visibility exports it. The table is static: the
// caller must not free it and may use it only while the module is loaded.
extern "C" __attribute__((visibility("default"))) const brintovale::MediaModuleApi *brintovale_media_module()
{
    return &brintovale::kApi;
}
