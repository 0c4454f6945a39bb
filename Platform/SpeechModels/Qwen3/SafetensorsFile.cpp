/*
 * Maps a safetensors file read-only and builds a table of tensor views that point straight into
 * the mapping, so no weights are copied. open() goes from cheap checks to costly ones: file size,
 * header length, estimated parse cost, JSON, then the type, shape and offsets of each tensor. Once
 * the lambda for failures exists, errors leave through it, which unmaps the file and empties the
 * tables. Views borrow from the mapping and end with close(), which the destructor and the next
 * open() both call. The page hints work on ranges of that mapping, while reading shard names from
 * an index needs no open file.
 */
#include "Platform/SpeechModels/Qwen3/SafetensorsFile.h"
#include "Platform/Core/CheckedArithmetic.h"
#include "Platform/Core/JsonInteger.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale::qwen3 {

// An empty shape is a scalar and gives 1; a zero dimension gives 0. The product needs no check for
// views made by open(), which held the same running product to 2^40.
int64_t TensorView::elements() const
{
    int64_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

// Bytes per element, which open() multiplies by the element count to check a tensor's offsets. The
// switch covers the whole enum, so the last return is reached only by a value outside it.
size_t tensorTypeSize(TensorType t)
{
    switch (t) {
    case TensorType::F64: case TensorType::I64: case TensorType::U64: return 8;
    case TensorType::F32: case TensorType::U32: case TensorType::I32: return 4;
    case TensorType::F16: case TensorType::BF16: case TensorType::U16: case TensorType::I16: return 2;
    case TensorType::U8: case TensorType::I8: case TensorType::BOOL: case TensorType::F8E4M3:
    case TensorType::F8E5M2: return 1;
    }
    return 1;
}

const char *tensorTypeName(TensorType t)
{
    switch (t) {
    case TensorType::F32: return "F32";
    case TensorType::F16: return "F16";
    case TensorType::BF16: return "BF16";
    case TensorType::U32: return "U32";
    case TensorType::I32: return "I32";
    case TensorType::U8: return "U8";
    case TensorType::I8: return "I8";
    case TensorType::F64: return "F64";
    case TensorType::I64: return "I64";
    case TensorType::U16: return "U16";
    case TensorType::I16: return "I16";
    case TensorType::BOOL: return "BOOL";
    case TensorType::U64: return "U64";
    case TensorType::F8E4M3: return "F8_E4M3";
    case TensorType::F8E5M2: return "F8_E5M2";
    }
    return "?";
}

// Exact, case-sensitive match on the spellings tensorTypeName() gives back. On failure *out keeps
// its old value, so the result must be tested first.
static bool parseType(const QString &s, TensorType *out)
{
    static const std::pair<const char *, TensorType> table[] = {
        {"F32", TensorType::F32}, {"F16", TensorType::F16}, {"BF16", TensorType::BF16},
        {"U32", TensorType::U32}, {"I32", TensorType::I32}, {"U8", TensorType::U8},
        {"I8", TensorType::I8}, {"F64", TensorType::F64}, {"I64", TensorType::I64},
        {"U16", TensorType::U16}, {"I16", TensorType::I16}, {"BOOL", TensorType::BOOL},
        {"U64", TensorType::U64}, {"F8_E4M3", TensorType::F8E4M3}, {"F8_E5M2", TensorType::F8E5M2}};
    for (auto &[name, t] : table)
        if (s == QLatin1String(name)) {
            *out = t;
            return true;
        }
    return false;
}

namespace {

// What the header's JSON takes once parsed into a document, estimated from one pass
// over its text: every container costs an allocation of its own and every value an
// entry. A header of empty arrays is a few bytes a container in the file and tens of
// bytes each once parsed, so the estimate is what the file's budget is held to.
uint64_t parsedHeaderBytes(const uint8_t *text, uint64_t length)
{
    // For the text [[],[]] that is 7 bytes, 3 containers and 2 values: 7 + 3 * 64 + 5 * 16 = 279
    // bytes.
    constexpr uint64_t kContainerBytes = 64, kValueBytes = 16;
    // Values start at one because separators are counted, and n values have n - 1 commas between
    // them.
    uint64_t containers = 0, values = 1;
    bool inString = false, escaped = false;
    for (const uint8_t *p = text, *end = text + length; p < end; ++p) {
        const uint8_t c = *p;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[': case '{': ++containers; break;
        case ',': case ':': ++values; break;
        default: break;
        }
    }
    return length + containers * kContainerBytes + (values + containers) * kValueBytes;
}

} // namespace

SafetensorsFile::~SafetensorsFile() { close(); }

// Resetting the pointer makes a second call harmless, as when the destructor runs after a failed
// open(). The path and failure reason stay, so they can still be read afterwards.
void SafetensorsFile::close()
{
    if (m_map)
        munmap(m_map, m_size);
    m_map = nullptr;
    m_size = 0;
    m_tensors.clear();
    m_metadata.clear();
}

void SafetensorsFile::releasePages(const uint8_t *p, size_t bytes) const
{
    const auto *base = static_cast<const uint8_t *>(m_map);
    // A range outside the mapping is ignored, since the advice would otherwise hit unrelated
    // memory of the process.
    if (!m_map || p < base || p + bytes > base + m_size)
        return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // Rounds inward, because a page shared with a neighbouring tensor must stay. With 4096-byte
    // pages, 10000 bytes starting 100 into a page give first = 4096 and last = 8192, so one page
    // goes. A range that holds no whole page gives last <= first and nothing happens.
    const uintptr_t first = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t last = (uintptr_t(p) + bytes) & ~(page - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

void SafetensorsFile::populatePages(const uint8_t *p, size_t bytes) const
{
    const auto *base = static_cast<const uint8_t *>(m_map);
    if (!m_map || p < base || p + bytes > base + m_size || bytes == 0)
        return;
#ifndef MADV_POPULATE_READ
// Older system headers lack this name. A kernel that does not know the value rejects the call, and
// as the result is ignored the pages then fault in on reading.
#define MADV_POPULATE_READ 22
#endif
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // Rounds the start down, as madvise wants a page-aligned address; the kernel rounds the length
    // up itself. Touching a neighbour's page costs little here, unlike in releasePages(). The same
    // 10000 bytes at 100 become 10100 bytes from 0, or three pages.
    const uintptr_t first = uintptr_t(p) & ~(page - 1);
    madvise(reinterpret_cast<void *>(first), uintptr_t(p) + bytes - first, MADV_POPULATE_READ);
}

// Null when the name is absent. The pointer refers into the table and must not be kept past
// close() or another open().
const TensorView *SafetensorsFile::find(const std::string &name) const
{
    auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : &it->second;
}

bool SafetensorsFile::open(const QString &path, QString *error)
{
    // Lets one object be reused for another file, but ends all views taken from the previous one.
    close();
    m_path = path;
    m_failure.clear();
    auto fail = [&](const QString &why) {
        // Both texts go in through one arg call, so a %2 inside the path is not taken for a place
        // marker.
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        close();
        m_failure = why;
        return false;
    };
    int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("cannot open (%1)").arg(QString::fromLocal8Bit(strerror(errno))));
    struct stat st {};
    // The descriptor is not known to fail(), so the exits before the mapping close it themselves.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file"));
    }
    size_t size = size_t(st.st_size);
    if (size < 8) {
        ::close(fd);
        return fail(QStringLiteral("file too short for a safetensors header"));
    }
    // A mapping outlives its descriptor, so the descriptor can be closed at once whether or not
    // mmap worked.
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return fail(QStringLiteral("cannot map the file"));
    // Stored before the header is looked at, so that a failure from here on unmaps it through
    // close().
    m_map = map;
    m_size = size;
    const auto *bytes = static_cast<const uint8_t *>(map);
    uint64_t headerLen = 0;
    std::memcpy(&headerLen, bytes, 8); // little-endian on every target we build for
    // Compared with size - 8, which cannot wrap after the size check above; adding 8 to an
    // untested length could.
    if (headerLen == 0 || headerLen > size - 8 || headerLen > (uint64_t(100) << 20))
        return fail(QStringLiteral("header length %1 does not fit the file").arg(headerLen));
    // The parsed header may take at most four times the file plus a little: a file of
    // a real model's weights is far larger than its header's structure.
    constexpr uint64_t kParsedBytesBeyondFile = uint64_t(4) << 20;
    // Must run before the parse, which is what allocates. A 1 MiB file may have a header estimated
    // at up to 8 MiB.
    if (parsedHeaderBytes(bytes + 8, headerLen) > uint64_t(size) * 4 + kParsedBytesBeyondFile)
        return fail(QStringLiteral("header describes far more structure than the file holds weights for"));
    QJsonParseError perr;
    // The byte array only wraps the mapped text, so the header is not copied before parsing.
    auto doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(bytes + 8), qsizetype(headerLen)), &perr);
    if (perr.error != QJsonParseError::NoError)
        return fail(QStringLiteral("header is not JSON (%1)").arg(perr.errorString()));
    if (!doc.isObject())
        return fail(QStringLiteral("header is not a JSON object"));
    // Offsets in the header count from the first byte after it, not from the start of the file.
    const uint8_t *dataStart = bytes + 8 + headerLen;
    const uint64_t dataSize = size - 8 - headerLen;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        // A reserved key holding free text pairs rather than a tensor. Values that are not strings
        // are kept as empty text.
        if (it.key() == QLatin1String("__metadata__")) {
            const QJsonObject meta = it.value().toObject();
            for (auto m = meta.begin(); m != meta.end(); ++m)
                m_metadata[m.key().toStdString()] = m.value().toString().toStdString();
            continue;
        }
        if (!it.value().isObject())
            return fail(QStringLiteral("tensor %1 is not described by an object").arg(it.key()));
        const QJsonObject t = it.value().toObject();
        TensorView view;
        if (!parseType(t.value(QLatin1String("dtype")).toString(), &view.type))
            return fail(QStringLiteral("tensor %1 has an unknown dtype").arg(it.key()));
        const QJsonArray shape = t.value(QLatin1String("shape")).toArray();
        const QJsonArray offs = t.value(QLatin1String("data_offsets")).toArray();
        // The type of shape is tested on its own because a missing one converts to an empty array,
        // which would pass as a scalar.
        if (!t.value(QLatin1String("shape")).isArray() || offs.size() != 2)
            return fail(QStringLiteral("tensor %1 lacks a shape or offsets").arg(it.key()));
        // Every product is checked: a shape whose count wraps to zero or to a
        // small number would otherwise pass as a tiny tensor.
        uint64_t elements = 1;
        for (const auto &d : shape) {
            const auto v = jsonInteger(d, 0, int64_t(1) << 53);
            if (!v)
                return fail(QStringLiteral("tensor %1 has a bad dimension").arg(it.key()));
            view.shape.push_back(*v);
            const auto grown = checked::mul(elements, uint64_t(*v));
            if (!grown || *grown > (uint64_t(1) << 40))
                return fail(QStringLiteral("tensor %1 is implausibly large").arg(it.key()));
            elements = *grown;
        }
        const auto b = jsonInteger(offs[0]), e = jsonInteger(offs[1]);
        if (!b || !e)
            return fail(QStringLiteral("tensor %1 has bad offsets").arg(it.key()));
        // The sign and order tests come first, so the casts to unsigned and the subtraction below
        // cannot wrap.
        if (*b < 0 || *e < *b || uint64_t(*e) > uint64_t(dataSize))
            return fail(QStringLiteral("tensor %1 lies outside the file (truncated?)").arg(it.key()));
        const uint64_t begin = uint64_t(*b), end = uint64_t(*e);
        // The range must fit exactly. F16 with shape [3, 4] needs 12 * 2 = 24 bytes, so offsets 0
        // and 24 pass while 0 and 32 fail. A tensor with a zero dimension needs an empty range.
        const auto bytesNeeded = checked::mul(elements, uint64_t(tensorTypeSize(view.type)));
        if (!bytesNeeded || end - begin != *bytesNeeded)
            return fail(QStringLiteral("tensor %1 size does not match its shape").arg(it.key()));
        view.data = dataStart + begin;
        view.bytes = size_t(end - begin);
        m_tensors.emplace(it.key().toStdString(), std::move(view));
    }
    return true;
}

// The list is cleared only once weight_map has been found, and a bad name stops the loop midway,
// so use names only when this returns true.
bool SafetensorsFile::shardNames(const QString &indexPath, QStringList *names, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    QFile f(indexPath);
    if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read (%1)").arg(f.errorString()));
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    if (perr.error != QJsonParseError::NoError)
        return fail(QStringLiteral("not JSON (%1)").arg(perr.errorString()));
    if (!doc.isObject())
        return fail(QStringLiteral("not a JSON object"));
    const QJsonValue mapValue = doc.object().value(QLatin1String("weight_map"));
    const QJsonObject map = mapValue.toObject();
    if (!mapValue.isObject() || map.isEmpty())
        return fail(QStringLiteral("no weight_map"));
    names->clear();
    // QJsonObject iterates in key order, so shards come out in the order of the tensor names, not
    // of the text.
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString name = it.value().toString();
        // Shard names come from the file; keep them inside the model folder.
        if (!it.value().isString() || name.isEmpty() || name.contains(QLatin1Char('/'))
            || name.contains(QLatin1Char('\\')) || name.startsWith(QLatin1Char('.')))
            return fail(QStringLiteral("bad shard name \"%1\" for %2").arg(name, it.key()));
        // Many tensors share a shard: files a, b, a give the list a, b.
        if (!names->contains(name))
            names->append(name);
    }
    return true;
}

} // namespace brintovale::qwen3
