/*
 * Writes mono float samples to WAV files through libsndfile, with a filler chunk sized to bring
 * the data chunk to a fixed offset. The filler's length is measured once: a one-sample file is
 * written to memory with the same settings and searched for its data chunk. create() applies that
 * length to the real file, write() appends samples, and the destructor closes the file.
 */
#include "Platform/Audio/WavFileWriter.h"
#include <QFile>
#include <QString>
#include <cstring>
#include <mutex>
#include <sndfile.h>
#include <vector>

namespace brintovale {

namespace {

// An in-memory file for measuring where the writer puts the data chunk.
struct MemoryFile {
    std::vector<char> bytes;
    sf_count_t pos = 0;
};

sf_count_t memLength(void *user) { return static_cast<sf_count_t>(static_cast<MemoryFile *>(user)->bytes.size()); }
// The position may go past the end; nothing grows until memWrite() does. With 100 bytes stored, a
// seek to 120 and a write of 10 give 130 bytes, with zeros in the gap.
sf_count_t memSeek(sf_count_t offset, int whence, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : memLength(user);
    m->pos = base + offset;
    return m->pos;
}
sf_count_t memRead(void *ptr, sf_count_t count, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    // Limits the read to what is left and gives 0 at or past the end.
    const sf_count_t n = std::max<sf_count_t>(0, std::min<sf_count_t>(count, memLength(user) - m->pos));
    if (n > 0) std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}
sf_count_t memWrite(const void *ptr, sf_count_t count, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    // Grows only when needed, so a header rewritten at the start leaves the bytes behind it in
    // place.
    if (m->pos + count > memLength(user)) m->bytes.resize(static_cast<size_t>(m->pos + count));
    std::memcpy(m->bytes.data() + m->pos, ptr, static_cast<size_t>(count));
    m->pos += count;
    return count;
}
sf_count_t memTell(void *user) { return static_cast<MemoryFile *>(user)->pos; }

SF_INFO targetInfo()
{
    SF_INFO info{};
    info.samplerate = WavFileWriter::sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    return info;
}

// Must run before the first sample, since these settings shape the header in front of the data.
// The probe and the real file both use it, or the measured offset would not fit. `filler` belongs
// to the caller and so outlives this call.
bool configure(SNDFILE *f, std::vector<char> &filler, int fillerLength)
{
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (fillerLength > 0) {
        filler.assign(static_cast<size_t>(fillerLength), 0);
        SF_CHUNK_INFO chunk{};
        std::strcpy(chunk.id, "FLLR");
        chunk.id_size = 4;
        chunk.datalen = static_cast<unsigned>(fillerLength);
        chunk.data = filler.data();
        if (sf_set_chunk(f, &chunk) != SF_ERR_NO_ERROR) return false;
    }
    // Rewrites the header after each write, so a recording that is cut short still has matching
    // sizes.
    sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return true;
}

// Offset of the "data" chunk header in a file written with the given filler.
qint64 dataOffsetWithFiller(int fillerLength)
{
    MemoryFile mem;
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info = targetInfo();
    SNDFILE *f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
    if (!f) return -1;
    std::vector<char> filler;
    configure(f, filler, fillerLength);
    const float sample = 0;
    sf_write_float(f, &sample, 1);
    sf_close(f);
    // Chunks start after the 12-byte RIFF header. Each has a 4-byte id, a 4-byte size and a body
    // padded to even length: a 16-byte body moves on by 24, a 5-byte one by 14.
    for (size_t p = 12; p + 8 <= mem.bytes.size();) {
        quint32 size;
        std::memcpy(&size, mem.bytes.data() + p + 4, 4);
        if (std::memcmp(mem.bytes.data() + p, "data", 4) == 0) return static_cast<qint64>(p);
        p += 8 + size + (size & 1);
    }
    return -1;
}

// The filler length that puts the data chunk at 4088, measured once.
int fillerLength()
{
    static int length = [] {
        constexpr int probe = 2000;
        const qint64 at = dataOffsetWithFiller(probe);
        if (at < 0) return 0;
        // The probe already includes the filler's own chunk header, so only the difference is
        // added. If data were found at 2060, the length would be 2000 + (4088 - 2060) = 4028.
        const qint64 wanted = probe + (WavFileWriter::dataChunkOffset - at);
        // An odd length would gain a pad byte and miss the offset; 0 means that no filler is
        // written.
        return wanted > 0 && wanted % 2 == 0 ? static_cast<int>(wanted) : 0;
    }();
    return length;
}

} // namespace

std::unique_ptr<WavFileWriter> WavFileWriter::create(const QString &path, QString *error)
{
    SF_INFO info = targetInfo();
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f) {
        // Without a file handle, libsndfile returns the error of the last failed open.
        if (error) *error = QString::fromUtf8(sf_strerror(nullptr));
        return nullptr;
    }
    std::vector<char> filler;
    configure(f, filler, fillerLength());
    // Write the header now, so even a capture that never gets a frame leaves a valid file.
    sf_command(f, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    return std::unique_ptr<WavFileWriter>(new WavFileWriter(f));
}

AudioFileSinkFactory WavFileWriter::factory()
{
    return [](const QString &path, QString *error) -> std::unique_ptr<AudioFileSink> { return create(path, error); };
}

WavFileWriter::~WavFileWriter()
{
    // Closing also completes the header and frees the handle.
    sf_close(m_file);
}

bool WavFileWriter::write(const float *samples, qint64 frames, QString *error)
{
    if (frames <= 0) return true;
    // Counts single samples, not frames; the two are equal because the file is mono.
    const sf_count_t written = sf_write_float(m_file, samples, frames);
    if (written != frames || sf_error(m_file) != SF_ERR_NO_ERROR) {
        if (error) *error = QString::fromUtf8(sf_strerror(m_file));
        return false;
    }
    return true;
}

} // namespace brintovale
