/*
 * Converts fragments of audio files to one output format, places them on a frame timeline and lets
 * the sink pull the mix from there. schedule() puts converted samples into the Mixer, whose
 * readData() sums them and posts a report for each finished buffer back to the driver's thread,
 * where the completion runs and the buffer is dropped. The Mixer's lock guards its queue, frame
 * position and hold flag, while the driver's own members have no lock. rewind() empties the
 * timeline but keeps the sink, and the next start() or resume() sets it going again; stop()
 * discards both.
 */
#include "Services/NoteTaker/Audio/AudioEngineMeetingPlaybackDriver.h"

#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <utility>
#include <sndfile.h>

namespace brintovale {

using PFailure = MeetingAudioPlayback::Failure;
using PKind = MeetingAudioPlayback::Failure::Kind;

// Pulled by the sink: sums the queued buffers that overlap each output frame and
// reports every buffer whose last frame has been handed out.
class AudioEngineMeetingPlaybackDriver::Mixer : public QIODevice {
public:
    explicit Mixer(AudioEngineMeetingPlaybackDriver *owner) : m_owner(owner) { open(QIODevice::ReadOnly); }

    void add(const QString &id, Queued queued)
    {
        // An id queued again replaces the earlier buffer, and its new entry starts out unreported.
        std::lock_guard lock(m_lock);
        m_queued.insert_or_assign(id, std::move(queued));
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_queued.clear();
        // Start frames count from the beginning of a timeline, so the position must return to zero
        // with the queue.
        m_frame = 0;
    }
    // Held, the output is given nothing, so the timeline does not run on while a
    // rewound one is being queued.
    void hold(bool held)
    {
        std::lock_guard lock(m_lock);
        m_held = held;
    }
    int count() const
    {
        std::lock_guard lock(m_lock);
        return int(m_queued.size());
    }
    // The token tells a buffer from an older one with the same id, so a late report from a
    // previous timeline does not match.
    bool contains(const QString &id, quint64 token) const
    {
        std::lock_guard lock(m_lock);
        auto it = m_queued.find(id);
        return it != m_queued.end() && it->second.token == token;
    }
    void remove(const QString &id, quint64 token)
    {
        std::lock_guard lock(m_lock);
        auto it = m_queued.find(id);
        if (it != m_queued.end() && it->second.token == token)
            m_queued.erase(it);
    }

    bool isSequential() const override { return true; }
    // A constant non-zero answer keeps the sink pulling through gaps, which readData() fills with
    // silence.
    qint64 bytesAvailable() const override { return 1 << 20; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Works in whole frames of 8 bytes: a request for 4100 bytes gives 512 frames, and 4096 is
        // returned.
        const qint64 frames = maxSize / qint64(sizeof(float) * outputChannels);
        float *out = reinterpret_cast<float *>(data);
        std::fill(out, out + frames * outputChannels, 0.0f);
        std::vector<std::pair<QString, quint64>> played;
        {
            std::lock_guard lock(m_lock);
            // Returns before m_frame moves, so the first pull after the hold begins at the frame
            // where the timeline stood.
            if (m_held)
                return 0;
            const qint64 first = m_frame;
            const qint64 last = m_frame + frames;
            for (auto &[id, q] : m_queued) {
                // A buffer of 960 samples starting at frame 1000 ends at 1480. A pull of frames
                // 1024 to 1536 adds its frames 1024 to 1479 and reports it, as its end lies within
                // the pull.
                const qint64 end = q.startFrame + qint64(q.samples.size() / outputChannels);
                const qint64 from = std::max(first, q.startFrame);
                const qint64 to = std::min(last, end);
                for (qint64 f = from; f < to; ++f) {
                    for (int c = 0; c < outputChannels; ++c)
                        out[(f - first) * outputChannels + c] += q.samples[size_t((f - q.startFrame) * outputChannels + c)];
                }
                // The entry stays queued until the driver's thread handles the report, so the flag
                // stops later pulls from reporting it again.
                if (end <= last && !q.reported) {
                    q.reported = true;
                    played.emplace_back(id, q.token);
                }
            }
            m_frame = last;
        }
        // Overlapping sources can add up past full scale: 0.7 and 0.7 make 1.4, which is cut to 1.
        for (qint64 i = 0; i < frames * outputChannels; ++i)
            out[i] = std::clamp(out[i], -1.0f, 1.0f);
        // Posted after the lock is released and run on the owner's thread, so the completion may
        // queue further buffers without doing file work inside a pull.
        QPointer<AudioEngineMeetingPlaybackDriver> owner(m_owner);
        for (auto &[id, token] : played) {
            QMetaObject::invokeMethod(
                m_owner,
                [owner, id = id, token = token] {
                    if (owner)
                        owner->reportPlayed(id, token);
                },
                Qt::QueuedConnection);
        }
        return frames * qint64(sizeof(float) * outputChannels);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    struct Entry : Queued {
        Entry(Queued q) : Queued(std::move(q)) {}
        bool reported = false;
    };
    AudioEngineMeetingPlaybackDriver *m_owner;
    mutable std::mutex m_lock;
    std::map<QString, Entry> m_queued;
    qint64 m_frame = 0;
    bool m_held = false;
};

AudioEngineMeetingPlaybackDriver::AudioEngineMeetingPlaybackDriver(QObject *parent)
    : QObject(parent), m_mixer(std::make_unique<Mixer>(this))
{
}

AudioEngineMeetingPlaybackDriver::~AudioEngineMeetingPlaybackDriver()
{
    // The sink reads from the mixer, so it must stop first. m_sink is declared after m_mixer and
    // is therefore destroyed before it.
    if (m_sink)
        m_sink->stop();
}

void AudioEngineMeetingPlaybackDriver::installCallbacks(Completion completion, FailureReport failure)
{
    m_completion = std::move(completion);
    m_failure = std::move(failure);
}

void AudioEngineMeetingPlaybackDriver::reportPlayed(const QString &id, quint64 token)
{
    // A stop, a rewind or a replacement may have come between the pull and this call; the report
    // is then dropped.
    if (!m_mixer->contains(id, token))
        return;
    if (m_completion)
        m_completion(id, token);
    // The completion may itself have cleared the queue, in which case this finds nothing to
    // remove.
    m_mixer->remove(id, token);
}

std::vector<float> AudioEngineMeetingPlaybackDriver::convert(const QString &file, double o, double d)
{
    SF_INFO info{};
    SNDFILE *handle = sf_open(notetaker::nativePath(file).constData(), SFM_READ, &info);
    if (!handle)
        throw std::runtime_error(std::string("cannot open audio file: ") + sf_strerror(nullptr));
    // Closes the file on every way out, including the throws below.
    struct Closer {
        SNDFILE *h;
        ~Closer() { sf_close(h); }
    } closer{handle};
    const double r = info.samplerate;
    if (!(r > 0))
        throw PFailure(PKind::invalidDescriptor);
    // Bytes per input frame, used for the size limit below.
    const qint64 B = std::max<qint64>(1, qint64(sizeof(float)) * info.channels);
    if (!std::isfinite(d) || d <= 0 || !std::isfinite(o) || o < 0)
        throw PFailure(PKind::invalidRange);
    if (d > 10)
        throw PFailure(PKind::segmentTooLarge);
    const qint64 f0 = qint64(std::floor(o * r));
    const qint64 available = info.frames - f0;
    if (available < 1)
        throw PFailure(PKind::invalidRange);
    const double exact = d * r;
    const double nearest = std::round(exact);
    // Rounding noise in the product must not cost a frame: 4409.9999999 becomes 4410, while 4409.9
    // is cut to 4409.
    const qint64 n = std::fabs(exact - nearest) <= 0.000001 ? qint64(nearest) : qint64(std::floor(exact));
    if (n == 0)
        throw PFailure(PKind::invalidRange);
    // A fragment that runs past the end of the file is shortened to what is there.
    const qint64 F = std::min(available, n);
    // Caps the decoded input at 16777216 bytes: with 8 channels, or 32 bytes a frame, that is
    // 524288 frames.
    if (F > 16777216 / B)
        throw PFailure(PKind::segmentTooLarge);
    if (sf_seek(handle, f0, SEEK_SET) != f0)
        throw PFailure(PKind::conversionFailed);
    const int channels = info.channels;
    std::vector<float> input(size_t(F * channels));
    qint64 read = 0;
    while (read < F) {
        const qint64 want = std::min<qint64>(4096, F - read);
        const sf_count_t got = sf_readf_float(handle, input.data() + read * channels, want);
        if (got <= 0)
            break;
        read += got;
    }
    // The file held fewer readable frames than its header announced.
    if (read < F)
        throw PFailure(PKind::conversionFailed);
    // Channels to stereo (mono doubled, others by their first two), then the rate by
    // linear interpolation.
    const qint64 outFrames = qint64(std::ceil(double(outputRate) * double(F) / r));
    std::vector<float> out(size_t(outFrames * outputChannels));
    for (qint64 i = 0; i < outFrames; ++i) {
        // From 44100 Hz, 441 input frames give 480 output frames. Output frame 1 sits at input
        // position 0.91875, so it takes that share of input frame 1 and the rest of frame 0. Past
        // the last input frame, both indexes stay on it and its value is held.
        const double position = double(i) * r / outputRate;
        const qint64 i0 = std::min<qint64>(qint64(position), F - 1);
        const qint64 i1 = std::min<qint64>(i0 + 1, F - 1);
        const float w = float(position - double(i0));
        for (int c = 0; c < outputChannels; ++c) {
            const int from = std::min(c, channels - 1);
            const float x0 = input[size_t(i0 * channels + from)];
            const float x1 = input[size_t(i1 * channels + from)];
            out[size_t(i * outputChannels + c)] = x0 + (x1 - x0) * w;
        }
    }
    if (out.empty())
        throw PFailure(PKind::conversionFailed);
    return out;
}

void AudioEngineMeetingPlaybackDriver::schedule(const MeetingAudioPlaybackDescriptor &fragment, double offset,
                                                quint64 token)
{
    if (!fragment.identity)
        throw PFailure(PKind::invalidDescriptor);
    // Checked on both sides of the read, so samples are not queued if the file's identity changed
    // while it was being decoded. A throw up to that point leaves the lanes and the queue
    // untouched.
    const auto checkIdentity = [&] {
        const auto fresh = MeetingAudioFileIdentity::capture(fragment.url, fragment.identity->root, false);
        if (!(fresh == *fragment.identity))
            throw NoteTakerVaultFailure::externalChange();
    };
    checkIdentity();
    std::vector<float> samples = convert(fragment.url, fragment.sourceOffset, fragment.duration);
    checkIdentity();
    // An offset of 0.5 s means frame 24000. If the same source's last buffer ends at 24010, the
    // new one starts there instead, so a lane does not overlap itself; a gap stays silent.
    // Different sources may overlap and are summed.
    qint64 s = qint64(offset * outputRate);
    const auto it = m_scheduledEndFrames.find(fragment.source);
    if (it != m_scheduledEndFrames.end() && it->second > s)
        s = it->second;
    m_scheduledEndFrames[fragment.source] = s + qint64(samples.size() / outputChannels);
    m_mixer->add(fragment.id(), Queued{std::move(samples), s, token, fragment.source});
}

void AudioEngineMeetingPlaybackDriver::start(quint64)
{
    // Released before the sink starts, or its first pull would get nothing.
    m_mixer->hold(false);
    // Only a rewound sink is restarted; otherwise it is replaced by a newly opened one.
    if (m_sink && std::exchange(m_rewound, false)) {
        m_sink->restart();
        return;
    }
    m_rewound = false;
    if (m_sink)
        m_sink->stop();
    m_sink.reset();
    m_sink = AudioOutputStream::open(outputRate, outputChannels, m_mixer.get());
}

void AudioEngineMeetingPlaybackDriver::resume(quint64 token)
{
    // A timeline set up paused (a seek while stopped or paused) has no output of its
    // own yet: resuming it starts, or restarts, one with what is queued.
    if (!m_sink || m_rewound) {
        start(token);
        return;
    }
    m_sink->resume();
}

void AudioEngineMeetingPlaybackDriver::rewind()
{
    if (!m_sink) {
        stop();
        return;
    }
    // The hold comes before the clear, so a pull in between cannot move the position off zero.
    m_mixer->hold(true);
    m_mixer->clear();
    m_scheduledEndFrames.clear();
    m_rewound = true;
}

void AudioEngineMeetingPlaybackDriver::pause()
{
    if (m_sink)
        m_sink->suspend();
}

// Ends the output before emptying the queue, and lifts any hold left by a rewind.
void AudioEngineMeetingPlaybackDriver::stop()
{
    if (m_sink)
        m_sink->stop();
    m_sink.reset();
    m_rewound = false;
    m_mixer->hold(false);
    m_mixer->clear();
    m_scheduledEndFrames.clear();
}

std::optional<double> AudioEngineMeetingPlaybackDriver::currentTime() const
{
    // After a rewind the sink's played time still belongs to the old timeline, so no time is given
    // until the restart.
    if (!m_sink || m_rewound)
        return std::nullopt;
    // What is heard, not what the mixer has handed out: the sound server still holds
    // that much more.
    const qint64 played = m_sink->playedUSecs();
    if (played <= 0)
        return std::nullopt;
    return double(played) / 1e6;
}

// Gives 0 for a source with nothing scheduled on this timeline. The value remains after the
// buffers have played.
qint64 AudioEngineMeetingPlaybackDriver::scheduledEndFrame(NoteTakerAudioSource source) const
{
    auto it = m_scheduledEndFrames.find(source);
    return it == m_scheduledEndFrames.end() ? 0 : it->second;
}

// Includes buffers already handed out whose report has not been handled yet.
int AudioEngineMeetingPlaybackDriver::queuedCount() const
{
    return m_mixer->count();
}

} // namespace brintovale
