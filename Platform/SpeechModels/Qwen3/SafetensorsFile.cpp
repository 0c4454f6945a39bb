#include "Platform/SpeechModels/Qwen3/SafetensorsFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale::qwen3 {

int64_t TensorView::elements() const
{
    int64_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

size_t tensorTypeSize(TensorType t)
{
    switch (t) {
    case TensorType::F64: case TensorType::I64: return 8;
    case TensorType::F32: case TensorType::U32: case TensorType::I32: return 4;
    case TensorType::F16: case TensorType::BF16: case TensorType::U16: case TensorType::I16: return 2;
    case TensorType::U8: case TensorType::I8: case TensorType::BOOL: return 1;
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
    }
    return "?";
}

static bool parseType(const QString &s, TensorType *out)
{
    static const std::pair<const char *, TensorType> table[] = {
        {"F32", TensorType::F32}, {"F16", TensorType::F16}, {"BF16", TensorType::BF16},
        {"U32", TensorType::U32}, {"I32", TensorType::I32}, {"U8", TensorType::U8},
        {"I8", TensorType::I8}, {"F64", TensorType::F64}, {"I64", TensorType::I64},
        {"U16", TensorType::U16}, {"I16", TensorType::I16}, {"BOOL", TensorType::BOOL}};
    for (auto &[name, t] : table)
        if (s == QLatin1String(name)) {
            *out = t;
            return true;
        }
    return false;
}

SafetensorsFile::~SafetensorsFile() { close(); }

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
    if (!m_map || p < base || p + bytes > base + m_size)
        return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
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
#define MADV_POPULATE_READ 22
#endif
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = uintptr_t(p) & ~(page - 1);
    madvise(reinterpret_cast<void *>(first), uintptr_t(p) + bytes - first, MADV_POPULATE_READ);
}

const TensorView *SafetensorsFile::find(const std::string &name) const
{
    auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : &it->second;
}

bool SafetensorsFile::open(const QString &path, QString *error)
{
    close();
    m_path = path;
    auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        close();
        return false;
    };
    int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("cannot open (%1)").arg(QString::fromLocal8Bit(strerror(errno))));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file"));
    }
    size_t size = size_t(st.st_size);
    if (size < 8) {
        ::close(fd);
        return fail(QStringLiteral("file too short for a safetensors header"));
    }
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return fail(QStringLiteral("cannot map the file"));
    m_map = map;
    m_size = size;
    const auto *bytes = static_cast<const uint8_t *>(map);
    uint64_t headerLen = 0;
    std::memcpy(&headerLen, bytes, 8); // little-endian on every target we build for
    if (headerLen == 0 || headerLen > size - 8 || headerLen > (uint64_t(100) << 20))
        return fail(QStringLiteral("header length %1 does not fit the file").arg(headerLen));
    QJsonParseError perr;
    auto doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(bytes + 8), qsizetype(headerLen)), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        return fail(QStringLiteral("header is not a JSON object (%1)").arg(perr.errorString()));
    const uint8_t *dataStart = bytes + 8 + headerLen;
    const uint64_t dataSize = size - 8 - headerLen;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() == QLatin1String("__metadata__")) {
            const QJsonObject meta = it.value().toObject();
            for (auto m = meta.begin(); m != meta.end(); ++m)
                m_metadata[m.key().toStdString()] = m.value().toString().toStdString();
            continue;
        }
        const QJsonObject t = it.value().toObject();
        TensorView view;
        if (!parseType(t.value(QLatin1String("dtype")).toString(), &view.type))
            return fail(QStringLiteral("tensor %1 has an unknown dtype").arg(it.key()));
        const QJsonArray shape = t.value(QLatin1String("shape")).toArray();
        const QJsonArray offs = t.value(QLatin1String("data_offsets")).toArray();
        if (!t.value(QLatin1String("shape")).isArray() || offs.size() != 2)
            return fail(QStringLiteral("tensor %1 lacks a shape or offsets").arg(it.key()));
        uint64_t elements = 1;
        for (const auto &d : shape) {
            const double v = d.toDouble(-1);
            if (v < 0 || v > 1e12 || v != double(int64_t(v)))
                return fail(QStringLiteral("tensor %1 has a bad dimension").arg(it.key()));
            view.shape.push_back(int64_t(v));
            elements *= uint64_t(v);
            if (elements > (uint64_t(1) << 40))
                return fail(QStringLiteral("tensor %1 is implausibly large").arg(it.key()));
        }
        const double b = offs[0].toDouble(-1), e = offs[1].toDouble(-1);
        if (b < 0 || e < b || e > double(dataSize))
            return fail(QStringLiteral("tensor %1 lies outside the file (truncated?)").arg(it.key()));
        const uint64_t begin = uint64_t(b), end = uint64_t(e);
        if (end - begin != elements * tensorTypeSize(view.type))
            return fail(QStringLiteral("tensor %1 size does not match its shape").arg(it.key()));
        view.data = dataStart + begin;
        view.bytes = size_t(end - begin);
        m_tensors.emplace(it.key().toStdString(), std::move(view));
    }
    return true;
}

} // namespace brintovale::qwen3
