/*
 * Turns a meeting's recorded fragments into one gap-filled CAF track per source plus a mono 48 kHz
 * WAV mix, and reuses the last result while the inputs are unchanged. Descriptors are checked,
 * sorted and hashed into an input digest, which is compared with the stored manifest; on a
 * mismatch the audio is rendered into a staging folder. That folder is renamed to a generation
 * folder and only then is the manifest replaced, so the manifest names files that already exist.
 * File identities are checked repeatedly while sources are read, and a cancellation token is
 * polled between steps.
 */
#include "Services/NoteTaker/Audio/NoteTakerContinuousAudio.h"

#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include "Services/NoteTaker/Vault/NoteTakerSha256.h"
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPromise>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brintovale {

using namespace notetaker;
using Audio = NoteTakerContinuousAudio;
using Failure = NoteTakerContinuousAudio::Failure;
using Kind = NoteTakerContinuousAudio::Failure::Kind;
using Descriptor = MeetingAudioPlaybackDescriptor;
using Range = NoteTakerContinuousAudio::TimelineRange;
using Signal = NoteTakerContinuousAudio::SignalRange;

namespace {

// Frames per step when copying, filling and mixing. Cancellation is polled once per step, which at
// 48000 Hz is about 85 ms of audio (4096 / 48000).
constexpr qint64 kChunk = 4096;
constexpr double kMixRate = 48000;

// --- small file helpers -------------------------------------------------------------

QString sha256Hex(const QString &url, const CancellationToken &cancel)
{
    // Reads in pieces of 1 MiB, so that a long recording is not held in memory and a cancel takes
    // effect between two pieces.
    QFile file(url);
    if (!file.open(QIODevice::ReadOnly))
        throw std::system_error(ENOENT, std::generic_category(), "open for hashing");
    cancel.throwIfCancelled();
    NoteTakerSha256 hash;
    QByteArray chunk(1048576, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            throw std::system_error(EIO, std::generic_category(), "read for hashing");
        if (n == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), n));
        cancel.throwIfCancelled();
    }
    return hash.hexResult();
}

// Flushes a finished file to disk through a new descriptor, so the writer must have been closed
// first. A file that cannot be opened or flushed stops the publication with publicationFailed.
void synchronizeFile(const QString &url)
{
    const int fd = ::open(nativePath(url).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(Kind::publicationFailed);
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        throw Failure(Kind::publicationFailed);
}

// Flushes the folder's entries. Syncing a file covers its content, not the name that a create or
// rename gave it, so the renames below are followed by this call on the folder.
void synchronizeDirectory(const QString &url)
{
    const int fd = ::open(nativePath(url).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(Kind::publicationFailed);
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        throw Failure(Kind::publicationFailed);
}

// Looks at the path itself without following a final link, so callers can see and refuse links.
// False means not there; other errors throw, so a place that cannot be read is not mistaken for an
// empty one.
bool lstatItem(const QString &url, struct stat &st)
{
    if (::lstat(nativePath(url).constData(), &st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw std::system_error(errno, std::generic_category(), "resource values");
}

// The result is dropped because this runs while another error is on its way out, and that first
// error is the one to pass on.
void removeTree(const QString &url)
{
    QDir(url).removeRecursively();
}

// --- audio files -----------------------------------------------------------------

struct SoundFile {
    // Owned by this struct and closed by the destructor; copying is deleted because two owners
    // would close the same handle twice. Open an object once only, since opening overwrites the
    // handle.
    SNDFILE *handle = nullptr;
    SF_INFO info{};
    SoundFile() = default;
    SoundFile(const SoundFile &) = delete;
    SoundFile &operator=(const SoundFile &) = delete;
    ~SoundFile() { close(); }
    bool openRead(const QString &url)
    {
        // libsndfile wants format to be zero when reading, except for raw files, and then fills in
        // rate, channels and frames itself.
        info = {};
        handle = sf_open(nativePath(url).constData(), SFM_READ, &info);
        return handle != nullptr;
    }
    bool openWrite(const QString &url, int format, int rate, int channels)
    {
        info = {};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        handle = sf_open(nativePath(url).constData(), SFM_WRITE, &info);
        return handle != nullptr;
    }
    void close()
    {
        if (handle)
            sf_close(handle);
        // Null marks it closed, so the destructor does nothing after an explicit close. render and
        // renderFinalAudio close the writer themselves because libsndfile completes the header
        // there, and the file is synced and hashed right after.
        handle = nullptr;
    }
};

// What has to stay the same between the fragments of one track. render compares each later
// fragment with the first, so a 16-bit file followed by a 24-bit one at the same rate fails on
// bitDepth.
struct FormatSignature {
    double sampleRate = 0;
    quint32 channelCount = 0;
    int commonFormat = 1; // 32-bit float, the processing format of every opened file
    bool isInterleaved = false;
    quint32 formatID = 0;
    qint64 bitDepth = 0;
    bool operator==(const FormatSignature &) const = default;
};

FormatSignature signatureForFile(const SoundFile &file)
{
    FormatSignature s;
    s.sampleRate = file.info.samplerate;
    s.channelCount = quint32(std::max(0, file.info.channels));
    const int subtype = file.info.format & SF_FORMAT_SUBMASK;
    switch (subtype) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: s.formatID = 0x6C70636D; s.bitDepth = 8; break;
    case SF_FORMAT_PCM_16: s.formatID = 0x6C70636D; s.bitDepth = 16; break;
    case SF_FORMAT_PCM_24: s.formatID = 0x6C70636D; s.bitDepth = 24; break;
    case SF_FORMAT_PCM_32: s.formatID = 0x6C70636D; s.bitDepth = 32; break;
    case SF_FORMAT_FLOAT: s.formatID = 0x6C70636D; s.bitDepth = 32; break;
    case SF_FORMAT_DOUBLE: s.formatID = 0x6C70636D; s.bitDepth = 64; break;
    default: s.formatID = quint32(subtype); s.bitDepth = 0; break;
    }
    return s;
}

// Throws when the file is no longer the one recorded in the descriptor. A descriptor without an
// identity passes, which can happen only before validateAndResolve has filled it in.
void checkIdentity(const Descriptor &d)
{
    if (!d.identity)
        return;
    const auto fresh = MeetingAudioFileIdentity::capture(d.url, d.identity->root, false);
    if (!(fresh == *d.identity))
        throw NoteTakerVaultFailure::externalChange();
}

// One source's rendered track while it still lies in the staging folder; prepareNow turns
// stagedURL into a path inside the generation folder.
struct PreparedTrack {
    Audio::AudioSource source;
    QString stagedURL;
    double sampleRate = 0;
    quint32 channelCount = 0;
    qint64 frameCount = 0;
    std::vector<Signal> signalRanges;
    std::vector<Range> timelineRanges;
    QString outputDigest;
};

struct PreparedFinalAudio {
    QString stagedURL;
    double sampleRate = kMixRate;
    qint64 frameCount = 0;
    QString outputDigest;
};

// Counts in frames, not samples, so the zero buffer holds kChunk times channels values. 10000
// frames go out as 4096, 4096 and 1808; fewer than 1 writes nothing.
void writeSilence(qint64 frames, int channels, SoundFile &to, const QString &url, const CancellationToken &cancel)
{
    if (frames < 1)
        return;
    std::vector<float> zeros(size_t(kChunk * channels), 0.0f);
    qint64 remaining = frames;
    while (remaining > 0) {
        cancel.throwIfCancelled();
        const qint64 n = std::min(remaining, kChunk);
        if (sf_writef_float(to.handle, zeros.data(), n) != n)
            throw Failure(Kind::unsupportedAudio, url);
        remaining -= n;
    }
}

// True on overflow, and out then holds the wrapped sum, so callers throw before using it. out may
// be the same variable as a, as in the running total of render.
bool addOverflows(qint64 a, qint64 b, qint64 &out)
{
    return __builtin_add_overflow(a, b, &out);
}

// Writes one source's fragments into one float CAF file and records which output frames came from
// a fragment and which are filler. Expects fragments of a single source in order of sessionStart,
// as prepareNow hands them over. For 16000 Hz fragments at 1.0 s for 2.0 s and at 3.5 s for 1.0 s
// it writes 16000 zeros, 32000 frames, 8000 zeros and 16000 frames: 72000 frames or 4.5 s.
PreparedTrack render(Audio::AudioSource source, const std::vector<Descriptor> &descriptors, const QString &meetingRoot,
                     const QString &staging, const CancellationToken &cancel)
{
    const QString output = joined(staging, audioSourceRawValue(source) + QStringLiteral(".caf"));
    if (descriptors.empty())
        throw Failure(Kind::empty);
    PreparedTrack track;
    track.source = source;
    track.stagedURL = output;
    // T counts the frames written so far and P is the session time at which the last fragment
    // ended. They can drift apart slightly, because gaps of up to one frame are not filled.
    qint64 T = 0;
    double P = 0.0;
    SoundFile writer;
    FormatSignature trackSignature;
    bool first = true;
    const qsizetype rootLength = trimmedPath(meetingRoot).size() + 1;
    for (const Descriptor &d : descriptors) {
        cancel.throwIfCancelled();
        checkIdentity(d);
        SoundFile file;
        if (!file.openRead(d.url))
            throw Failure(Kind::unsupportedAudio, d.url);
        const FormatSignature signature = signatureForFile(file);
        if (!std::isfinite(signature.sampleRate) || signature.sampleRate <= 0 || signature.channelCount == 0)
            throw Failure(Kind::unsupportedAudio, d.url);
        if (first) {
            // The first fragment sets rate and channel count for the whole track, because nothing
            // is resampled at this stage.
            if (!writer.openWrite(output, SF_FORMAT_CAF | SF_FORMAT_FLOAT, file.info.samplerate, file.info.channels))
                throw Failure(Kind::unsupportedAudio, d.url);
            trackSignature = signature;
            track.sampleRate = signature.sampleRate;
            track.channelCount = signature.channelCount;
        } else if (!(signature == trackSignature)) {
            throw Failure(Kind::sourceFormatChanged, {}, source);
        }
        const double rate = track.sampleRate;
        const double frame = 1.0 / rate;
        const int channels = int(track.channelCount);
        if (first) {
            if (d.sessionStart > 0) {
                const qint64 t = Audio::roundedFramePosition(d.sessionStart, rate);
                if (t < 1)
                    throw Failure(Kind::invalidDescriptor);
                // Silence from time 0 to the first fragment. The range keeps the exact start time
                // as its end, while its frame count is rounded.
                track.timelineRanges.push_back({Range::Kind::insertedZeroFill, T, t, 0.0, d.sessionStart});
                writeSilence(t, channels, writer, output, cancel);
                if (addOverflows(T, t, T))
                    throw Failure(Kind::meetingTooLong);
            }
        } else {
            // Up to one frame either way counts as touching, since times and frame counts are
            // rounded separately. At 16000 Hz a frame is 62.5 µs: a gap of 50 µs is closed without
            // filler, an overlap of 50 µs is let through, and one of 100 µs throws sourceOverlap.
            const double gap = d.sessionStart - P;
            if (gap < frame * (-0.000001) - frame)
                throw Failure(Kind::sourceOverlap, {}, source);
            if (gap > frame) {
                const qint64 t = Audio::roundedFramePosition(gap, rate);
                if (t < 1)
                    throw Failure(Kind::invalidDescriptor);
                track.timelineRanges.push_back({Range::Kind::insertedZeroFill, T, t, P, d.sessionStart});
                writeSilence(t, channels, writer, output, cancel);
                if (addOverflows(T, t, T))
                    throw Failure(Kind::meetingTooLong);
            }
        }
        first = false;
        const qint64 start = Audio::roundedFramePosition(d.sourceOffset, rate);
        const qint64 n = Audio::roundedFramePosition(d.duration, rate);
        // A duration that rounds to no frames, such as 0.00002 s at 16000 Hz (0.32 frames), leaves
        // nothing to copy.
        if (n <= 0)
            throw Failure(Kind::invalidDescriptor);
        const qint64 length = file.info.frames;
        // Compared by subtraction after length < start is ruled out, so start + n is not formed
        // and cannot overflow.
        if (start < 0 || length < start || length - start < n)
            throw Failure(Kind::sourceTruncated, d.url);
        track.timelineRanges.push_back({Range::Kind::capturedPCM, T, n, d.sessionStart, d.sessionStart + d.duration});
        P = d.sessionStart + d.duration;
        if (sf_seek(file.handle, start, SEEK_SET) != start)
            throw Failure(Kind::sourceTruncated, d.url);
        std::vector<float> buffer(size_t(kChunk * channels));
        qint64 remaining = n;
        while (remaining > 0) {
            cancel.throwIfCancelled();
            // Checked before each chunk and once more after the loop, so a file replaced while its
            // last chunk was read is noticed too.
            checkIdentity(d);
            const qint64 want = std::min(remaining, kChunk);
            // A short read is accepted and the loop asks for the rest; 0 before n frames are
            // copied means the file holds less than its header promised.
            const sf_count_t got = sf_readf_float(file.handle, buffer.data(), want);
            if (got <= 0)
                throw Failure(Kind::sourceTruncated, d.url);
            if (sf_writef_float(writer.handle, buffer.data(), got) != got)
                throw Failure(Kind::unsupportedAudio, d.url);
            remaining -= got;
        }
        checkIdentity(d);
        const qint64 before = T;
        if (addOverflows(T, n, T))
            throw Failure(Kind::meetingTooLong);
        // Keeps both positions: the start on the meeting clock and the place in this file, which
        // renderFinalAudio needs to put the samples back at their true time. The duration is n
        // frames over the rate, so it can differ from the descriptor's by up to half a frame.
        track.signalRanges.push_back({d.sessionStart, double(before) / rate, double(n) / rate, d.url.mid(rootLength),
                                      d.sourceOffset, n});
        if (double(T) / rate > Audio::maximumSessionSeconds)
            throw Failure(Kind::meetingTooLong);
    }
    writer.close();
    synchronizeFile(output);
    track.frameCount = T;
    // Taken from the closed file, header included, because publishedFileMatches later hashes the
    // file as a whole and compares.
    track.outputDigest = sha256Hex(output, cancel);
    return track;
}

// Mixes the tracks to mono 16-bit at 48000 Hz, chunk by chunk over the mix's own frames. Samples
// come from the staged track files but are placed by the session time of their signal range, so
// the small drift inside a track does not shift the mix. Filler is not read, since only signal
// ranges are visited and the buffer starts at zero.
PreparedFinalAudio renderFinalAudio(const std::vector<PreparedTrack> &tracks, const QString &staging,
                                    const CancellationToken &cancel)
{
    const QString output = joined(staging, QStringLiteral("meeting.wav"));
    for (const auto &t : tracks) {
        // Resampling below is plain linear interpolation without a low-pass filter, so a rate
        // above the mix rate would fold high frequencies into lower ones.
        if (t.sampleRate > kMixRate)
            throw Failure(Kind::unsupportedAudio, t.stagedURL);
    }
    // Session time at which the last signal of the tracks ends, which sets the length: ends at
    // 10.0 s and 12.5 s give K = 600000 frames.
    double E = 0;
    for (const auto &t : tracks)
        for (const auto &s : t.signalRanges)
            E = std::max(E, s.sessionStart + s.duration);
    const qint64 K = Audio::roundedFramePosition(E, kMixRate);
    if (K < 1)
        throw Failure(Kind::invalidDescriptor);
    // One frame of slack over a day, as K is rounded to a whole frame.
    if (double(K) / kMixRate > 86400.0 + 1.0 / kMixRate)
        throw Failure(Kind::meetingTooLong);

    SoundFile writer;
    if (!writer.openWrite(output, SF_FORMAT_WAV | SF_FORMAT_PCM_16, int(kMixRate), 1))
        throw Failure(Kind::publicationFailed);
    // Without this libsndfile can wrap values beyond the 16-bit range when it converts floats,
    // which is heard as loud clicks.
    sf_command(writer.handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    // The reader sits behind a pointer because SoundFile can be neither copied nor moved, while
    // the vector has to move its elements as it grows.
    struct Input {
        const PreparedTrack *track;
        std::unique_ptr<SoundFile> reader;
        float gain;
        size_t rangeIndex = 0;
    };
    std::vector<Input> inputs;
    for (const auto &t : tracks) {
        auto reader = std::make_unique<SoundFile>();
        if (!reader->openRead(t.stagedURL))
            throw Failure(Kind::unsupportedAudio, t.stagedURL);
        // Half gain each keeps two full-scale tracks within range (0.5 + 0.5 = 1.0); a lone track
        // keeps its level.
        inputs.push_back({&t, std::move(reader), tracks.size() == 1 ? 1.0f : 0.5f, 0});
    }

    std::vector<float> out(static_cast<size_t>(kChunk));
    std::vector<float> source;
    qint64 pos = 0;
    while (pos < K) {
        cancel.throwIfCancelled();
        const qint64 c0 = pos;
        const qint64 m = std::min(K - pos, kChunk);
        const qint64 c1 = pos + m;
        std::fill(out.begin(), out.begin() + m, 0.0f);
        for (Input &in : inputs) {
            const PreparedTrack &t = *in.track;
            const double W = t.sampleRate;
            const int channels = int(t.channelCount);
            const auto &ranges = t.signalRanges;
            // Ranges that ended before this chunk are passed for good, which works because c0 only
            // grows and the ranges are in session order.
            while (in.rangeIndex < ranges.size()
                   && double(c0) / kMixRate >= ranges[in.rangeIndex].sessionStart + ranges[in.rangeIndex].duration)
                ++in.rangeIndex;
            for (size_t r = in.rangeIndex; r < ranges.size(); ++r) {
                const Signal &s = ranges[r];
                const double X = s.sessionStart;
                if (double(c1) / kMixRate <= X)
                    break;
                qint64 g = 0, a = 0, b = 0, f = 0;
                try {
                    // g and f bound the range in frames of the staged track; a and b bound it in
                    // mix frames. A range at 2.0 s lasting 1.0 s in a 16000 Hz track without drift
                    // has g = 32000, f = 48000, a = 96000 and b = 144000.
                    g = Audio::roundedFramePosition(s.outputStart, W);
                    a = Audio::roundedFramePosition(X, kMixRate);
                    b = Audio::roundedFramePosition(X + s.duration, kMixRate);
                } catch (const Failure &) {
                    throw Failure(Kind::invalidDescriptor);
                }
                if (addOverflows(g, s.frameCount, f))
                    throw Failure(Kind::meetingTooLong);
                // The part of the range that falls into this chunk; a range that reaches past the
                // chunk is met again in the next one.
                const qint64 l0 = std::max(a, c0);
                const qint64 l1 = std::min(b, c1);
                if (l0 >= l1)
                    continue;
                // Maps a mix frame to a fractional track frame. With W = 16000, X = 2.0 and g =
                // 32000, mix frame 96001 lands on 32000.33, a third of the way from frame 32000 to
                // 32001.
                const auto p = [&](qint64 l) { return W * (double(l) / kMixRate - X) + double(g); };
                const qint64 readStart = std::max(g, qint64(std::floor(p(l0))));
                // Two past the last floor: one for the second interpolation neighbour and one
                // because the end is exclusive. In the example the chunk from 94208 to 98304 ends
                // at 32767.67, so readEnd is 32769 and frame 32768 is still read. f stops it at
                // the range's end.
                const qint64 readEnd = std::min(qint64(std::floor(p(l1 - 1))) + 2, f);
                if (readStart >= readEnd)
                    continue;
                const qint64 count = readEnd - readStart;
                source.resize(size_t(count * channels));
                if (sf_seek(in.reader->handle, readStart, SEEK_SET) != readStart
                    || sf_readf_float(in.reader->handle, source.data(), count) != count)
                    throw Failure(Kind::sourceTruncated, t.stagedURL);
                for (qint64 l = l0; l < l1; ++l) {
                    double q = p(l);
                    // Rounding can push q a little below g, and with upsampling the last mix
                    // frames lie beyond the last track frame. Holding q within the range repeats
                    // its edge sample instead of indexing outside source or blending in what
                    // follows the range in the file.
                    q = std::max(q, double(g));
                    q = std::min(q, double(f - 1));
                    const qint64 i0 = qint64(std::floor(q));
                    const qint64 i1 = std::min(i0 + 1, f - 1);
                    const float w = float(q - double(i0));
                    float sum = 0;
                    for (int c = 0; c < channels; ++c) {
                        const float x0 = source[size_t((i0 - readStart) * channels + c)];
                        const float x1 = source[size_t((i1 - readStart) * channels + c)];
                        // Linear blend per channel; the mean over the channels is taken below, so
                        // a stereo track comes out no louder than a mono one.
                        sum += x0 + (x1 - x0) * w;
                    }
                    out[size_t(l - c0)] += in.gain * (sum / float(channels));
                }
            }
        }
        // Float sources can exceed full scale, and fragments that overlap by up to a frame are
        // added together, so the gains alone do not bound the sum.
        for (qint64 i = 0; i < m; ++i)
            out[size_t(i)] = std::clamp(out[size_t(i)], -1.0f, 1.0f);
        if (sf_writef_float(writer.handle, out.data(), m) != m)
            throw Failure(Kind::publicationFailed);
        pos = c1;
    }
    writer.close();
    synchronizeFile(output);
    return {output, kMixRate, K, sha256Hex(output, cancel)};
}

// --- preparation ---------------------------------------------------------------------

std::vector<Descriptor> snapshots(const std::vector<Descriptor> &descriptors)
{
    // Checks values only, with no file access, so prepare can run this on the caller's thread
    // before it starts another.
    if (descriptors.empty())
        throw Failure(Kind::empty);
    if (qint64(descriptors.size()) > Audio::maximumDescriptors)
        throw Failure(Kind::tooManyDescriptors);
    for (const Descriptor &d : descriptors) {
        // The two sums are tested as well as their parts, because two finite times can add up to
        // infinity.
        const bool ok = d.url.startsWith(QLatin1Char('/')) && !d.url.endsWith(QLatin1Char('/'))
                        && std::isfinite(d.sessionStart) && d.sessionStart >= 0 && std::isfinite(d.duration)
                        && d.duration > 0 && std::isfinite(d.sourceOffset) && d.sourceOffset >= 0
                        && std::isfinite(d.sessionStart + d.duration) && std::isfinite(d.duration + d.sourceOffset);
        if (!ok)
            throw Failure(Kind::invalidDescriptor);
        if (d.sessionStart + d.duration > Audio::maximumSessionSeconds)
            throw Failure(Kind::meetingTooLong);
    }
    return descriptors;
}

// Checks what is already there and creates nothing; items that do not exist are left to
// ensureSafeDerivedRoot. The physical location is checked too, because lstat tells only about the
// last component of a path.
void validateExistingDerivedRoot(const QString &derivedRoot, const QString &root)
{
    for (const QString &item : {parentPath(derivedRoot), derivedRoot}) {
        struct stat st {};
        if (!lstatItem(item, st))
            continue;
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
            throw Failure(Kind::unsafePath, item);
        if (!isInside(NoteTakerLegacyEvidenceReader::physicalRoot(item), root))
            throw Failure(Kind::unsafePath, item);
    }
}

// Confirms that each source is a regular file below the meeting folder, gives it an identity to
// compare against later, and sorts the list. The sort lets the same fragments listed in another
// order reach the same input digest.
std::vector<Descriptor> validateAndResolve(const std::vector<Descriptor> &list, const QString &root,
                                           const QString &derivedRoot)
{
    std::vector<Descriptor> out;
    out.reserve(list.size());
    for (const Descriptor &d : list) {
        checkIdentity(d);
        // Refused as text first, since a path with .. can look as if it lay under a folder and
        // still lead out of it.
        for (const QString &piece : d.url.split(QLatin1Char('/'))) {
            if (piece == QLatin1String("..") || piece == QLatin1String("."))
                throw Failure(Kind::unsafePath, d.url);
        }
        NoteTakerLegacyEvidenceReader::validatePath(d.url, root, false);
        // An output of an earlier run must not become an input, or the next result would contain
        // the last one.
        if (isInside(d.url, derivedRoot))
            throw Failure(Kind::unsafePath, d.url);
        struct stat st {};
        if (::stat(nativePath(d.url).constData(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), "resource values");
        if (!S_ISREG(st.st_mode))
            throw Failure(Kind::unsafePath, d.url);
        Descriptor resolved = d;
        // From here on checkIdentity has something to compare with, even when the caller gave no
        // identity.
        if (!resolved.identity)
            resolved.identity = MeetingAudioFileIdentity::capture(d.url, root, false);
        out.push_back(std::move(resolved));
    }
    std::stable_sort(out.begin(), out.end(), [](const Descriptor &a, const Descriptor &b) {
        // Start time within a source is the order render relies on; the later keys break ties.
        // Paths are compared by code point after normalising, because plain UTF-16 order puts
        // characters beyond U+FFFF before those from U+E000 to U+FFFF.
        if (a.source != b.source)
            return a.source < b.source;
        if (a.sessionStart != b.sessionStart)
            return a.sessionStart < b.sessionStart;
        if (a.url != b.url)
            return a.url.normalized(QString::NormalizationForm_C).toUcs4()
                   < b.url.normalized(QString::NormalizationForm_C).toUcs4();
        if (a.sourceOffset != b.sourceOffset)
            return a.sourceOffset < b.sourceOffset;
        return a.duration < b.duration;
    });
    return out;
}

// Puts the byte count in front of the text, as 8 bytes with the highest first, so that
// neighbouring texts cannot run together: "ab" with "c" and "a" with "bc" give different input.
void framed(NoteTakerSha256 &hash, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    quint64 n = quint64(utf8.size());
    unsigned char length[8];
    for (int i = 7; i >= 0; --i) {
        length[i] = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
    hash.addData(QByteArrayView(reinterpret_cast<const char *>(length), 8));
    hash.addData(utf8);
}

// Feeds the exact bit pattern with the highest byte first, whatever the machine's byte order, so a
// change in the last bit of a time changes the input. 1.0 goes in as 3F F0 followed by six zero
// bytes.
void bigEndian(NoteTakerSha256 &hash, double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, 8);
    unsigned char out[8];
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(bits & 0xFF);
        bits >>= 8;
    }
    hash.addData(QByteArrayView(reinterpret_cast<const char *>(out), 8));
}

// Digest of the request: the schema version, and per fragment its source, path below the root,
// three times and file content. Using the relative path keeps the digest the same when the whole
// meeting folder moves.
QString digestInput(const std::vector<Descriptor> &resolved, const QString &root, const CancellationToken &cancel)
{
    NoteTakerSha256 hash;
    framed(hash, QStringLiteral("NoteTakerContinuousAudio/input/v") + QString::number(Audio::schemaVersion));
    QHash<QString, QString> cache;
    const qsizetype rootLength = trimmedPath(root).size() + 1;
    for (const Descriptor &d : resolved) {
        cancel.throwIfCancelled();
        checkIdentity(d);
        QString fileDigest = cache.value(d.url);
        // Several fragments can lie in one file, which is then hashed once per call. The cache is
        // local, so the second call in prepareNow reads the files afresh.
        if (fileDigest.isEmpty()) {
            fileDigest = sha256Hex(d.url, cancel);
            // Looked at again after the read, so that a file swapped during hashing does not leave
            // its digest in the cache under the old identity.
            checkIdentity(d);
            cache.insert(d.url, fileDigest);
        }
        framed(hash, audioSourceRawValue(d.source));
        framed(hash, d.url.mid(rootLength));
        bigEndian(hash, d.sessionStart);
        bigEndian(hash, d.duration);
        bigEndian(hash, d.sourceOffset);
        framed(hash, fileDigest);
    }
    return hash.hexResult();
}

// Manifest form of a track. relativePath is relative to the derived root and starts with the
// generation folder's name.
struct ManifestTrack {
    Audio::AudioSource source;
    QString relativePath;
    double sampleRate = 0;
    qint64 channelCount = 0;
    qint64 frameCount = 0;
    QString outputDigest;
    std::vector<Signal> signalRanges;
    std::vector<Range> timelineRanges;
};

struct ManifestFinalAudio {
    QString relativePath;
    double sampleRate = 0;
    qint64 channelCount = 0;
    qint64 frameCount = 0;
    QString outputDigest;
};

struct Manifest {
    qint64 schemaVersion = 0;
    QString inputDigest;
    QString generation;
    std::vector<ManifestTrack> tracks;
    ManifestFinalAudio finalAudio;
};

// Writes the keys that decodeManifest requires, so the two have to change together. The channel
// count of the mix is written as 1, since renderFinalAudio produces mono.
QByteArray encodeManifest(const Manifest &m)
{
    QJsonArray tracks;
    for (const auto &t : m.tracks) {
        QJsonArray signals, timeline;
        for (const auto &s : t.signalRanges)
            signals.append(s.toJson());
        for (const auto &r : t.timelineRanges)
            timeline.append(r.toJson());
        tracks.append(QJsonObject{{QStringLiteral("source"), audioSourceRawValue(t.source)},
                                  {QStringLiteral("relativePath"), t.relativePath},
                                  {QStringLiteral("sampleRate"), t.sampleRate},
                                  {QStringLiteral("channelCount"), t.channelCount},
                                  {QStringLiteral("frameCount"), t.frameCount},
                                  {QStringLiteral("outputDigest"), t.outputDigest},
                                  {QStringLiteral("signalRanges"), signals},
                                  {QStringLiteral("timelineRanges"), timeline}});
    }
    const QJsonObject finalAudio{{QStringLiteral("relativePath"), m.finalAudio.relativePath},
                                 {QStringLiteral("sampleRate"), m.finalAudio.sampleRate},
                                 {QStringLiteral("channelCount"), qint64(1)},
                                 {QStringLiteral("frameCount"), m.finalAudio.frameCount},
                                 {QStringLiteral("outputDigest"), m.finalAudio.outputDigest}};
    const QJsonObject top{{QStringLiteral("schemaVersion"), m.schemaVersion},
                          {QStringLiteral("inputDigest"), m.inputDigest},
                          {QStringLiteral("generation"), m.generation},
                          {QStringLiteral("tracks"), tracks},
                          {QStringLiteral("finalAudio"), finalAudio}};
    return json::write(top, {true, false});
}

// Looks at the shape only, apart from names of sources and range kinds; number ranges, paths and
// agreement between the parts are left to reusableResult.
Manifest decodeManifest(const QByteArray &bytes)
{
    using namespace json;
    const QJsonObject o = parseObject(bytes);
    Manifest m;
    m.schemaVersion = requiredInteger(o, QStringLiteral("schemaVersion"));
    m.inputDigest = requiredString(o, QStringLiteral("inputDigest"));
    m.generation = requiredString(o, QStringLiteral("generation"));
    for (const auto &v : requiredArray(o, QStringLiteral("tracks"))) {
        const QJsonObject t = objectElement(v, QStringLiteral("tracks"));
        ManifestTrack track;
        const auto source = audioSourceFromRawValue(requiredString(t, QStringLiteral("source")));
        if (!source)
            throw NoteTakerDecodingError(QStringLiteral("dataCorrupted: unknown source"));
        track.source = *source;
        track.relativePath = requiredString(t, QStringLiteral("relativePath"));
        track.sampleRate = requiredNumber(t, QStringLiteral("sampleRate"));
        track.channelCount = requiredInteger(t, QStringLiteral("channelCount"));
        track.frameCount = requiredInteger(t, QStringLiteral("frameCount"));
        track.outputDigest = requiredString(t, QStringLiteral("outputDigest"));
        for (const auto &s : requiredArray(t, QStringLiteral("signalRanges")))
            track.signalRanges.push_back(Signal::fromJson(objectElement(s, QStringLiteral("signalRanges"))));
        for (const auto &r : requiredArray(t, QStringLiteral("timelineRanges")))
            track.timelineRanges.push_back(Range::fromJson(objectElement(r, QStringLiteral("timelineRanges"))));
        m.tracks.push_back(std::move(track));
    }
    const QJsonObject f = requiredObject(o, QStringLiteral("finalAudio"));
    m.finalAudio.relativePath = requiredString(f, QStringLiteral("relativePath"));
    m.finalAudio.sampleRate = requiredNumber(f, QStringLiteral("sampleRate"));
    m.finalAudio.channelCount = requiredInteger(f, QStringLiteral("channelCount"));
    m.finalAudio.frameCount = requiredInteger(f, QStringLiteral("frameCount"));
    m.finalAudio.outputDigest = requiredString(f, QStringLiteral("outputDigest"));
    return m;
}

// Used for fresh and reused results alike, so both give the same paths and lengths. The length in
// seconds comes from the frames, such as 72000 / 16000 = 4.5; callers make sure the rate is above
// zero.
Audio::Track trackFrom(const ManifestTrack &t, const QString &derivedRoot)
{
    return {t.source,
            joined(derivedRoot, t.relativePath),
            t.sampleRate,
            quint32(t.channelCount),
            double(t.frameCount) / t.sampleRate,
            t.signalRanges,
            t.outputDigest,
            t.timelineRanges};
}

Audio::FinalAudio finalFrom(const ManifestFinalAudio &f, const QString &derivedRoot)
{
    return {joined(derivedRoot, f.relativePath), f.sampleRate, 1, double(f.frameCount) / f.sampleRate, f.outputDigest};
}

// Whether a published file still is what the manifest says: the path check throws
// (a deleted or linked file is an error, not a rebuild); anything else is "no".
bool publishedFileMatches(const QString &url, const QString &derivedRoot, const QString &digest, double sampleRate,
                          qint64 channels, qint64 frames, const CancellationToken &cancel)
{
    NoteTakerLegacyEvidenceReader::validatePath(url, derivedRoot, false);
    // The header is compared after the hash as well, because the rate, channel and frame numbers
    // in the manifest are not covered by that hash.
    if (sha256Hex(url, cancel) != digest)
        return false;
    SoundFile file;
    if (!file.openRead(url))
        return false;
    return double(file.info.samplerate) == sampleRate && file.info.channels == channels && file.info.frames == frames;
}

// Decides between reuse and a rebuild. No value means rebuild: no manifest, one that cannot be
// decoded, other inputs, or numbers that do not fit together. A link or a non-file in the
// manifest's place throws instead, as does a failing path check.
std::optional<Audio::Result> reusableResult(const QString &manifestURL, const QString &inputDigest,
                                            const QString &meetingRoot, const QString &derivedRoot,
                                            const CancellationToken &cancel)
{
    struct stat st {};
    if (!lstatItem(manifestURL, st))
        return std::nullopt;
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))
        throw Failure(Kind::unsafePath, manifestURL);
    QFile file(manifestURL);
    if (!file.open(QIODevice::ReadOnly))
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "read manifest");
    Manifest m;
    try {
        m = decodeManifest(file.readAll());
    } catch (const NoteTakerDecodingError &) {
        return std::nullopt;
    }
    // The digest covers the sources' content and placement, so an equal one means the same
    // request; what follows checks that the stored answer is still intact.
    if (m.schemaVersion != Audio::schemaVersion || m.inputDigest != inputDigest || m.tracks.empty())
        return std::nullopt;
    QSet<int> seen;
    for (const auto &t : m.tracks) {
        if (seen.contains(int(t.source)))
            return std::nullopt;
        seen.insert(int(t.source));
    }
    // Ties each file to the manifest's own generation, so files of two runs cannot be mixed in one
    // result.
    const QString prefix = m.generation + QLatin1Char('/');
    for (const auto &t : m.tracks) {
        cancel.throwIfCancelled();
        if (!Audio::validRelativePath(t.relativePath) || !t.relativePath.startsWith(prefix)
            || !std::isfinite(t.sampleRate) || t.sampleRate <= 0 || t.channelCount == 0 || t.frameCount < 1)
            return std::nullopt;
        const QString url = joined(derivedRoot, t.relativePath);
        if (!publishedFileMatches(url, derivedRoot, t.outputDigest, t.sampleRate, t.channelCount, t.frameCount, cancel))
            return std::nullopt;
        for (const auto &s : t.signalRanges) {
            const bool ok = std::isfinite(s.sessionStart) && s.sessionStart >= 0 && std::isfinite(s.outputStart)
                            && s.outputStart >= 0 && std::isfinite(s.sourceOffset) && s.sourceOffset >= 0
                            && std::isfinite(s.duration) && s.duration > 0 && s.frameCount >= 1
                            && Audio::validRelativePath(s.sourceRelativePath);
            if (!ok)
                return std::nullopt;
            // The source path is only a record here and is not opened, but it must still point
            // into the meeting folder and outside the derived one.
            const QString source = QDir::cleanPath(joined(meetingRoot, s.sourceRelativePath));
            if (!isInside(source, meetingRoot) || isInside(source, derivedRoot))
                return std::nullopt;
        }
        if (!Audio::validTimeline(t.timelineRanges, t.frameCount, t.sampleRate))
            return std::nullopt;
        // Walks both lists in step: the next captured range must match the next signal range in
        // frames and start, and filler is skipped. outputStart is compared with the same division
        // that render used to make it.
        size_t signal = 0;
        for (const auto &r : t.timelineRanges) {
            if (r.kind != Range::Kind::capturedPCM)
                continue;
            if (signal >= t.signalRanges.size())
                return std::nullopt;
            const Signal &s = t.signalRanges[signal++];
            if (s.frameCount != r.frameCount || s.sessionStart != r.sessionStart
                || s.outputStart != double(r.outputStartFrame) / t.sampleRate)
                return std::nullopt;
        }
        if (signal != t.signalRanges.size())
            return std::nullopt;
    }
    const auto &f = m.finalAudio;
    if (!Audio::validRelativePath(f.relativePath) || !f.relativePath.startsWith(prefix) || f.sampleRate != kMixRate
        || f.channelCount != 1 || f.frameCount < 1)
        return std::nullopt;
    if (!publishedFileMatches(joined(derivedRoot, f.relativePath), derivedRoot, f.outputDigest, kMixRate, 1,
                              f.frameCount, cancel))
        return std::nullopt;

    Audio::Result result;
    result.manifestURL = manifestURL;
    for (const auto &t : m.tracks)
        result.tracks.push_back(trackFrom(t, derivedRoot));
    // The order of tracks in the manifest is not checked, so they are put into source order here.
    std::stable_sort(result.tracks.begin(), result.tracks.end(),
                     [](const Audio::Track &a, const Audio::Track &b) { return a.source < b.source; });
    result.reused = true;
    result.inputDigest = inputDigest;
    result.finalAudio = finalFrom(f, derivedRoot);
    return result;
}

// Repeats the check right before writing, since hashing the inputs may have taken long, and
// creates what is missing. The parent comes first because mkdir makes one level only.
void ensureSafeDerivedRoot(const QString &derivedRoot, const QString &root)
{
    for (const QString &item : {parentPath(derivedRoot), derivedRoot}) {
        struct stat st {};
        if (lstatItem(item, st)) {
            if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)
                || !isInside(NoteTakerLegacyEvidenceReader::physicalRoot(item), root))
                throw Failure(Kind::unsafePath, item);
            continue;
        }
        if (::mkdir(nativePath(item).constData(), 0777) != 0)
            throw std::system_error(errno, std::generic_category(), "create folder");
    }
}

// Replaces the manifest in one step: written under a temporary name, flushed, then renamed over
// the old one, so a reader finds the old or the new manifest and not a half-written one. It can
// still throw after the rename, which prepareNow has to allow for.
void publishManifest(const QByteArray &bytes, const QString &manifestURL, const CancellationToken &cancel)
{
    struct stat st {};
    if (lstatItem(manifestURL, st) && (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)))
        throw Failure(Kind::unsafePath, manifestURL);
    const QString folder = parentPath(manifestURL);
    // In the same folder because rename cannot cross file systems; the random part keeps parallel
    // runs from sharing a name.
    const QString temporary =
        joined(folder, QStringLiteral(".manifest-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                           + QStringLiteral(".json"));
    // Removes the temporary file when an error ends the function early. After a successful rename
    // the name is gone and unlink finds nothing.
    struct Cleanup {
        QString path;
        ~Cleanup() { ::unlink(nativePath(path).constData()); }
    } cleanup{temporary};
    {
        // NewOnly fails if the name exists. The block ends before the sync so that the file is
        // closed by then.
        QFile out(temporary);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(bytes) != bytes.size() || !out.flush())
            throw std::system_error(EIO, std::generic_category(), "write manifest");
    }
    synchronizeFile(temporary);
    synchronizeDirectory(folder);
    // Last point at which a cancel leaves the old manifest in place.
    cancel.throwIfCancelled();
    if (::rename(nativePath(temporary).constData(), nativePath(manifestURL).constData()) != 0)
        throw Failure(Kind::publicationFailed);
    // Makes the rename itself durable; a failure here comes after the new manifest has become
    // current.
    synchronizeDirectory(folder);
}

} // namespace

// --- public --------------------------------------------------------------------------

const char *NoteTakerContinuousAudio::Failure::what() const noexcept
{
    switch (m_kind) {
    case Kind::unsafePath: return "unsafePath";
    case Kind::unsupportedAudio: return "unsupportedAudio";
    case Kind::sourceFormatChanged: return "sourceFormatChanged";
    case Kind::sourceOverlap: return "sourceOverlap";
    case Kind::sourceTruncated: return "sourceTruncated";
    case Kind::empty: return "empty";
    case Kind::tooManyDescriptors: return "tooManyDescriptors";
    case Kind::invalidMeetingRoot: return "invalidMeetingRoot";
    case Kind::invalidDescriptor: return "invalidDescriptor";
    case Kind::meetingTooLong: return "meetingTooLong";
    case Kind::sourceChangedDuringPreparation: return "sourceChangedDuringPreparation";
    case Kind::publicationFailed: return "publicationFailed";
    }
    return "";
}

QJsonObject NoteTakerContinuousAudio::TimelineRange::toJson() const
{
    QJsonObject o{{QStringLiteral("kind"),
                   kind == Kind::capturedPCM ? QStringLiteral("capturedPCM") : QStringLiteral("insertedZeroFill")},
                  {QStringLiteral("outputStartFrame"), outputStartFrame},
                  {QStringLiteral("frameCount"), frameCount},
                  {QStringLiteral("sessionStart"), sessionStart}};
    // Left out when unset, and read back as unset by fromJson. validTimeline then rejects such a
    // range.
    if (clockEnd)
        o.insert(QStringLiteral("clockEnd"), *clockEnd);
    return o;
}

// An unknown kind is a decoding error, which sends reusableResult to a rebuild instead of guessing
// what the frames are.
NoteTakerContinuousAudio::TimelineRange NoteTakerContinuousAudio::TimelineRange::fromJson(const QJsonObject &o)
{
    using namespace json;
    TimelineRange r;
    const QString kind = requiredString(o, QStringLiteral("kind"));
    if (kind == QLatin1String("capturedPCM"))
        r.kind = Kind::capturedPCM;
    else if (kind == QLatin1String("insertedZeroFill"))
        r.kind = Kind::insertedZeroFill;
    else
        throw NoteTakerDecodingError(QStringLiteral("dataCorrupted: unknown kind"));
    r.outputStartFrame = requiredInteger(o, QStringLiteral("outputStartFrame"));
    r.frameCount = requiredInteger(o, QStringLiteral("frameCount"));
    r.sessionStart = requiredNumber(o, QStringLiteral("sessionStart"));
    r.clockEnd = optionalNumber(o, QStringLiteral("clockEnd"));
    return r;
}

QJsonObject NoteTakerContinuousAudio::SignalRange::toJson() const
{
    return {{QStringLiteral("sessionStart"), sessionStart}, {QStringLiteral("outputStart"), outputStart},
            {QStringLiteral("duration"), duration},         {QStringLiteral("sourceRelativePath"), sourceRelativePath},
            {QStringLiteral("sourceOffset"), sourceOffset}, {QStringLiteral("frameCount"), frameCount}};
}

// Filled by position, so this order has to follow the order of declaration; two numbers swapped
// would still compile.
NoteTakerContinuousAudio::SignalRange NoteTakerContinuousAudio::SignalRange::fromJson(const QJsonObject &o)
{
    using namespace json;
    return {requiredNumber(o, QStringLiteral("sessionStart")), requiredNumber(o, QStringLiteral("outputStart")),
            requiredNumber(o, QStringLiteral("duration")),     requiredString(o, QStringLiteral("sourceRelativePath")),
            requiredNumber(o, QStringLiteral("sourceOffset")), requiredInteger(o, QStringLiteral("frameCount"))};
}

// Checks that the ranges cover frames 0 to total without a hole, and that their session times
// agree with the frame counts within the rounding that render allows. The bounds mirror the gap
// and overlap rules there, so a change to one calls for a change to the other.
bool NoteTakerContinuousAudio::validTimeline(const std::vector<TimelineRange> &ranges, qint64 total, double sampleRate)
{
    if (total < 1 || !std::isfinite(sampleRate) || sampleRate <= 0 || ranges.empty())
        return false;
    // At 48000 Hz f is about 20.83 µs, so half allows about 10.42 µs; eps is a millionth of a
    // frame and absorbs floating-point error.
    const double f = 1.0 / sampleRate;
    const double eps = f * 0.000001;
    const double half = f * 0.5 + eps;
    const double one = f + eps;
    qint64 next = 0;
    const TimelineRange *previous = nullptr;
    for (const TimelineRange &r : ranges) {
        // next stays at or below total, so the subtraction is not negative, and it avoids a sum
        // that could overflow on a damaged manifest.
        if (r.outputStartFrame != next || r.frameCount < 1 || r.frameCount > total - next)
            return false;
        if (!std::isfinite(r.sessionStart) || r.sessionStart < 0)
            return false;
        if (!r.clockEnd || !std::isfinite(*r.clockEnd) || *r.clockEnd > 86400 || *r.clockEnd < r.sessionStart)
            return false;
        // Frame counts come from rounding a time to the nearest frame, so the two lengths can
        // differ by half a frame.
        if (std::fabs((*r.clockEnd - r.sessionStart) - double(r.frameCount) / sampleRate) > half)
            return false;
        if (!previous) {
            // Leading filler starts at exactly 0. A track that opens with captured audio must open
            // within half a frame of 0, or leading filler is missing.
            if (r.kind == TimelineRange::Kind::insertedZeroFill ? r.sessionStart != 0 : r.sessionStart > half)
                return false;
        } else if (previous->kind == TimelineRange::Kind::insertedZeroFill) {
            // render writes one filler range per gap and a fragment after it, so two fillers in a
            // row cannot come from it.
            if (r.kind == TimelineRange::Kind::insertedZeroFill)
                return false;
            if (std::fabs(r.sessionStart - *previous->clockEnd) > eps)
                return false;
        } else {
            // Filler starts where the fragment before it ended. Captured audio after captured
            // audio may be off by a frame, the largest gap or overlap that render leaves without
            // filler.
            const double tolerance = r.kind == TimelineRange::Kind::insertedZeroFill ? eps : one;
            if (std::fabs(r.sessionStart - *previous->clockEnd) > tolerance)
                return false;
        }
        next += r.frameCount;
        previous = &r;
    }
    return next == total;
}

// Looks at the text only, not the disk. a/../b is refused, while a/..b passes because .. has to be
// a whole component; a NUL is refused because system calls would end the path there.
bool NoteTakerContinuousAudio::validRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    for (const QString &piece : path.split(QLatin1Char('/'))) {
        if (piece == QLatin1String(".."))
            return false;
    }
    return true;
}

// Nearest frame to a time, with halves rounded up: 1.00001 s at 48000 Hz is 48000.48 and gives
// 48000.
qint64 NoteTakerContinuousAudio::roundedFramePosition(double time, double sampleRate)
{
    const double p = time * sampleRate;
    // The bound is 2^63, the first double too large for qint64; converting it or a greater one
    // would be undefined.
    if (!std::isfinite(p) || p < 0 || p >= 9223372036854775808.0)
        throw Failure(Kind::invalidDescriptor);
    return qint64(std::round(p));
}

// Does the whole job on the calling thread. Value checks, paths, digest and reuse come first and
// create nothing on disk, so a refused or reusable request adds no folders; rendering and
// publishing follow.
NoteTakerContinuousAudio::Result
NoteTakerContinuousAudio::prepareNow(const QString &meetingRootURL,
                                     const std::vector<MeetingAudioPlaybackDescriptor> &descriptors,
                                     const CancellationToken &cancel)
{
    cancel.throwIfCancelled();
    const std::vector<Descriptor> snapshot = snapshots(descriptors);

    cancel.throwIfCancelled();
    if (!meetingRootURL.startsWith(QLatin1Char('/')))
        throw Failure(Kind::invalidMeetingRoot);
    // Links in the root are resolved first, so that the path comparisons below share one real
    // prefix.
    const QString root = trimmedPath(NoteTakerLegacyEvidenceReader::physicalRoot(meetingRootURL));
    struct stat rootStat {};
    if (::stat(nativePath(root).constData(), &rootStat) != 0) {
        // A folder that is not there is reported as a bad root; other errors, such as missing
        // permission, keep their system code.
        if (errno != ENOENT && errno != ENOTDIR)
            throw std::system_error(errno, std::generic_category(), "resource values");
        throw Failure(Kind::invalidMeetingRoot);
    }
    if (!S_ISDIR(rootStat.st_mode))
        throw Failure(Kind::invalidMeetingRoot);
    const QString derivedRoot = joined(root, derivedRootName());
    validateExistingDerivedRoot(derivedRoot, root);

    const std::vector<Descriptor> resolved = validateAndResolve(snapshot, root, derivedRoot);
    const QString inputDigest = digestInput(resolved, root, cancel);
    const QString manifestURL = joined(derivedRoot, QStringLiteral("manifest.json"));
    if (auto reused = reusableResult(manifestURL, inputDigest, root, derivedRoot, cancel))
        return *reused;

    cancel.throwIfCancelled();
    ensureSafeDerivedRoot(derivedRoot, root);
    // One id for both names. They lie side by side in the derived root, so staging becomes the
    // generation by a simple rename.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const QString staging = joined(derivedRoot, QStringLiteral(".staging-") + id);
    const QString generationName = QStringLiteral("generation-") + id;
    const QString generation = joined(derivedRoot, generationName);
    if (::mkdir(nativePath(staging).constData(), 0777) != 0)
        throw std::system_error(errno, std::generic_category(), "create staging folder");

    QByteArray encoded;
    Manifest manifest;
    try {
        std::vector<PreparedTrack> prepared;
        // Each group keeps the order by start time from validateAndResolve. A source without
        // fragments gets no track, which also gives a lone remaining track full gain in the mix.
        for (AudioSource source : kNoteTakerAudioSources) {
            std::vector<Descriptor> group;
            for (const Descriptor &d : resolved)
                if (d.source == source)
                    group.push_back(d);
            if (group.empty())
                continue;
            cancel.throwIfCancelled();
            prepared.push_back(render(source, group, root, staging, cancel));
        }
        const PreparedFinalAudio mix = renderFinalAudio(prepared, staging, cancel);
        synchronizeDirectory(staging);
        cancel.throwIfCancelled();
        // Hashes the sources again, because a change between the first digest and the rendering
        // would otherwise be published under a digest that does not describe it.
        if (digestInput(resolved, root, cancel) != inputDigest)
            throw Failure(Kind::sourceChangedDuringPreparation);
        manifest.schemaVersion = schemaVersion;
        manifest.inputDigest = inputDigest;
        manifest.generation = generationName;
        for (const auto &t : prepared) {
            // The staged file keeps its name and only the folder changes, so the path is written
            // here as it will be after the rename.
            manifest.tracks.push_back({t.source, generationName + QLatin1Char('/') + lastComponent(t.stagedURL),
                                       t.sampleRate, qint64(t.channelCount), t.frameCount, t.outputDigest,
                                       t.signalRanges, t.timelineRanges});
        }
        manifest.finalAudio = {generationName + QLatin1Char('/') + lastComponent(mix.stagedURL), mix.sampleRate, 1,
                               mix.frameCount, mix.outputDigest};
        encoded = encodeManifest(manifest);
        cancel.throwIfCancelled();
        // No manifest refers to the new folder yet, so a stop between here and the manifest's
        // rename leaves the earlier result current.
        if (::rename(nativePath(staging).constData(), nativePath(generation).constData()) != 0)
            throw std::system_error(errno, std::generic_category(), "move generation");
    } catch (...) {
        removeTree(staging);
        throw;
    }

    // A failed flush is swallowed here so that the exception being handled reaches the caller.
    const auto discardGeneration = [&] {
        removeTree(generation);
        try {
            synchronizeDirectory(derivedRoot);
        } catch (...) {
        }
    };
    try {
        // The folder's name must be on disk before a manifest that names it, or a power loss could
        // leave a manifest without its files.
        synchronizeDirectory(derivedRoot);
        cancel.throwIfCancelled();
    } catch (...) {
        discardGeneration();
        throw;
    }
    bool renamed = false;
    try {
        publishManifest(encoded, manifestURL, cancel);
        renamed = true;
    } catch (...) {
        struct stat st {};
        // After the rename the new manifest stays current, even when its last flush failed.
        renamed = ::lstat(nativePath(manifestURL).constData(), &st) == 0 && [&] {
            // Equal bytes mean this run's manifest, because the generation id inside it is random.
            QFile f(manifestURL);
            return f.open(QIODevice::ReadOnly) && f.readAll() == encoded;
        }();
        // Once the manifest is current its files must stay; the caller still gets the error, and a
        // later call can reuse the result.
        if (!renamed)
            discardGeneration();
        throw;
    }

    Result result;
    result.manifestURL = manifestURL;
    for (const auto &t : manifest.tracks)
        result.tracks.push_back(trackFrom(t, derivedRoot));
    result.reused = false;
    result.inputDigest = inputDigest;
    result.finalAudio = finalFrom(manifest.finalAudio, derivedRoot);
    return result;
}

QFuture<NoteTakerContinuousAudio::Result>
NoteTakerContinuousAudio::prepare(const QString &meetingRootURL,
                                  const std::vector<MeetingAudioPlaybackDescriptor> &descriptors,
                                  CancellationToken cancel)
{
    // The cancel and value checks happen before the thread exists, so their failures throw from
    // this call, while those of prepareNow arrive through the future.
    cancel.throwIfCancelled();
    std::vector<Descriptor> snapshot = snapshots(descriptors);
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    // The thread is detached and nothing joins it, so it takes its inputs by value and shares
    // ownership of the promise.
    std::thread([promise, root = meetingRootURL, snapshot = std::move(snapshot), cancel]() {
        try {
            promise->addResult(prepareNow(root, snapshot, cancel));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        // Reached after a result and after an exception alike, so the future finishes in both
        // cases.
        promise->finish();
    }).detach();
    return future;
}

} // namespace brintovale
