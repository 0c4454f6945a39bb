// The checkpoint reader (zip directory and restricted pickle), and on every file it
// accepts both network loaders. The mutator takes the zip apart, rewrites the
// pickle's integers (the tensors' offsets, sizes, strides and storage counts) with
// edge values, nests values deep, grows or cuts storages, and writes the zip back,
// sometimes with a zip64 end record or header fields set to edge values.
#include "fuzz/FuzzMutations.h"
#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"
#include "Platform/SpeechModels/Pyannote/SpeakerEmbeddingNetwork.h"
#include "Platform/SpeechModels/Pyannote/TorchCheckpoint.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <string>
#include <vector>

using namespace brintovale;

namespace {

// Reads n bytes as a little-endian number, so the bytes 50 4b give 0x4b50. Nothing here checks
// bounds: the caller must know that p + n lies inside the buffer, and n may be at most 4, the
// width of the result.
uint32_t rd(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// Appends the low n bytes of v, lowest first, and drops the rest: 0x100000001 written with n = 4
// becomes 1. That is how a 64-bit edge value fits a narrow field.
void put(std::string &out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries by the central directory (stored, 32-bit fields only).
bool unzip(const uint8_t *d, size_t size, Entries &out)
{
    // The end record's fixed part takes 22 bytes; with less input the subtraction below would
    // wrap.
    if (size < 22)
        return false;
    // The search goes backwards because a comment of unknown length may follow the end record.
    // Starting 22 bytes before the end keeps the reads of its fixed fields inside the data.
    size_t eocd = size - 22;
    while (eocd > 0 && rd(d + eocd, 4) != 0x06054b50)
        --eocd;
    // The loop stops at offset 0 without testing it, so the signature is checked once more.
    if (rd(d + eocd, 4) != 0x06054b50)
        return false;
    const uint32_t entries = rd(d + eocd + 10, 2), dirOffset = rd(d + eocd + 16, 4);
    size_t p = dirOffset;
    for (uint32_t i = 0; i < entries; ++i) {
        if (p + 46 > size || rd(d + p, 4) != 0x02014b50)
            return false;
        const uint32_t usize = rd(d + p + 24, 4), nameLen = rd(d + p + 28, 2), extra = rd(d + p + 30, 2),
                       comment = rd(d + p + 32, 2), local = rd(d + p + 42, 4);
        if (p + 46 + nameLen > size || uint64_t(local) + 30 > size)
            return false;
        const std::string name(reinterpret_cast<const char *>(d + p + 46), nameLen);
        // The name and extra lengths are taken from the local header, as they may differ from the
        // directory's. With local = 100, a 16-byte name and no extra field, the data starts at
        // 146.
        const uint64_t start = uint64_t(local) + 30 + rd(d + local + 26, 2) + rd(d + local + 28, 2);
        if (start + usize > size)
            return false;
        // The bytes are copied as they are stored. If a later entry fails its checks, the ones
        // added so far stay in out, so a caller must ignore out after false.
        out.emplace_back(name, std::string(reinterpret_cast<const char *>(d + start), usize));
        p += 46 + nameLen + extra + comment;
    }
    // An archive without entries counts as a failure, so the mutator can index and take a
    // remainder by entries.size().
    return !out.empty();
}

// Local records go straight into out while directory records gather in dir, which is appended
// after the last entry. Without damage no edge value is written; with it, each choice below is
// drawn separately, so one archive can mix true and false fields.
std::string zip(const Entries &entries, std::mt19937_64 &rng, bool damage)
{
    std::string out, dir;
    for (const auto &[name, data] : entries) {
        const uint64_t local = out.size();
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, 0, 8);
        put(out, data.size(), 4);
        put(out, data.size(), 4);
        put(out, name.size(), 2);
        put(out, 0, 2);
        out += name;
        out += data;
        put(dir, 0x02014b50, 4);
        put(dir, 20, 2);
        put(dir, 20, 2);
        put(dir, 0, 6);
        put(dir, 0, 8);
        // Only the directory's copies are altered. The local header above already holds the true
        // size, so the two can disagree.
        uint64_t sizes = data.size(), offset = local;
        if (damage && rng() % 4 == 0)
            sizes = fuzz::edgeValue(rng);
        if (damage && rng() % 4 == 0)
            offset = fuzz::edgeValue(rng);
        put(dir, sizes, 4);
        put(dir, sizes, 4);
        put(dir, name.size(), 2);
        // A zip64 extra field now and then, the saturated fields' true values after it.
        const bool extra = damage && rng() % 3 == 0;
        put(dir, extra ? 28 : 0, 2);
        put(dir, 0, 8);
        put(dir, extra ? 0xFFFFFFFFu : offset, 4);
        dir += name;
        if (extra) {
            put(dir, 0x0001, 2);
            put(dir, 24, 2);
            put(dir, sizes, 8);
            put(dir, sizes, 8);
            put(dir, rng() % 2 ? offset : fuzz::edgeValue(rng), 8);
        }
    }
    const uint64_t dirOffset = out.size();
    out += dir;
    if (damage && rng() % 2) {
        const uint64_t rec = out.size();
        put(out, 0x06064b50, 4);
        // The record's length leaves out its own first 12 bytes: 56 - 12 = 44.
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 8);
        put(out, rng() % 2 ? entries.size() : fuzz::edgeValue(rng), 8);
        put(out, rng() % 2 ? entries.size() : fuzz::edgeValue(rng), 8);
        put(out, rng() % 2 ? dir.size() : fuzz::edgeValue(rng), 8);
        put(out, rng() % 2 ? dirOffset : fuzz::edgeValue(rng), 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, rng() % 2 ? rec : fuzz::edgeValue(rng), 8);
        put(out, 1, 4);
        put(out, 0x06054b50, 4);
        put(out, 0, 4);
        // Saturated counts and offsets send a reader to the zip64 record. unzip does not follow
        // it, so when such an archive comes back as input the mutator falls through to plain byte
        // mutation.
        put(out, 0xFFFF, 2);
        put(out, 0xFFFF, 2);
        put(out, 0xFFFFFFFFu, 4);
        put(out, 0xFFFFFFFFu, 4);
        put(out, 0, 2);
        return out;
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, dir.size(), 4);
    put(out, dirOffset, 4);
    put(out, 0, 2);
    return out;
}

// Where the pickle's operations start and which of them push integers.
struct Op {
    // The length covers the opcode byte and its argument, so replacing or erasing that range
    // leaves whole operations on both sides.
    size_t at, length;
    bool integer;
};

// Walks the pickle without running it. The walk ends at a truncated argument or at the stop
// operation, and the operations found until then are still returned, so a damaged pickle can be
// mutated in its readable part.
std::vector<Op> operations(const std::string &p)
{
    std::vector<Op> ops;
    size_t i = 0;
    // Gives n back if the opcode at i and n argument bytes fit in the pickle, and npos otherwise.
    auto arg = [&](size_t n) { return i + 1 + n <= p.size() ? n : std::string::npos; };
    while (i < p.size()) {
        const uint8_t c = uint8_t(p[i]);
        size_t n = 0;
        bool integer = false;
        switch (c) {
        case 0x80: case 'K': case 'U': case 'C': case 'q': case 'h': n = arg(1); integer = c == 'K'; break;
        case 'M': n = arg(2); integer = true; break;
        case 'J': case 'r': case 'j': n = arg(4); integer = c == 'J'; break;
        case 0x95: case 'G': n = arg(8); break;
        // A count byte comes first and that many bytes follow: 8a 02 10 27 has n = 1 + 2 = 3 and a
        // whole length of 4.
        case 0x8a: n = i + 1 < p.size() ? arg(1 + uint8_t(p[i + 1])) : std::string::npos; integer = true; break;
        case 0x8c: n = i + 1 < p.size() ? arg(1 + uint8_t(p[i + 1])) : std::string::npos; break;
        case 'X': case 'T': case 'B':
            n = i + 5 <= p.size() ? arg(4 + rd(reinterpret_cast<const uint8_t *>(p.data() + i + 1), 4)) : std::string::npos;
            break;
        case 'c': {
            // The argument is two lines, each ended by a newline. For "ctorch\nSize\n" the second
            // newline is at 11, so n = 11 and the operation is 12 bytes long.
            const size_t a = p.find('\n', i + 1), b = a == std::string::npos ? a : p.find('\n', a + 1);
            n = b == std::string::npos ? b : b - i;
            break;
        }
        default:
            // The letter b is written as \x62 because a plain b after \x81 would be read as a
            // further digit of that escape.
            if (!std::strchr("(})]\x8fN\x88\x89\x94t\x85\x86\x87ldaesu\x90\x91\x93R\x81\x62Q0\x32\x31.", char(c)))
                return ops;
        }
        if (n == std::string::npos)
            return ops;
        ops.push_back({i, 1 + n, integer});
        i += 1 + n;
        if (c == '.')
            break;
    }
    return ops;
}

// The eight bytes are read as a signed number, so a v with its top bit set arrives in the reader
// as negative.
std::string longInteger(uint64_t v)
{
    std::string s("\x8a\x08", 2);
    put(s, v, 8);
    return s;
}

// Changes p in place and returns false only when there was nothing to change. The room limits the
// two cases that insert long runs; the others may outgrow it, which the caller catches by the size
// of the finished archive.
bool mutatePickle(std::string &p, std::mt19937_64 &rng, size_t room)
{
    const std::vector<Op> ops = operations(p);
    if (ops.empty())
        return false;
    switch (rng() % 5) {
    case 0: case 1: { // an integer (offset, size, stride, element count) to an edge value
        std::vector<const Op *> ints;
        for (const Op &o : ops)
            if (o.integer)
                ints.push_back(&o);
        if (ints.empty())
            return false;
        const Op &o = *ints[rng() % ints.size()];
        uint64_t v = fuzz::edgeValue(rng);
        // A quarter of the time a small value from 0 down to -3 is used instead.
        if (rng() % 4 == 0)
            v = uint64_t(-int64_t(rng() % 4));
        p.replace(o.at, o.length, longInteger(v));
        return true;
    }
    case 2: { // a value nested deep, then dropped
        // Up to 2^21 levels, cut to half the room. The closing 0 pops the nested value, so the
        // stack is as before and the rest of the pickle still means the same.
        const size_t depth = std::min<size_t>(size_t(1) << (rng() % 22), room / 2);
        const Op &o = ops[rng() % ops.size()];
        std::string nest = "N" + std::string(depth, '\x85') + "0";
        if (rng() % 2) // tuples of marks, as deep
            nest = std::string(depth / 2, '(') + "N" + std::string(depth / 2, 't') + "0";
        p.insert(o.at, nest);
        return true;
    }
    case 3: { // a list appended into itself, many times
        // Each "2a" duplicates the list on top of the stack and appends the copy to it, so one
        // list comes to hold itself up to 2^17 times.
        const size_t times = std::min<size_t>(size_t(1) << (rng() % 18), room / 3);
        std::string loop = "]";
        for (size_t i = 0; i < times; ++i)
            loop += "2a";
        loop += "0";
        const Op &o = ops[rng() % ops.size()];
        p.insert(o.at, loop);
        return true;
    }
    default: { // an operation dropped or repeated
        const Op &o = ops[rng() % ops.size()];
        if (rng() % 2)
            p.erase(o.at, o.length);
        else
            p.insert(o.at, p.substr(o.at, o.length));
        return true;
    }
    }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    std::mt19937_64 rng(seed);
    Entries entries;
    if (rng() % 8 != 0 && unzip(data, size, entries)) {
        // Without a matching name the first entry is taken; with several the last one wins. The
        // name must be longer than "data.pkl" itself, as in "archive/data.pkl".
        size_t pickle = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first.size() > 8 && entries[i].first.compare(entries[i].first.size() - 8, 8, "data.pkl") == 0)
                pickle = i;
        const size_t room = maxSize > size ? maxSize - size : 0;
        bool changed = false;
        switch (rng() % 4) {
        case 0: case 1: changed = mutatePickle(entries[pickle].second, rng, room); break;
        case 2: { // a storage cut or grown
            auto &e = entries[rng() % entries.size()];
            // A 100-byte entry gets a new size from 0 to 263, with zeros for the added bytes. The
            // 64 keeps the divisor above zero for an empty entry.
            e.second.resize(std::min<size_t>(rng() % (e.second.size() * 2 + 64), e.second.size() + room), '\0');
            changed = true;
            break;
        }
        default: { // bytes of the pickle itself
            std::string &p = entries[pickle].second;
            const size_t n = p.size();
            // The string is widened first so the mutator has 64 bytes to grow into, then cut to
            // the length it returns.
            p.resize(n + 64);
            p.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(p.data()), n, n + 64));
            changed = true;
        }
        }
        if (changed) {
            const std::string out = zip(entries, rng, rng() % 3 == 0);
            // An archive that came out too long is dropped. The work was done on copies, so data
            // still holds the input for the plain mutation below.
            if (out.size() <= maxSize) {
                std::memcpy(data, out.data(), out.size());
                return out.size();
            }
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The array only points at the fuzzer's buffer, which stays valid for this call.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    pyannote::TensorMap tensors;
    QString why;
    if (!pyannote::readTorchCheckpointBytes(bytes, &tensors, &why))
        return 0;
    // Both loaders get the same tensors whatever the first one makes of them. Their results are
    // ignored, since a finding is a crash or a sanitizer report.
    pyannote::SegmentationNetwork::fromTensors(tensors, &why);
    pyannote::SpeakerEmbeddingNetwork::fromTensors(tensors, &why);
    return 0;
}
