/*
 * Captures float samples from a PulseAudio source and hands them to a tap in buffers of a fixed
 * size. start() looks up the source's format, connects a record stream and waits until it is
 * ready; from then on onRead() collects fragments in m_pending on the loop's thread and cuts them
 * into tap buffers. stop() fetches what is left, delivers the short remainder and takes the stream
 * down. The loop lock guards stream, tap and pending samples, while the configuration handler has
 * a mutex of its own.
 */
#include "Platform/Audio/PulseAudioInputEngine.h"
#include "Platform/Audio/AudioEngineError.h"
#include "Platform/Audio/PulseAudioConnection.h"
#include "Platform/Audio/PulseAudioOperation.h"
#include <algorithm>
#include <cstring>

namespace brintovale {

namespace {
struct SourceQuery {
    PulseAudioConnection *connection;
    bool found = false;
    AudioInputFormat format;
};
struct DefaultQuery {
    PulseAudioConnection *connection;
    QByteArray name;
};

AudioEngineError noServer(int status)
{
    return AudioEngineError(status, PlatformText(QStringLiteral("音频服务不可用: {0}"), {PulseAudioConnection::errorText(status)}));
}
} // namespace

PulseAudioInputEngine::PulseAudioInputEngine() : m_connection(PulseAudioConnection::shared()) {}

PulseAudioInputEngine::~PulseAudioInputEngine()
{
    // The lock keeps the stream callbacks from running while the stream and the tap are removed.
    PulseAudioConnection::Lock lock(*m_connection);
    stopLocked();
    m_tap = nullptr;
}

// Needs the loop lock. An empty name is first resolved to the server's default source by a query
// of its own. With no server, no default or an unknown name the result is a default format and
// `found` is false.
AudioInputFormat PulseAudioInputEngine::sourceFormatLocked(const QString &name, bool *found)
{
    pa_context *ctx = m_connection->readyContext();
    if (found) *found = false;
    if (!ctx) return {};
    QByteArray source = name.toUtf8();
    if (source.isEmpty()) {
        DefaultQuery q{m_connection.get(), {}};
        awaitPulseOperation(*m_connection, pa_context_get_server_info(
                                               ctx,
                                               [](pa_context *, const pa_server_info *i, void *u) {
                                                   auto *d = static_cast<DefaultQuery *>(u);
                                                   // The name is copied because the server info is gone
                                                   // once the callback returns.
                                                   if (i && i->default_source_name) d->name = i->default_source_name;
                                                   d->connection->signal();
                                               },
                                               &q));
        source = q.name;
        if (source.isEmpty()) return {};
    }
    SourceQuery q{m_connection.get()};
    awaitPulseOperation(*m_connection,
                        pa_context_get_source_info_by_name(
                            ctx, source.constData(),
                            [](pa_context *, const pa_source_info *i, int eol, void *u) {
                                auto *s = static_cast<SourceQuery *>(u);
                                if (!eol && i) {
                                    s->found = true;
                                    s->format = {static_cast<double>(i->sample_spec.rate), i->sample_spec.channels};
                                }
                                s->connection->signal();
                            },
                            &q));
    if (found) *found = q.found;
    return q.format;
}

AudioInputFormat PulseAudioInputEngine::inputFormat()
{
    PulseAudioConnection::Lock lock(*m_connection);
    // A running stream keeps the format it was opened with, while a new query could describe
    // another source if the default has changed since.
    if (m_stream && m_running.load()) return m_streamFormat;
    return sourceFormatLocked(m_device, nullptr);
}

void PulseAudioInputEngine::setInputDevice(const QString &uid)
{
    PulseAudioConnection::Lock lock(*m_connection);
    // An empty uid means the server's default source and is taken without a check.
    if (!uid.isEmpty()) {
        int status = 0;
        // Tested apart from the lookup, so a missing server is not reported as a missing device.
        if (!m_connection->readyContext(&status)) throw noServer(status);
        bool found = false;
        sourceFormatLocked(uid, &found);
        if (!found)
            throw AudioEngineError(PA_ERR_NOENTITY, PlatformText(QStringLiteral("输入设备不存在: {0}"), {uid}));
    }
    // Reached only after the checks, so a throw leaves the earlier choice in place. A stream
    // already running is not touched; the new device counts from the next start().
    m_device = uid;
}

QString PulseAudioInputEngine::currentInputDevice()
{
    PulseAudioConnection::Lock lock(*m_connection);
    // A ready stream knows its real source, which also gives a name when m_device is empty and the
    // server chose.
    if (m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
        const char *name = pa_stream_get_device_name(m_stream);
        if (name) return QString::fromUtf8(name);
    }
    return m_device;
}

void PulseAudioInputEngine::installTap(quint32 bufferFrames, Tap tap)
{
    PulseAudioConnection::Lock lock(*m_connection);
    m_bufferFrames = bufferFrames > 0 ? bufferFrames : 2048;
    m_tap = std::move(tap);
    // Samples gathered for an earlier tap must not reach the new one.
    m_pending.clear();
}

void PulseAudioInputEngine::removeTap()
{
    // Taking the loop lock waits for a tap call in progress to return.
    PulseAudioConnection::Lock lock(*m_connection);
    m_tap = nullptr;
    m_pending.clear();
}

void PulseAudioInputEngine::setConfigurationChangeHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(m_handlerLock);
    m_configurationChanged = std::move(handler);
}

// Called from stream callbacks, so the handler runs on the loop's thread with the loop lock held.
// It must not call methods that take a Lock, such as start() or stop(), directly: PulseAudio
// forbids taking that lock on its own loop thread. m_handlerLock is released first, so the handler
// may replace itself.
void PulseAudioInputEngine::notifyConfigurationChange()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(m_handlerLock);
        handler = m_configurationChanged;
    }
    if (handler) handler();
}

void PulseAudioInputEngine::start()
{
    PulseAudioConnection::Lock lock(*m_connection);
    // Makes start() usable as a restart. Samples still pending from the old stream are dropped,
    // not delivered.
    stopLocked();
    int status = 0;
    pa_context *ctx = m_connection->readyContext(&status);
    if (!ctx) throw noServer(status);
    bool found = false;
    const AudioInputFormat format = sourceFormatLocked(m_device, &found);
    if (!found) {
        if (!m_device.isEmpty()) throw AudioEngineError(PA_ERR_NOENTITY, PlatformText(QStringLiteral("输入设备不存在: {0}"), {m_device}));
        throw AudioEngineError(PA_ERR_NOENTITY, QStringLiteral("没有可用的输入设备"));
    }
    if (!format.isUsable()) throw AudioEngineError(PA_ERR_INVALID, QStringLiteral("输入格式不可用"));

    pa_sample_spec sampleSpec{};
    // Floats are requested whatever the source's own sample type is, since onRead() reads the data
    // as float. Rate and channel count follow the source.
    sampleSpec.format = PA_SAMPLE_FLOAT32LE;
    sampleSpec.rate = static_cast<uint32_t>(format.sampleRate);
    sampleSpec.channels = static_cast<uint8_t>(format.channelCount);
    m_stream = pa_stream_new(ctx, "Brintovale capture", &sampleSpec, nullptr);
    if (!m_stream) throw AudioEngineError(pa_context_errno(ctx), PulseAudioConnection::errorText(pa_context_errno(ctx)));
    m_streamFormat = format;
    pa_stream_set_state_callback(m_stream, &PulseAudioInputEngine::onState, this);
    pa_stream_set_read_callback(m_stream, &PulseAudioInputEngine::onRead, this);
    pa_stream_set_moved_callback(m_stream, &PulseAudioInputEngine::onStreamEvent, this);
    pa_stream_set_suspended_callback(m_stream, &PulseAudioInputEngine::onSuspended, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Small fragments (the tap's buffers are put together here): at the stop the server
    // holds at most 20 ms the recording never gets.
    const quint32 fragmentFrames = std::min(m_bufferFrames, std::max<quint32>(1, static_cast<quint32>(format.sampleRate / 50)));
    // The size is in bytes. At 48000 Hz, stereo, with 2048 tap frames, 20 ms is 960 frames, so 960
    // * 2 * 4 = 7680 bytes. A tap of 512 frames would be the smaller value and give 4096 bytes.
    attr.fragsize = fragmentFrames * format.channelCount * sizeof(float);
    // These fields matter only for playback; the largest value leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    const QByteArray device = m_device.toUtf8();
    // An explicitly chosen microphone must not silently become another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (m_device.isEmpty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(m_stream, device.isEmpty() ? nullptr : device.constData(), &attr, flags) < 0) {
        // The error is read before stopLocked(), whose own calls on the context could change it.
        const int err = pa_context_errno(ctx);
        stopLocked();
        throw AudioEngineError(err, PulseAudioConnection::errorText(err));
    }
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(m_stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) {
            const int err = pa_context_errno(ctx);
            stopLocked();
            throw AudioEngineError(err, PulseAudioConnection::errorText(err));
        }
        // Releases the loop lock so the loop's thread can go on connecting; onState() signals each
        // change of state.
        m_connection->wait();
    }
    // Set only now: onState() reports a failure as a configuration change only while this is true,
    // so a failure during connecting comes out as an exception alone.
    m_running = true;
}

void PulseAudioInputEngine::stop()
{
    PulseAudioConnection::Lock lock(*m_connection);
    // The last words before a stop: what the server has sent and the part-filled buffer.
    if (m_stream && m_running.load() && m_tap) {
        // Called directly under the lock, so the loop's thread cannot be in the same function.
        // Full buffers go out here, and less than one stays in m_pending.
        onRead(m_stream, 0, this);
        const quint32 channels = m_streamFormat.channelCount;
        // Only whole frames are passed on: 1000 samples pending in stereo make a last buffer of
        // 500 frames, shorter than the requested size.
        if (channels > 0 && m_pending.size() >= channels)
            m_tap(m_pending.data(), static_cast<qint64>(m_pending.size() / channels), m_streamFormat);
    }
    stopLocked();
}

// The caller holds the loop lock. Without a stream it only clears the flag, so repeated calls and
// failed starts are fine.
void PulseAudioInputEngine::stopLocked()
{
    m_running = false;
    if (!m_stream) return;
    // Disconnecting ends the stream and would trigger onState(), so the callbacks are removed
    // first.
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    m_pending.clear();
}

void PulseAudioInputEngine::onState(pa_stream *s, void *user)
{
    auto *self = static_cast<PulseAudioInputEngine *>(user);
    self->m_connection->signal();
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (self->m_running.load() && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
        // Cleared before the handler runs, so isRunning() already answers false there. The stream
        // object itself stays until the next stopLocked().
        self->m_running = false;
        self->notifyConfigurationChange();
    }
}

void PulseAudioInputEngine::onStreamEvent(pa_stream *, void *user)
{
    static_cast<PulseAudioInputEngine *>(user)->notifyConfigurationChange();
}

void PulseAudioInputEngine::onSuspended(pa_stream *s, void *user)
{
    // A source resuming is not a change: restarting the stream then would lose the
    // audio that has only just begun to arrive.
    if (pa_stream_is_suspended(s) == 1) static_cast<PulseAudioInputEngine *>(user)->notifyConfigurationChange();
}

void PulseAudioInputEngine::onRead(pa_stream *s, size_t, void *user)
{
    auto *self = static_cast<PulseAudioInputEngine *>(user);
    const void *data = nullptr;
    size_t bytes = 0;
    // Several fragments may be waiting, and each peek shows just one.
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0) return;
        // Zero bytes means that nothing was there to read, and PulseAudio does not allow a drop
        // after such a peek.
        if (bytes == 0) break;
        if (data) {
            const auto *f = static_cast<const float *>(data);
            self->m_pending.insert(self->m_pending.end(), f, f + bytes / sizeof(float));
        } else {
            // A hole is time the source gave no audio for: silence keeps the recording as long as it ran.
            self->m_pending.insert(self->m_pending.end(), bytes / sizeof(float), 0.0f);
        }
        // Moves on to the next fragment; without it the next peek would return the same data
        // again.
        pa_stream_drop(s);
    }
    const quint32 channels = self->m_streamFormat.channelCount;
    const size_t chunk = static_cast<size_t>(self->m_bufferFrames) * channels;
    // With zero channels the loop below would never advance.
    if (chunk == 0) return;
    size_t offset = 0;
    // With 2048 frames in stereo a chunk is 4096 samples: 10000 pending samples give two tap calls
    // and leave 1808 for later. The pointer handed to the tap is good only during the call, as the
    // samples are erased below.
    while (self->m_pending.size() - offset >= chunk) {
        if (self->m_tap) self->m_tap(self->m_pending.data() + offset, self->m_bufferFrames, self->m_streamFormat);
        offset += chunk;
    }
    // Erasing once after the loop moves the remainder to the front a single time.
    if (offset > 0) self->m_pending.erase(self->m_pending.begin(), self->m_pending.begin() + static_cast<long>(offset));
}

} // namespace brintovale
