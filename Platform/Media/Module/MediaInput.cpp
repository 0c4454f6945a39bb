#include "Platform/Media/Module/MediaInput.h"
#include "Platform/Media/MediaModuleApi.h"
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace brintovale {

namespace {

constexpr int kIOBufferBytes = 64 * 1024;

QString mediaErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

quint32 littleEndian32(const unsigned char *p) { return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24; }

bool isChunkTag(const unsigned char *p)
{
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

// Reads exactly n bytes at offset, or fewer at the end of the file.
qint64 readAt(int fd, void *buffer, qint64 n, qint64 offset)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<char *>(buffer) + done, size_t(n - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

bool zerosAt(int fd, qint64 offset, qint64 n)
{
    std::vector<char> block(size_t(std::max<qint64>(n, 0)));
    const qint64 got = readAt(fd, block.data(), n, offset);
    return got == n && std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

} // namespace

namespace {

// Where audio data that runs to the end of the file (a streamed header) really ends, when
// the rest is zeros: a hole of the file (never written) or an end that reads as zeros at
// every sampled place back to the data's middle. A few reads, whatever the size.
std::optional<qint64> zeroTailStart(int fd, qint64 dataStart, qint64 fileSize)
{
    const qint64 length = fileSize - dataStart;
    if (length <= MediaInput::kWaveTrailingLimit)
        return std::nullopt;
    // A recorder writes every byte: a hole longer than the slack is padding.
    for (qint64 at = dataStart; at < fileSize;) {
        const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
        const qint64 holeEnd = data < 0 ? fileSize : qint64(data);
        if (holeEnd - at > MediaInput::kWaveTrailingLimit)
            return at;
        if (data < 0)
            break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            break;
        at = qint64(hole);
    }
    constexpr qint64 kSample = 64 * 1024;
    qint64 start = fileSize;
    for (qint64 back = kSample; back <= length / 2; back *= 2) {
        if (!zerosAt(fd, fileSize - back, kSample))
            return std::nullopt;
        start = fileSize - back;
    }
    if (fileSize - start < MediaInput::kWaveTrailingLimit)
        return std::nullopt;
    return start;
}

} // namespace

std::optional<QString> MediaInput::paddedWaveReason(int fd, qint64 fileSize)
{
    unsigned char head[12];
    if (readAt(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    // Chunks follow one another; a region that is no chunk at all and is zeros for
    // longer than a little slack is padding the demuxer would walk eight bytes at a time.
    qint64 position = 12;
    std::optional<qint64> dataEnd;
    for (int chunk = 0; position + 8 <= fileSize; ++chunk) {
        if (chunk == kMostWaveChunks)
            return QStringLiteral("more than %1 chunks").arg(kMostWaveChunks);
        unsigned char header[8];
        if (readAt(fd, header, 8, position) != 8)
            return std::nullopt;
        if (!isChunkTag(header)) {
            const qint64 rest = fileSize - position;
            if (rest <= kWaveTrailingLimit || !zerosAt(fd, position, std::min<qint64>(rest, 64 * 1024)))
                return std::nullopt;
            return dataEnd ? QStringLiteral("its audio data ends at byte %1 of %2; the rest is zero padding")
                                 .arg(*dataEnd)
                                 .arg(fileSize)
                           : QStringLiteral("zero padding at byte %1 of %2 before any audio data").arg(position).arg(fileSize);
        }
        const quint32 size = littleEndian32(header + 4);
        if (std::memcmp(header, "data", 4) == 0) {
            // A streamed header (0 or all ones) means "to the end of the file".
            if (size == 0 || size == 0xffffffffu) {
                if (const auto tail = zeroTailStart(fd, position + 8, fileSize))
                    return QStringLiteral("its audio data ends before byte %1 of %2; the rest is zero padding")
                        .arg(*tail)
                        .arg(fileSize);
                return std::nullopt;
            }
            dataEnd = position + 8 + qint64(size);
        }
        position += 8 + qint64(size) + qint64(size & 1);
    }
    return std::nullopt;
}

std::optional<QString> MediaInput::paddedTagReason(int fd, qint64 fileSize)
{
    // ID3v2: "ID3", version, flags, then the size as four 7-bit bytes; a footer adds ten.
    qint64 position = 0;
    for (int tag = 0; tag < 16; ++tag) {
        unsigned char header[10];
        if (readAt(fd, header, 10, position) != 10 || std::memcmp(header, "ID3", 3) != 0)
            break;
        if ((header[6] | header[7] | header[8] | header[9]) & 0x80)
            return std::nullopt;
        const qint64 size = qint64(header[6]) << 21 | qint64(header[7]) << 14 | qint64(header[8]) << 7 | header[9];
        position += 10 + size + ((header[5] & 0x10) ? 10 : 0);
    }
    if (position == 0)
        return std::nullopt;
    const qint64 rest = fileSize - position;
    if (rest <= kWaveTrailingLimit || !zerosAt(fd, position, 64 * 1024))
        return std::nullopt;
    return QStringLiteral("zero padding at byte %1 of %2 after its tags, before any audio").arg(position).arg(fileSize);
}

MediaInput::MediaInput(const QString &path, std::chrono::milliseconds deadline) : m_path(path)
{
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_FATAL);
        return true;
    }();
    Q_UNUSED(quiet);
    m_deadline = std::chrono::steady_clock::now() + deadline;
    const auto fail = [&path](const QString &reason) { throw MediaError(path, reason); };
    // Non-blocking: opening a FIFO or a device must not wait for a writer; for a regular
    // file the flag changes nothing but lets a read of a file like /proc/kmsg come back.
    m_open.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (m_open.fd < 0)
        fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    if (::fstat(m_open.fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail(QStringLiteral("not a regular file"));
    m_size = qint64(st.st_size);
    if (const auto padded = paddedWaveReason(m_open.fd, m_size))
        fail(*padded);
    if (const auto padded = paddedTagReason(m_open.fd, m_size))
        fail(*padded);

    m_open.format = avformat_alloc_context();
    auto *buffer = static_cast<unsigned char *>(av_malloc(kIOBufferBytes));
    if (buffer)
        m_open.io = avio_alloc_context(buffer, kIOBufferBytes, 0, this, &MediaInput::readPacket, nullptr,
                                  &MediaInput::seekPacket);
    if (!m_open.io)
        av_free(buffer);
    if (!m_open.format || !m_open.io)
        fail(QStringLiteral("out of memory"));
    m_open.format->pb = m_open.io;
    m_open.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_open.format->interrupt_callback.callback = &MediaInput::interrupted;
    m_open.format->interrupt_callback.opaque = this;
    m_open.format->format_whitelist = av_strdup(kMediaDemuxers);
    m_open.format->protocol_whitelist = av_strdup("file");
    m_open.format->probesize = kProbeBytes;
    m_open.format->max_analyze_duration = kAnalyzeMicroseconds;
    m_open.format->format_probesize = 1024 * 1024;
    const QByteArray url = "file:" + QFile::encodeName(path);
    int rc = avformat_open_input(&m_open.format, url.constData(), nullptr, nullptr);
    if (rc < 0) {
        m_open.format = nullptr; // freed by the failed open
        fail(m_timedOut ? QStringLiteral("no answer from the file within %1 s").arg(deadline.count() / 1000.0)
                        : mediaErrorText(rc));
    }
    rc = avformat_find_stream_info(m_open.format, nullptr);
    if (m_timedOut)
        fail(QStringLiteral("no answer from the file within %1 s").arg(deadline.count() / 1000.0));
    if (rc < 0)
        fail(mediaErrorText(rc));
}

MediaInput::Open::~Open()
{
    avformat_close_input(&format);
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    if (fd >= 0)
        ::close(fd);
}

void MediaInput::setDeadline(std::optional<std::chrono::milliseconds> deadline)
{
    m_hasDeadline = deadline.has_value();
    if (deadline)
        m_deadline = std::chrono::steady_clock::now() + *deadline;
}

bool MediaInput::expired() const { return m_hasDeadline && std::chrono::steady_clock::now() >= m_deadline; }

int MediaInput::interrupted(void *opaque)
{
    auto *self = static_cast<MediaInput *>(opaque);
    if (!self->expired())
        return 0;
    self->m_timedOut = true;
    return 1;
}

int MediaInput::readPacket(void *opaque, uint8_t *buffer, int size)
{
    auto *self = static_cast<MediaInput *>(opaque);
    const auto stalledSince = std::chrono::steady_clock::now();
    for (;;) {
        if (interrupted(self))
            return AVERROR_EXIT;
        const ssize_t n = ::read(self->m_open.fd, buffer, size_t(std::max(size, 0)));
        if (n > 0)
            return int(n);
        if (n == 0)
            return AVERROR_EOF;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return AVERROR(errno);
        // Nothing to read yet: wait a little, within the deadline (or the stall limit
        // when reading has none).
        const auto now = std::chrono::steady_clock::now();
        if (!self->m_hasDeadline && now - stalledSince >= kProbeDeadline) {
            self->m_timedOut = true;
            return AVERROR_EXIT;
        }
        auto wait = std::chrono::milliseconds(200);
        if (self->m_hasDeadline)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(self->m_deadline - now)
                                      + std::chrono::milliseconds(1));
        pollfd p{self->m_open.fd, POLLIN, 0};
        ::poll(&p, 1, int(std::max<qint64>(wait.count(), 1)));
    }
}

int64_t MediaInput::seekPacket(void *opaque, int64_t offset, int whence)
{
    auto *self = static_cast<MediaInput *>(opaque);
    if (whence & AVSEEK_SIZE)
        return self->m_size;
    const off_t at = ::lseek(self->m_open.fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

} // namespace brintovale
