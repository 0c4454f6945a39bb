#include "Platform/Audio/AudioOutputStream.h"
#include "Platform/Audio/PulseAudioConnection.h"
#include "Platform/Core/PlatformText.h"

#include <QIODevice>
#include <algorithm>
#include <atomic>
#include <pulse/pulseaudio.h>
#include <stdexcept>

namespace brintovale {

namespace {

std::runtime_error noOutput(int status)
{
    return std::runtime_error(
        PlatformText(QStringLiteral("音频服务不可用: {0}"), {PulseAudioConnection::errorText(status)})
            .rendered()
            .toStdString());
}

// A playback stream whose source is read by the write requests on the loop thread,
// under the loop lock: a stop (which takes that lock) returns after the last read.
class PulseAudioOutputStream : public AudioOutputStream {
public:
    PulseAudioOutputStream(int sampleRate, int channels, QIODevice *source)
        : m_connection(PulseAudioConnection::shared()), m_source(source)
    {
        PulseAudioConnection::Lock lock(*m_connection);
        int status = 0;
        pa_context *ctx = m_connection->readyContext(&status);
        if (!ctx)
            throw noOutput(status);
        m_spec.format = PA_SAMPLE_FLOAT32LE;
        m_spec.rate = uint32_t(sampleRate);
        m_spec.channels = uint8_t(channels);
        if (sampleRate <= 0 || channels <= 0 || channels > int(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&m_spec))
            throw noOutput(PA_ERR_INVALID);
        m_frameBytes = pa_frame_size(&m_spec);
        m_stream = pa_stream_new(ctx, "Brintovale playback", &m_spec, nullptr);
        if (!m_stream)
            throw noOutput(pa_context_errno(ctx));
        pa_stream_set_state_callback(m_stream, &PulseAudioOutputStream::onState, this);
        pa_stream_set_write_callback(m_stream, &PulseAudioOutputStream::onWrite, this);
        const auto flags =
            pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        // A short buffer: a start, a seek or a pause is heard at once, not after the
        // server's default two seconds of queued audio.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatencyUSecs, &m_spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        if (pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            const int err = pa_context_errno(ctx);
            stopLocked();
            throw noOutput(err);
        }
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(m_stream);
            if (st == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(st)) {
                const int err = pa_context_errno(ctx);
                stopLocked();
                throw noOutput(err ? err : PA_ERR_UNKNOWN);
            }
            m_connection->wait();
        }
    }

    ~PulseAudioOutputStream() override { stop(); }

    void suspend() override { cork(true); }
    void resume() override { cork(false); }
    void restart() override
    {
        PulseAudioConnection::Lock lock(*m_connection);
        if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return;
        // After the flush the server writes from where it is playing: that point is the
        // new zero of both clocks.
        const qint64 now = std::max<qint64>(0, rawInterpolatedLocked());
        if (pa_operation *op = pa_stream_flush(m_stream, nullptr, nullptr))
            pa_operation_unref(op);
        m_baseUSecs = now;
        m_written = qint64(pa_usec_to_bytes(pa_usec_t(now), &m_spec));
        m_pausedAt = -1;
        if (m_paused) {
            if (pa_operation *op = pa_stream_cork(m_stream, 0, &PulseAudioOutputStream::onCorked, this)) {
                pa_operation_unref(op);
                ++m_corksSent;
            }
            m_paused = false;
        }
        if (pa_operation *op = pa_stream_update_timing_info(m_stream, nullptr, nullptr))
            pa_operation_unref(op);
        // A request the source could not serve before (it had nothing) is not asked
        // again: what the stream can take now is written at once.
        const size_t writable = pa_stream_writable_size(m_stream);
        if (writable != size_t(-1))
            fill(m_stream, writable);
    }
    void stop() override
    {
        PulseAudioConnection::Lock lock(*m_connection);
        stopLocked();
    }
    qint64 processedUSecs() const override { return std::max<qint64>(0, writtenUSecs() - m_baseUSecs.load()); }

    qint64 playedUSecs() const override
    {
        PulseAudioConnection::Lock lock(*m_connection);
        // Paused, the position is the server's own count once the pause has taken hold
        // there (a round trip): the interpolated clock stopped where this side guessed
        // the pause would land, off by as long as the server took to get to it.
        while (m_stream && m_paused && m_pausedAt < 0 && pa_stream_get_state(m_stream) == PA_STREAM_READY)
            m_connection->wait();
        if (m_stream && m_paused && m_pausedAt >= 0)
            return std::min(m_pausedAt, processedUSecs());
        const qint64 interpolated = interpolatedLocked();
        if (interpolated < 0)
            return 0;
        // After a resume the interpolated clock may lag the settled pause for a while:
        // the position does not step back.
        return std::max(interpolated, std::min(m_pausedAt, processedUSecs()));
    }

private:
    void cork(bool paused)
    {
        PulseAudioConnection::Lock lock(*m_connection);
        if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return;
        pa_operation *op = pa_stream_cork(m_stream, paused ? 1 : 0, &PulseAudioOutputStream::onCorked, this);
        if (!op)
            return;
        pa_operation_unref(op);
        if (paused && !m_paused)
            m_pausedAt = -1;
        m_paused = paused;
        ++m_corksSent;
    }

    static constexpr pa_usec_t kTargetLatencyUSecs = 60000;

    // On the stream's own clock, which a restart does not reset.
    qint64 writtenUSecs() const
    {
        const double bytesPerSecond = double(m_spec.rate) * double(m_frameBytes);
        return bytesPerSecond > 0 ? qint64(double(m_written.load()) * 1e6 / bytesPerSecond) : 0;
    }
    qint64 rawInterpolatedLocked() const
    {
        pa_usec_t played = 0;
        if (!m_stream || pa_stream_get_time(m_stream, &played) < 0)
            return -1;
        // The server's clock runs on from its last report: never past what it was given.
        return std::min(qint64(played), writtenUSecs());
    }
    // Since the last restart; -1 before the server has told its timing.
    qint64 interpolatedLocked() const
    {
        const qint64 raw = rawInterpolatedLocked();
        return raw < 0 ? -1 : std::max<qint64>(0, raw - m_baseUSecs.load());
    }

    // The server replies in the order it was asked: a reply is the settled pause only
    // when no cork or uncork is on its way after it.
    bool pauseSettlesHere() const { return m_paused && m_corksDone == m_corksSent && m_pausedAt < 0; }

    void settlePause(qint64 at)
    {
        m_pausedAt = std::max<qint64>(0, at);
        m_connection->signal();
    }

    static void onCorked(pa_stream *s, int success, void *user)
    {
        auto *self = static_cast<PulseAudioOutputStream *>(user);
        ++self->m_corksDone;
        if (!self->pauseSettlesHere())
            return;
        pa_operation *op =
            success ? pa_stream_update_timing_info(s, &PulseAudioOutputStream::onPausedTiming, self) : nullptr;
        if (op)
            pa_operation_unref(op);
        else
            self->settlePause(self->interpolatedLocked()); // no word from the server: its best guess
    }

    static void onPausedTiming(pa_stream *s, int success, void *user)
    {
        auto *self = static_cast<PulseAudioOutputStream *>(user);
        if (!self->pauseSettlesHere())
            return;
        const pa_timing_info *timing = success ? pa_stream_get_timing_info(s) : nullptr;
        // Corked, what the stream's queue has given up is what the sink has played.
        if (timing && timing->read_index >= 0)
            self->settlePause(qint64(pa_bytes_to_usec(uint64_t(timing->read_index), &self->m_spec))
                              - self->m_baseUSecs.load());
        else
            self->settlePause(self->interpolatedLocked());
    }

    void stopLocked()
    {
        if (!m_stream)
            return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    static void onState(pa_stream *, void *user) { static_cast<PulseAudioOutputStream *>(user)->m_connection->signal(); }

    static void onWrite(pa_stream *s, size_t requested, void *user)
    {
        static_cast<PulseAudioOutputStream *>(user)->fill(s, requested);
    }

    void fill(pa_stream *s, size_t requested)
    {
        while (requested >= m_frameBytes) {
            void *data = nullptr;
            size_t size = requested;
            if (pa_stream_begin_write(s, &data, &size) < 0 || !data)
                return;
            size -= size % m_frameBytes;
            const qint64 got = size > 0 ? m_source->read(static_cast<char *>(data), qint64(size)) : 0;
            const size_t whole = got > 0 ? size_t(got) - size_t(got) % m_frameBytes : 0;
            if (whole == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            if (pa_stream_write(s, data, whole, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            m_written += qint64(whole);
            requested -= std::min(requested, whole);
            if (whole < size)
                return; // the source has no more for now
        }
    }

    std::shared_ptr<PulseAudioConnection> m_connection;
    QIODevice *m_source;
    pa_sample_spec m_spec{};
    size_t m_frameBytes = 0;
    pa_stream *m_stream = nullptr;
    std::atomic<qint64> m_written{0};
    // The stream clock's reading at the last restart: zero of what this side reports.
    std::atomic<qint64> m_baseUSecs{0};
    // Under the loop lock. The last pause as the server settled it (-1 until it has).
    bool m_paused = false;
    qint64 m_pausedAt = -1;
    quint64 m_corksSent = 0;
    quint64 m_corksDone = 0;
};

} // namespace

std::unique_ptr<AudioOutputStream> AudioOutputStream::open(int sampleRate, int channels, QIODevice *source)
{
    return std::make_unique<PulseAudioOutputStream>(sampleRate, channels, source);
}

} // namespace brintovale
