/*
 * Turns the byte stream of one recorder run into a mono float WAV file. Bytes given to the
 * pipeline become frames, the run tracker checks their order, and each accepted audio payload goes
 * through the sink to disk before its samples reach the callback. A matching terminal frame or an
 * interruption closes the sink and finishes the pipeline, after which it accepts no more bytes.
 * The IMA decoder stands apart from this path and produces the little-endian PCM16 that the sink
 * takes. Once writing is over, the sink can reopen its file to judge what can be recovered.
 */
#include "Services/RecorderDevice/DravikPipeline.h"

#include <QFile>
#include <algorithm>
#include <sndfile.h>

namespace brintovale {

// The result points to a string literal, so it stays valid after the error object is gone.
const char *DravikPipelineError::name(Case c)
{
    switch (c) {
    case Case::invalidFrame: return "invalidFrame";
    case Case::corruptFrame: return "corruptFrame";
    case Case::alreadyFinished: return "alreadyFinished";
    }
    return "";
}

const char *DravikAudioSinkError::name(Case c)
{
    switch (c) {
    case Case::invalidPCM: return "invalidPCM";
    case Case::closed: return "closed";
    case Case::allocationFailed: return "allocationFailed";
    }
    return "";
}

// Frames of another run are ignored even after this run has finished, while a further frame of the
// same run is invalid. An invalid frame leaves the counters untouched.
DravikRun::Event DravikRun::receive(const DravikFrame &frame)
{
    if (frame.runID != runID)
        return Ignored{};
    if (isFinished)
        return Invalid{};
    // The sequence counts frames and the offset counts samples. Both must match exactly, so a gap,
    // repeat or reordering is invalid. A terminal frame must also carry the next expected values.
    if (frame.sequence != nextSequence || frame.sampleOffset != nextSampleOffset)
        return Invalid{};
    if (frame.type == DravikFrame::endOfRun || frame.type == DravikFrame::stopBoundary) {
        // A run ends only with the terminal type it was constructed with; the other terminal type
        // is invalid here.
        if (frame.type != terminalType || !frame.payload.isEmpty())
            return Invalid{};
        isFinished = true;
        return Finished{};
    }
    if (frame.type == DravikFrame::audio) {
        const qsizetype n = frame.payload.size();
        if (n == 0 || n % 2 != 0)
            return Invalid{};
        // The sums are made in 64 bits so that passing the 32-bit limit is detected instead of
        // wrapping to a small value. A 320-byte payload moves the offset by 160 and the sequence
        // by 1.
        const quint64 newOffset = quint64(nextSampleOffset) + quint64(n / 2);
        const quint64 newSequence = quint64(frame.sequence) + 1;
        if (newOffset > 0xFFFFFFFFull || newSequence > 0xFFFFFFFFull)
            return Invalid{};
        nextSequence = quint32(newSequence);
        nextSampleOffset = quint32(newOffset);
        return Audio{frame.payload};
    }
    return Invalid{};
}

namespace {

constexpr int stepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the low three bits of a code: small magnitudes shrink the step slowly, large ones
// raise it quickly.
constexpr int indexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

quint8 at(const QByteArray &b, int i) { return static_cast<quint8>(b[i]); }

void putSample(QByteArray &out, int v)
{
    const auto u = static_cast<quint16>(static_cast<qint16>(v));
    out.append(char(u & 0xFF));
    out.append(char(u >> 8));
}

} // namespace

// Bytes 0 and 1 hold the first sample, byte 2 the step index, and the codes start at byte 6. The
// whole header is checked before decoding; a step index above 88 would read past the end of
// stepTable.
QByteArray DravikIMADecoder::decode(const QByteArray &block)
{
    if (block.size() != blockSize || at(block, 2) > 88 || at(block, 3) != 0x40 || at(block, 4) != 0x01 ||
        at(block, 5) != 0 || at(block, 165) > 0x0F)
        throw DravikIMAError();
    QByteArray out;
    out.reserve(samplesPerBlock * 2);
    int predictor = static_cast<qint16>(quint16(at(block, 0)) | quint16(at(block, 1)) << 8);
    int index = at(block, 2);
    // The header's predictor is itself the first output sample, so the loop decodes one code fewer
    // than samplesPerBlock.
    putSample(out, predictor);
    for (int i = 0; i < samplesPerBlock - 1; ++i) {
        const quint8 byte = at(block, 6 + i / 2);
        const int code = (i % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
        const int step = stepTable[index];
        // Each shift truncates on its own, and merging them changes the result. With step 7, code
        // 7 gives 0 + 7 + 3 + 1 = 11, whereas 15 * 7 / 8 would give 13. Code 15 gives -11.
        int diff = step >> 3;
        if (code & 4) diff += step;
        if (code & 2) diff += step >> 1;
        if (code & 1) diff += step >> 2;
        if (code & 8) diff = -diff;
        // Without this clamp a loud passage would wrap around in the 16-bit cast of putSample.
        predictor = std::clamp(predictor + diff, -32768, 32767);
        index = std::clamp(index + indexAdjust[code & 7], 0, 88);
        putSample(out, predictor);
    }
    return out;
}

namespace {

// Owns the libsndfile handle. Closing clears the pointer, so the destructor can follow an explicit
// close without closing twice.
class SndFile : public DravikAudioFile {
public:
    explicit SndFile(SNDFILE *f) : m_file(f) {}
    ~SndFile() override { close(); }
    void write(const std::vector<float> &samples) override
    {
        if (!m_file)
            throw DravikAudioSinkError(DravikAudioSinkError::Case::closed);
        // The file has one channel, so the frame count equals the sample count. A short write is
        // raised as an error.
        const sf_count_t n = sf_writef_float(m_file, samples.data(), sf_count_t(samples.size()));
        if (n != sf_count_t(samples.size()))
            throw std::runtime_error(sf_strerror(m_file));
    }
    void close() override
    {
        if (m_file)
            sf_close(m_file);
        m_file = nullptr;
    }

private:
    SNDFILE *m_file;
};

class SndReader : public DravikAudioFileReader {
public:
    SndReader(SNDFILE *f, qint64 frames, int channels) : m_file(f), m_frames(frames), m_channels(channels) {}
    ~SndReader() override { sf_close(m_file); }
    qint64 length() const override { return m_frames; }
    bool readFrame(qint64 position) override
    {
        if (sf_seek(m_file, position, SEEK_SET) < 0)
            return false;
        // libsndfile writes one float per channel for a frame, so the buffer must be that wide.
        std::vector<float> frame(size_t(std::max(1, m_channels)));
        return sf_readf_float(m_file, frame.data(), 1) == 1;
    }

private:
    SNDFILE *m_file;
    qint64 m_frames;
    int m_channels;
};

} // namespace

DravikAudioSink::FileIO DravikAudioSink::FileIO::standard()
{
    FileIO io;
    io.create = [](const QString &path) -> std::unique_ptr<DravikAudioFile> {
        SF_INFO info{};
        info.samplerate = sampleRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
        // No handle exists after a failed open, so the error text is asked for with a null handle.
        if (!f)
            throw std::runtime_error(sf_strerror(nullptr));
        // Keeps the header current after every write: recovery can read a file never closed.
        sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        return std::make_unique<SndFile>(f);
    };
    io.openForReading = [](const QString &path) -> std::unique_ptr<DravikAudioFileReader> {
        SF_INFO info{};
        SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
        if (!f)
            throw std::runtime_error(sf_strerror(nullptr));
        return std::make_unique<SndReader>(f, info.frames, info.channels);
    };
    return io;
}

DravikAudioSink::DravikAudioSink(QString path, FileIO fileIO) : m_path(std::move(path)), m_fileIO(std::move(fileIO))
{
    m_file = m_fileIO.create(m_path);
}

// Payloads are validated before the file is touched; empty, odd-sized or oversized ones are
// refused.
std::vector<float> DravikAudioSink::append(const QByteArray &pcm)
{
    if (pcm.isEmpty() || pcm.size() % 2 != 0 || pcm.size() > DravikProtocol::maximumPayload)
        throw DravikAudioSinkError(DravikAudioSinkError::Case::invalidPCM);
    if (!m_file)
        throw DravikAudioSinkError(DravikAudioSinkError::Case::closed);
    const qsizetype n = pcm.size() / 2;
    std::vector<float> samples(static_cast<size_t>(n));
    const auto *p = reinterpret_cast<const quint8 *>(pcm.constData());
    for (qsizetype k = 0; k < n; ++k) {
        const auto v = static_cast<qint16>(quint16(p[2 * k]) | quint16(p[2 * k + 1]) << 8);
        // Maps to -1.0 up to just below 1.0: bytes 00 40 are 16384 and become 0.5.
        samples[size_t(k)] = float(v) / 32768.0f;
    }
    // Set before the write, so that a write which throws still makes recovery() inspect the file
    // rather than report it empty.
    m_writeAttempted = true;
    m_file->write(samples);
    m_writtenFrames += n;
    return samples;
}

void DravikAudioSink::close()
{
    if (m_file)
        m_file->close();
    m_file.reset();
}

// Judges the file by reopening it, not by the frame counter. Audio is reported only if the first
// and last frames can be read; a failure to open or read gives an unverified artifact.
CaptureFailure::Recovery DravikAudioSink::recovery() const
{
    if (!m_writeAttempted)
        return CaptureFailure::Recovery::empty();
    try {
        auto reader = m_fileIO.openForReading(m_path);
        if (!reader)
            return CaptureFailure::Recovery::unverifiedArtifact();
        const qint64 length = reader->length();
        if (length < 1 || !reader->readFrame(0) || !reader->readFrame(length - 1))
            return CaptureFailure::Recovery::unverifiedArtifact();
        return CaptureFailure::Recovery::audio(length);
    } catch (const std::exception &) {
        return CaptureFailure::Recovery::unverifiedArtifact();
    }
}

DravikPipeline::DravikPipeline(quint32 runID, quint8 terminalType, std::unique_ptr<DravikAudioSink> sink,
                               std::function<void(const std::vector<float> &)> onSamples)
    : m_run(runID, terminalType), m_sink(std::move(sink)), m_onSamples(std::move(onSamples))
{
}

// If the parser rejects anything in this chunk, none of its frames is processed. An invalid frame
// found later leaves earlier ones written. Neither error finishes the pipeline, so interrupt() can
// still close the file.
void DravikPipeline::accept(const QByteArray &bytes)
{
    using E = DravikPipelineError;
    if (m_isFinished)
        throw E(E::Case::alreadyFinished);
    const qint64 rejected = m_parser.rejectedFrames();
    const std::vector<DravikFrame> frames = m_parser.append(bytes);
    if (m_parser.rejectedFrames() != rejected)
        throw E(E::Case::corruptFrame);
    for (const DravikFrame &frame : frames) {
        const DravikRun::Event event = m_run.receive(frame);
        if (std::holds_alternative<DravikRun::Ignored>(event))
            continue;
        if (std::holds_alternative<DravikRun::Invalid>(event))
            throw E(E::Case::invalidFrame);
        if (const auto *a = std::get_if<DravikRun::Audio>(&event)) {
            const std::vector<float> samples = m_sink->append(a->payload);
            // The run has already advanced its own counters; these advance only once the sink has
            // written the samples.
            ++m_writtenNextSequence;
            m_writtenSampleOffset += quint32(samples.size());
            if (m_onSamples)
                m_onSamples(samples);
            continue;
        }
        // The terminal frame must close exactly what reached the file.
        if (frame.sequence != m_writtenNextSequence || frame.sampleOffset != m_writtenSampleOffset)
            throw E(E::Case::invalidFrame);
        if (!m_sink->isOpen())
            throw DravikAudioSinkError(DravikAudioSinkError::Case::closed);
        m_sink->close();
        // The loop goes on after the terminal frame, so a further frame of this run in the same
        // chunk still throws.
        m_isFinished = true;
    }
}

// Closes the file without a terminal frame, keeping what was written. It does nothing once the
// pipeline has finished.
void DravikPipeline::interrupt()
{
    if (m_isFinished)
        return;
    if (!m_sink->isOpen())
        throw DravikAudioSinkError(DravikAudioSinkError::Case::closed);
    m_sink->close();
    m_isFinished = true;
}

} // namespace brintovale
