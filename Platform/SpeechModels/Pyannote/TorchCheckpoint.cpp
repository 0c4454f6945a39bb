/*
 * Turns a PyTorch checkpoint, from a file or from bytes in memory, into named fp32 tensors without
 * running Python. Both entry points go through guardedRead() to readAll(), which finds the zip
 * entries, runs data.pkl through a small stack machine and then copies out the tensors it
 * describes. The pickle yields descriptions (StorageRef, TensorRef); the numbers are read
 * afterwards from the zip entries these name, once shape, stride and storage agree. Unpickled
 * values are pointers into the Unpickler's arena, so it must outlive their use. The unpickler and
 * the tensor copies charge one shared budget, and a refusal travels as a Failure up to
 * guardedRead().
 */
#include "Platform/SpeechModels/Pyannote/TorchCheckpoint.h"

#include "Platform/Core/CheckedArithmetic.h"

#include <QFile>

#include <cstring>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <variant>

namespace brintovale::pyannote {

namespace {

// A type of its own lets guardedRead() tell this reader's messages, which are fit to show, from
// exceptions of the standard library.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it can end a function that must return a value, as in integer() and reduce(),
// and code after a failed check may rely on the check.
[[noreturn]] void fail(const std::string &why) { throw Failure(why); }

// Limits, from the largest checkpoints read (segmentation ~6 MB and embedding
// ~27 MB: 56 and 220 zip entries, pickles of 6 and 25 KB making under 7,000 values,
// nested a few deep), each far above what they need and far below what would hurt
// the process.
constexpr uint64_t kMaximumEntries = 20'000;          // zip entries (real: ~250)
// Tested against the zip entry's size before the first opcode runs.
constexpr uint64_t kMaximumPickleBytes = 16u << 20;   // data.pkl (real: < 100 KB)
// Bounds three things in the unpickler: values in the arena, entries on the stack and the highest
// memo index.
constexpr uint64_t kMaximumValues = 2'000'000;        // values the pickle makes (real: < 20,000)
constexpr int kMaximumNesting = 100;                  // containers in containers (real: < 10)
// 2^28 elements would widen to 1 GiB, beyond what the budget below can grant. This limit bounds
// the product of the dimensions, which is computed before the budget is charged.
constexpr uint64_t kMaximumTensorElements = uint64_t(1) << 28; // one tensor (real: < 2.7 M)
// Dimensions of one tensor (real: at most 4). Walking a view costs its rank per
// element, so half a million size-1 dimensions would hold a load for minutes.
constexpr size_t kMaximumRank = 8;
// Everything the read builds counts against one budget: the pickle's values (each
// takes far more than the byte or two that made it) and every tensor widened to
// fp32. At most 256 MiB (real: ~27 MB) and at most four times the file plus a
// little for the pickle's own structure (int8 widened; views of one storage cannot
// multiply a small file into a large allocation).
constexpr uint64_t kMaximumDecodedBytes = uint64_t(256) << 20;
constexpr uint64_t kDecodedBytesPerFileByte = 4;
constexpr uint64_t kDecodedBytesBeyondFile = uint64_t(4) << 20;

// ---- The zip container (stored entries only, as torch.save writes them) ----

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
// Assembled by shifts, so p needs no alignment and the host's byte order does not matter: 50 4B 05
// 06 gives 0x06054b50. Bounds are the caller's duty, so a range check has to come before the read.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// A position counted from the start of the file, past the entry's local header, so data + offset
// is the first content byte.
struct ZipEntry {
    uint64_t offset = 0; // of the data
    uint64_t size = 0;
};

// Works backwards from the file's tail: the end record gives the directory's place, each directory
// record gives a local header, and the local header gives the start of the data. Offsets and
// lengths come from the file, so a range is checked before it is read.
std::unordered_map<std::string, ZipEntry> readZipDirectory(const uint8_t *data, uint64_t size)
{
    if (size < 22)
        fail("the file is too short to be a checkpoint");
    // The end record sits in the last 64 KiB (its comment is at most that long).
    int64_t eocd = -1;
    // 65557 is the 22-byte end record plus 65535, the longest comment its 16-bit length field can
    // state.
    const uint64_t lowest = size > 65557 ? size - 65557 : 0;
    // The test decrements p before the body runs, hence the start one above the last possible
    // position: with size 22 the body runs once, at p = 0. Going down from the end finds the last
    // signature first.
    for (uint64_t p = size - 22 + 1; p-- > lowest;) {
        if (le32(data + p) == 0x06054b50) {
            eocd = int64_t(p);
            break;
        }
    }
    if (eocd < 0)
        fail("not a zip-format checkpoint (truncated, or not a PyTorch file)");
    uint64_t entries = le16(data + eocd + 10);
    uint64_t dirSize = le32(data + eocd + 12);
    uint64_t dirOffset = le32(data + eocd + 16);
    // A field filled with ones means that the real value did not fit and stands in the zip64 end
    // record. One such field is enough to take all three values from there.
    if (dirOffset == 0xFFFFFFFFu || entries == 0xFFFF || dirSize == 0xFFFFFFFFu) {
        // Zip64: the locator sits just before the end record.
        if (eocd < 20 || le32(data + eocd - 20) != 0x07064b50)
            fail("a zip64 checkpoint without its locator");
        // The locator is 20 bytes long and holds the absolute offset of the zip64 end record at
        // byte 8. That offset is checked for the record's 56 fixed bytes before the signature is
        // read.
        const uint64_t rec = le64(data + eocd - 20 + 8);
        if (!checked::within(rec, 56, size) || le32(data + rec) != 0x06064b50)
            fail("a zip64 checkpoint with a broken end record");
        entries = le64(data + rec + 32);
        dirSize = le64(data + rec + 40);
        dirOffset = le64(data + rec + 48);
    }
    if (!checked::within(dirOffset, dirSize, size))
        fail("the checkpoint's directory lies past its end (truncated file)");
    if (entries > kMaximumEntries)
        fail("the checkpoint lists more entries (" + std::to_string(entries) + ") than any model has");
    // Cannot wrap, since the directory was just found to lie inside the file. The records below
    // are checked against this end and not against the file's, so a record cannot run on into what
    // follows the directory.
    const uint64_t dirEnd = dirOffset + dirSize;
    std::unordered_map<std::string, ZipEntry> out;
    uint64_t p = dirOffset;
    for (uint64_t i = 0; i < entries; ++i) {
        if (!checked::within(p, 46, dirEnd) || le32(data + p) != 0x02014b50)
            fail("the checkpoint's directory is damaged");
        const uint16_t method = le16(data + p + 10);
        uint64_t compressed = le32(data + p + 20);
        uint64_t uncompressed = le32(data + p + 24);
        const uint16_t nameLen = le16(data + p + 28), extraLen = le16(data + p + 30), commentLen = le16(data + p + 32);
        uint64_t local = le32(data + p + 42);
        // 46 fixed bytes and three variable parts of up to 65535 each, summed in 64 bits. It is
        // also the step to the next record.
        const uint64_t record = 46 + uint64_t(nameLen) + extraLen + commentLen;
        if (!checked::within(p, record, dirEnd))
            fail("the checkpoint's directory is damaged");
        std::string name(reinterpret_cast<const char *>(data + p + 46), nameLen);
        // Zip64 sizes and offset, in the order the fields were saturated.
        const uint8_t *extra = data + p + 46 + nameLen;
        // Extra fields are a chain of id, length and payload. A field that claims more than is
        // left ends the walk without an error; sizes still saturated then have to pass the range
        // checks below as they are.
        for (uint32_t e = 0; e + 4 <= extraLen;) {
            const uint16_t id = le16(extra + e), len = le16(extra + e + 2);
            if (e + 4 + len > extraLen)
                break;
            if (id == 0x0001) {
                const uint8_t *f = extra + e + 4;
                uint32_t used = 0;
                // A zip64 field holds 8 bytes for each saturated value and nothing for the others,
                // so the position advances on use alone. If just the local offset is saturated,
                // its value is the first 8 bytes of the field, not the third 8. The calls below
                // must therefore keep this order.
                auto take = [&](uint64_t &v) {
                    if (v == 0xFFFFFFFFu && used + 8 <= len) {
                        v = le64(f + used);
                        used += 8;
                    }
                };
                take(uncompressed);
                take(compressed);
                take(local);
            }
            e += 4 + len;
        }
        // Method 0 is stored: the bytes in the file are the content itself, which is why an offset
        // and a size are enough to describe an entry.
        if (method != 0)
            fail("the checkpoint entry " + name + " is compressed, which torch.save never does");
        if (!checked::within(local, 30, size) || le32(data + local) != 0x04034b50)
            fail("the checkpoint entry " + name + " is missing (truncated file)");
        // The name and extra lengths are read again from the local header because its extra field
        // can differ from the directory's; torch.save pads there to align the data. With the
        // header at 0, a 16-byte name and 18 bytes of extra, the data starts at 30 + 16 + 18 = 64.
        const uint64_t start = local + 30 + le16(data + local + 26) + le16(data + local + 28);
        if (!checked::within(start, uncompressed, size))
            fail("the checkpoint entry " + name + " runs past the end of the file (truncated file)");
        // If a name is listed twice, the later record replaces the earlier one.
        out[name] = {start, uncompressed};
        p += record;
    }
    return out;
}

// ---- The restricted unpickler ----

enum class DType { F32, F64, F16, BF16, I64, I32, I16, I8, U8, Bool };

// Values live in the unpickler's arena and refer to each other by plain
// pointers: freeing them is one flat pass however deep or cyclic the file made
// them (a recursive destructor over two million nested tuples runs out of stack).
struct Value;
using ValuePtr = Value *;

// A Python class or function as a pair of names. Nothing is imported; reduce() compares the full
// name with the few it knows.
struct Global {
    std::string module, name;
    std::string full() const { return module + "." + name; }
};
// Describes a storage without its bytes. The key is the last part of the entry name
// "<prefix>/data/<key>", and numel counts elements, not bytes, as the pickle claims them;
// readAll() compares it with the entry's real size.
struct StorageRef {
    std::string key;
    DType dtype = DType::F32;
    int64_t numel = 0;
};
// A strided view of a storage, with offset and strides in elements. reduce() checks the rank and
// that both lists are equally long; whether the view fits its storage is settled in readAll().
struct TensorRef {
    StorageRef storage;
    int64_t offset = 0;
    std::vector<int64_t> size, stride;
};
// Stands for an object whose content is dropped: append() and setItems() accept it as a target and
// discard the items.
struct Inert {
    std::string what;
};
// Pushed by '(' to show where a run of items begins; popToMark() collects down to it.
struct Mark {};
// First in the variant, so a Value is None until make() assigns its content.
struct None {};
using List = std::vector<ValuePtr>;
// Wrapped in a struct because List is the same vector type, and std::get_if needs the variant's
// alternatives to be distinct.
struct Tuple {
    std::vector<ValuePtr> items;
};
// Pairs in the order they were set, with no lookup and no merging of equal keys. A repeated tensor
// name is settled in readAll(), where the later one wins.
struct Dict {
    std::vector<std::pair<ValuePtr, ValuePtr>> items;
};

struct Value {
    std::variant<None, bool, int64_t, double, std::string, Global, StorageRef, TensorRef, Inert, Mark, List, Tuple, Dict> v;
    int depth = 0; // containers below this one, as built (mutation may add more; nothing recurses over it)
};

// Leaves *dtype alone when the name is unknown, so the result must be checked first.
bool storageType(const std::string &name, DType *dtype)
{
    static const std::pair<const char *, DType> table[] = {
        {"FloatStorage", DType::F32}, {"DoubleStorage", DType::F64}, {"HalfStorage", DType::F16},
        {"BFloat16Storage", DType::BF16}, {"LongStorage", DType::I64}, {"IntStorage", DType::I32},
        {"ShortStorage", DType::I16}, {"CharStorage", DType::I8}, {"ByteStorage", DType::U8},
        {"BoolStorage", DType::Bool}};
    for (const auto &[n, d] : table)
        if (name == n) {
            *dtype = d;
            return true;
        }
    return false;
}

// Configuration classes of the published checkpoints: their values are never
// needed, so they are kept as records without behaviour.
bool isInertClass(const std::string &full)
{
    static const char *const names[] = {
        "pyannote.audio.core.task.Specifications", "pyannote.audio.core.task.Problem",
        "pyannote.audio.core.task.Resolution", "torch.torch_version.TorchVersion",
        "copyreg._reconstructor", "builtins.object", "builtins.set", "builtins.frozenset",
        "pytorch_lightning.utilities.parsing.AttributeDict", "lightning_fabric.utilities.data.AttributeDict"};
    for (const char *n : names)
        if (full == n)
            return true;
    return false;
}

// How newer Pythons pickle an enumeration member: getattr(its class, its name).
// Allowed only in that form, on one of the inert classes.
bool isAttributeLookup(const std::string &full) { return full == "builtins.getattr" || full == "__builtin__.getattr"; }

// Applied when a name is pushed, before anything can call it. A name that passes here still needs
// a branch in reduce() to be callable: torch.FloatStorage may be named in a storage record, but
// calling it fails.
bool isAllowedGlobal(const Global &g)
{
    const std::string full = g.full();
    DType d;
    if (g.module == "torch" && storageType(g.name, &d))
        return true;
    return full == "torch._utils._rebuild_tensor_v2" || full == "torch._utils._rebuild_parameter" ||
        full == "collections.OrderedDict" || isAttributeLookup(full) || isInertClass(full);
}

// A stack machine for the pickle opcodes that checkpoints use. Opcodes push, combine and pop
// pointers to values in m_arena; calls go to reduce(), which builds a description or a
// placeholder, and storage references go to persistent(). Limits and the budget are checked before
// memory is taken.
class Unpickler {
public:
    Unpickler(const uint8_t *data, size_t size, checked::Budget *budget) : m_p(data), m_end(data + size), m_budget(budget) {}
    // A copy would hold pointers into the arena of the object it was copied from.
    Unpickler(const Unpickler &) = delete;
    Unpickler &operator=(const Unpickler &) = delete;

    // Returns the value on top of the stack at STOP. It points into the arena and is valid as long
    // as this object. A turn of the loop consumes at least one byte, so a pickle without STOP ends
    // in byte() as truncated.
    ValuePtr run()
    {
        for (;;) {
            const uint8_t op = byte();
            switch (op) {
            case 0x80: byte(); break; // PROTO
            // The frame's length is a hint for buffered reading; here m_end is the limit that
            // counts, so it is skipped.
            case 0x95: bytes(8); break; // FRAME
            case '.': // STOP
                if (m_stack.empty())
                    fail("the pickle ends with nothing on its stack");
                return m_stack.back();
            case '(': push(make(Mark{})); break;
            case '}': push(make(Dict{})); break;
            case ']': push(make(List{})); break;
            case ')': push(make(Tuple{})); break;
            case 0x8f: push(make(Inert{"set"})); break; // EMPTY_SET
            case 'N': push(make(None{})); break;
            case 0x88: push(make(true)); break;
            case 0x89: push(make(false)); break;
            case 'J': push(make(int64_t(int32_t(le32(bytes(4)))))); break;
            case 'K': push(make(int64_t(byte()))); break;
            case 'M': push(make(int64_t(le16(bytes(2))))); break;
            case 0x8a: { // LONG1
                const int n = byte();
                if (n > 8)
                    fail("an integer too large for a checkpoint");
                const uint8_t *b = bytes(size_t(n));
                uint64_t v = 0;
                for (int i = 0; i < n; ++i)
                    v |= uint64_t(b[i]) << (8 * i);
                // The bytes are little-endian two's complement, so a set top bit in a short number
                // has to be extended. The single byte FF gives 0xFF, then all higher bits are set
                // and the result is -1. With n = 8 there is nothing to extend and the shift by 64
                // would be undefined; n = 0 means zero.
                if (n > 0 && n < 8 && (b[n - 1] & 0x80))
                    v |= ~uint64_t(0) << (8 * n);
                push(make(int64_t(v)));
                break;
            }
            case 'G': { // BINFLOAT, big-endian
                const uint8_t *b = bytes(8);
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i)
                    bits = (bits << 8) | b[i];
                double d;
                std::memcpy(&d, &bits, 8);
                push(make(d));
                break;
            }
            case 'X': pushText(le32(bytes(4))); break;           // BINUNICODE
            case 0x8c: pushText(byte()); break;                  // SHORT_BINUNICODE
            case 0x8d: pushText(size_t(le64(bytes(8)))); break;  // BINUNICODE8
            case 'T': pushText(le32(bytes(4))); break;           // BINSTRING
            case 'U': pushText(byte()); break;                   // SHORT_BINSTRING
            case 'B': pushText(le32(bytes(4))); break;           // BINBYTES
            case 'C': pushText(byte()); break;                   // SHORT_BINBYTES
            case 'q': memo(byte()); break;                       // BINPUT
            case 'r': memo(le32(bytes(4))); break;               // LONG_BINPUT
            // MEMOIZE carries no index: the value goes into the next slot, which is the memo's
            // current size.
            case 0x94: memo(uint32_t(m_memo.size())); break;     // MEMOIZE
            case 'h': push(recall(byte())); break;               // BINGET
            case 'j': push(recall(le32(bytes(4)))); break;       // LONG_BINGET
            // The items are passed twice: once as the new value's content, once for container() to
            // measure their depth and charge for them.
            case 't': { auto items = popToMark(); push(container(Tuple{items}, items)); break; }
            case 0x85: { auto a = pop(); push(container(Tuple{{a}}, {a})); break; }
            // The last item pushed comes off first, so b is popped before a to give (a, b).
            case 0x86: { auto b = pop(), a = pop(); push(container(Tuple{{a, b}}, {a, b})); break; }
            case 0x87: { auto c = pop(), b = pop(), a = pop(); push(container(Tuple{{a, b, c}}, {a, b, c})); break; }
            case 'l': { auto items = popToMark(); push(container(List{items}, items)); break; }
            case 'd': {
                auto items = popToMark();
                Dict d;
                // Keys and values alternate; a last key without a value is dropped, as in
                // setItems().
                for (size_t i = 0; i + 1 < items.size(); i += 2)
                    d.items.emplace_back(items[i], items[i + 1]);
                push(container(std::move(d), items));
                break;
            }
            // The item is popped first, which leaves the list itself on top. It stays on the stack
            // to receive more.
            case 'a': { auto v = pop(); append(top(), {v}); break; }
            case 'e': { auto items = popToMark(); append(top(), items); break; }
            case 's': { auto v = pop(), k = pop(); setItems(top(), {k, v}); break; }
            case 'u': { auto items = popToMark(); setItems(top(), items); break; }
            // Removes the items and their mark; the placeholder of the set stays below them.
            case 0x90: popToMark(); break; // ADDITEMS (sets are inert)
            case 0x91: popToMark(); push(make(Inert{"frozenset"})); break;
            case 'c': { // GLOBAL
                Global g;
                g.module = line();
                g.name = line();
                pushGlobal(g);
                break;
            }
            case 0x93: { // STACK_GLOBAL
                auto name = pop(), module = pop();
                const auto *n = std::get_if<std::string>(&name->v);
                const auto *m = std::get_if<std::string>(&module->v);
                if (!n || !m)
                    fail("a malformed global reference");
                pushGlobal({*m, *n});
                break;
            }
            case 'R': { auto args = pop(), fn = pop(); push(reduce(fn, args)); break; }
            case 0x81: { auto args = pop(), cls = pop(); push(reduce(cls, args)); break; } // NEWOBJ
            // Pops the state and leaves the object it would have been applied to as the result.
            case 'b': pop(); break; // BUILD: state of a tensor or an inert record, not needed
            case 'Q': push(persistent(pop())); break; // BINPERSID
            case '0': pop(); break; // POP
            case '2': push(top()); break; // DUP
            case '1': popToMark(); break; // POP_MARK
            default:
                fail("the pickle uses an operation this reader does not run (opcode " + std::to_string(op) + ")");
            }
        }
    }

private:
    // Memory the pickle's structure takes, against the file's budget.
    void charge(uint64_t count, uint64_t each)
    {
        if (!m_budget->charge(count, each))
            fail("the pickle makes more values than a checkpoint of its size holds");
    }
    // Each value is created here and lives until the unpickler is destroyed; popping it from the
    // stack frees nothing. Both checks come before the arena grows.
    template <class T> ValuePtr make(T x)
    {
        if (m_arena.size() >= kMaximumValues)
            fail("the pickle makes more values than any checkpoint holds");
        charge(1, sizeof(Value));
        // A deque does not move its elements when it grows at the end, so pointers handed out
        // earlier stay valid. A vector would break them.
        Value &v = m_arena.emplace_back();
        v.v = std::move(x);
        return &v;
    }
    // A container over items: one deeper than the deepest of them.
    template <class T> ValuePtr container(T x, const std::vector<ValuePtr> &items)
    {
        int depth = 0;
        for (const ValuePtr &i : items)
            depth = std::max(depth, i->depth);
        // Pays for the pointers to the items; make() then pays for the value itself.
        charge(items.size(), sizeof(ValuePtr));
        ValuePtr v = make(std::move(x));
        v->depth = deeper(depth);
        return v;
    }
    // Scalars and freshly made empty containers have depth 0, a container built over scalars 1.
    // One built over a value of depth 99 gets 100, and wrapping that again is refused.
    static int deeper(int depth)
    {
        if (depth >= kMaximumNesting)
            fail("the pickle nests values more than " + std::to_string(kMaximumNesting) + " deep, which no checkpoint does");
        return depth + 1;
    }
    // Raises the target's depth for items added after it was made. It runs before the items are
    // inserted, so nesting that is too deep is refused first.
    static void grow(const ValuePtr &target, const std::vector<ValuePtr> &items)
    {
        for (const ValuePtr &i : items)
            target->depth = std::max(target->depth, deeper(i->depth));
    }
    uint8_t byte()
    {
        if (m_p >= m_end)
            fail("the pickle is truncated");
        return *m_p++;
    }
    const uint8_t *bytes(size_t n)
    {
        // Compares n with what is left instead of forming m_p + n, which a huge length from the
        // file could carry past the buffer.
        if (size_t(m_end - m_p) < n)
            fail("the pickle is truncated");
        const uint8_t *b = m_p;
        m_p += n;
        return b;
    }
    std::string line()
    {
        std::string s;
        for (;;) {
            const uint8_t c = byte();
            if (c == '\n')
                return s;
            s.push_back(char(c));
        }
    }
    void pushText(size_t n)
    {
        // bytes() comes first: a length beyond the end of the pickle fails before anything is
        // charged or copied.
        const uint8_t *b = bytes(n);
        charge(1, n);
        push(make(std::string(reinterpret_cast<const char *>(b), n)));
    }
    void push(ValuePtr v)
    {
        if (m_stack.size() >= kMaximumValues)
            fail("the pickle's stack grows without bound");
        // Charges for a new high of the stack, not for each push: three pushes, two pops and two
        // more pushes cost three pointers, since the stack never held more.
        if (m_stack.size() == m_stackPeak) {
            charge(1, sizeof(ValuePtr));
            ++m_stackPeak;
        }
        m_stack.push_back(std::move(v));
    }
    ValuePtr pop()
    {
        // A mark counts as the bottom of the stack here, so an opcode that takes single operands
        // cannot reach across into an enclosing group. popToMark() is the way to remove one.
        if (m_stack.empty() || std::holds_alternative<Mark>(m_stack.back()->v))
            fail("the pickle pops from an empty stack");
        auto v = m_stack.back();
        m_stack.pop_back();
        return v;
    }
    ValuePtr top()
    {
        if (m_stack.empty())
            fail("the pickle reads an empty stack");
        return m_stack.back();
    }
    std::vector<ValuePtr> popToMark()
    {
        std::vector<ValuePtr> items;
        for (;;) {
            if (m_stack.empty())
                fail("the pickle has no mark where one is needed");
            auto v = m_stack.back();
            m_stack.pop_back();
            if (std::holds_alternative<Mark>(v->v))
                break;
            items.push_back(std::move(v));
        }
        // The items were collected from the top down; reading them backwards restores the order in
        // which they were pushed.
        return {items.rbegin(), items.rend()};
    }
    void memo(uint32_t index)
    {
        // Real pickles number their memo from 0 up, one per value.
        if (index >= kMaximumValues)
            fail("the pickle's memo index is out of range");
        // An index may skip ahead, and the slots between are filled with null pointers. Storing at
        // 5 in an empty memo charges for 6 slots before the resize; recall() refuses those still
        // null.
        if (m_memo.size() <= index) {
            charge(uint64_t(index) + 1 - m_memo.size(), sizeof(ValuePtr));
            m_memo.resize(size_t(index) + 1);
        }
        m_memo[index] = top();
    }
    ValuePtr recall(uint32_t index)
    {
        if (index >= m_memo.size() || !m_memo[index])
            fail("the pickle recalls a value it never stored");
        return m_memo[index];
    }
    void append(const ValuePtr &target, const std::vector<ValuePtr> &items)
    {
        if (auto *l = std::get_if<List>(&target->v)) {
            grow(target, items);
            charge(items.size(), sizeof(ValuePtr));
            l->insert(l->end(), items.begin(), items.end());
        }
        else if (!std::holds_alternative<Inert>(target->v))
            fail("the pickle appends to something that is no list");
    }
    // Takes a flat list of alternating keys and values. Equal keys are not merged: each pair is
    // added at the end.
    void setItems(const ValuePtr &target, const std::vector<ValuePtr> &items)
    {
        auto *d = std::get_if<Dict>(&target->v);
        if (!d) {
            if (std::holds_alternative<Inert>(target->v))
                return;
            fail("the pickle sets items on something that is no dictionary");
        }
        grow(target, items);
        charge(items.size(), sizeof(ValuePtr));
        for (size_t i = 0; i + 1 < items.size(); i += 2)
            d->items.emplace_back(items[i], items[i + 1]);
    }
    void pushGlobal(const Global &g)
    {
        if (!isAllowedGlobal(g))
            fail("the checkpoint refers to " + g.full() + ", which a weights file has no need of");
        push(make(g));
    }
    static const std::vector<ValuePtr> &tupleItems(const ValuePtr &v)
    {
        const auto *t = std::get_if<Tuple>(&v->v);
        if (!t)
            fail("a call in the pickle without an argument tuple");
        return t->items;
    }
    static int64_t integer(const ValuePtr &v)
    {
        if (const auto *i = std::get_if<int64_t>(&v->v))
            return *i;
        fail("a tensor record with a non-integer field");
    }
    static std::vector<int64_t> integers(const ValuePtr &v)
    {
        std::vector<int64_t> out;
        for (const auto &x : tupleItems(v))
            out.push_back(integer(x));
        return out;
    }
    // Stands in for a Python call. The name picks a branch that builds a description, an empty
    // dictionary or a placeholder from the arguments; a name without a branch is refused.
    ValuePtr reduce(const ValuePtr &fn, const ValuePtr &args)
    {
        const auto *g = std::get_if<Global>(&fn->v);
        if (!g)
            fail("the pickle calls something that is no named function");
        const std::string full = g->full();
        const auto &a = tupleItems(args);
        if (full == "torch._utils._rebuild_tensor_v2") {
            // The fields read are storage, offset, size and stride, in that order. Later ones do
            // not affect the numbers and are ignored.
            if (a.size() < 4)
                fail("a tensor record with too few fields");
            const auto *s = std::get_if<StorageRef>(&a[0]->v);
            if (!s)
                fail("a tensor record without its storage");
            TensorRef t;
            t.storage = *s;
            t.offset = integer(a[1]);
            // Checked before the sizes are copied, and the equal-length check below then bounds
            // the strides as well.
            if (tupleItems(a[2]).size() > kMaximumRank)
                fail("a tensor record has " + std::to_string(tupleItems(a[2]).size()) + " dimensions, more than any network's tensor");
            t.size = integers(a[2]);
            t.stride = integers(a[3]);
            if (t.size.size() != t.stride.size())
                fail("a tensor record whose size and stride disagree");
            return make(std::move(t));
        }
        if (full == "torch._utils._rebuild_parameter") {
            if (a.empty() || !std::holds_alternative<TensorRef>(a[0]->v))
                fail("a parameter record without its tensor");
            // A parameter is its tensor: the same value is handed on and no new one is made.
            return a[0];
        }
        // Arguments are not looked at; the entries arrive through later set-item opcodes.
        if (full == "collections.OrderedDict")
            return make(Dict{});
        if (isAttributeLookup(full)) {
            const auto *cls = a.size() == 2 ? std::get_if<Global>(&a[0]->v) : nullptr;
            if (!cls || !isInertClass(cls->full()) || !std::holds_alternative<std::string>(a[1]->v))
                fail("the checkpoint looks up an attribute of something that is no configuration record");
            return make(Inert{cls->full()});
        }
        if (isInertClass(full))
            return make(Inert{full});
        fail("the checkpoint calls " + full + ", which a weights file has no need of");
    }
    // Turns a persistent id into a StorageRef. The tuple holds "storage", the storage class, the
    // key, the device and the element count; the device at index 3 is not used, since the numbers
    // are read into ordinary memory whatever it says.
    ValuePtr persistent(const ValuePtr &pid)
    {
        const auto &a = tupleItems(pid);
        const auto *kind = a.empty() ? nullptr : std::get_if<std::string>(&a[0]->v);
        if (!kind || *kind != "storage" || a.size() < 5)
            fail("the pickle refers to an outside object that is no tensor storage");
        const auto *type = std::get_if<Global>(&a[1]->v);
        const auto *key = std::get_if<std::string>(&a[2]->v);
        StorageRef s;
        if (!type || !key || !storageType(type->name, &s.dtype))
            fail("a storage record of an unknown type");
        s.key = *key;
        s.numel = integer(a[4]);
        return make(std::move(s));
    }

    const uint8_t *m_p;
    const uint8_t *m_end;
    std::deque<Value> m_arena;
    checked::Budget *m_budget;
    std::vector<ValuePtr> m_stack;
    // The highest stack size charged so far; it does not go down when values are popped.
    size_t m_stackPeak = 0;
    std::vector<ValuePtr> m_memo;
};

size_t dtypeBytes(DType d)
{
    switch (d) {
    case DType::F64: case DType::I64: return 8;
    case DType::F32: case DType::I32: return 4;
    case DType::F16: case DType::BF16: case DType::I16: return 2;
    case DType::I8: case DType::U8: case DType::Bool: return 1;
    }
    return 4;
}

// Widens a half float exactly by moving its bits. The exponent bias changes from 15 to 127, so
// 0x3C00 with exponent 15 becomes 15 + 112 = 127, which is 1.0. Infinities and NaNs keep an
// exponent of all ones.
float halfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
    if (exp == 0) {
        if (mant == 0)
            bits = sign;
        else {
            // A half subnormal is a normal number in fp32: shift the mantissa up until its leading
            // bit reaches bit 10, lowering the exponent once per shift. 0x0001 takes 10 shifts, so
            // 113 becomes 103 and the value is 2^-24.
            exp = 127 - 15 + 1;
            while (!(mant & 0x400)) {
                mant <<= 1;
                --exp;
            }
            bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
        }
    } else if (exp == 31)
        bits = sign | 0x7f800000u | (mant << 13);
    else
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Reads one element and converts it to fp32. Copying through memcpy keeps unaligned storage legal
// to read. Doubles and large integers are rounded to what fp32 can hold.
float elementAt(const uint8_t *p, DType d)
{
    switch (d) {
    case DType::F32: { float f; std::memcpy(&f, p, 4); return f; }
    case DType::F64: { double x; std::memcpy(&x, p, 8); return float(x); }
    case DType::F16: return halfToFloat(le16(p));
    // A bfloat16 is the upper half of an fp32: 0x3F80 becomes 0x3F800000, which is 1.0.
    case DType::BF16: { const uint32_t bits = uint32_t(le16(p)) << 16; float f; std::memcpy(&f, &bits, 4); return f; }
    case DType::I64: { int64_t x; std::memcpy(&x, p, 8); return float(x); }
    case DType::I32: { int32_t x; std::memcpy(&x, p, 4); return float(x); }
    case DType::I16: { int16_t x; std::memcpy(&x, p, 2); return float(x); }
    case DType::I8: return float(int8_t(*p));
    case DType::U8: case DType::Bool: return float(*p);
    }
    return 0;
}

// Accepts both layouts: a training checkpoint with the tensors under "state_dict", or a dictionary
// that is itself the state. Just the top level is searched, and the first match decides.
const Dict *findStateDict(const ValuePtr &root)
{
    const auto *d = std::get_if<Dict>(&root->v);
    if (!d)
        fail("the checkpoint holds no dictionary of tensors");
    for (const auto &[k, v] : d->items) {
        const auto *key = std::get_if<std::string>(&k->v);
        if (key && *key == "state_dict") {
            const auto *inner = std::get_if<Dict>(&v->v);
            if (!inner)
                fail("the checkpoint's state_dict is no dictionary");
            return inner;
        }
    }
    return d;
}

// Reads in two passes: the pickle is run to its end first, then the tensors are checked and copied
// one by one. Throws on the first problem.
void readAll(const uint8_t *data, uint64_t size, TensorMap *tensors)
{
    const auto entries = readZipDirectory(data, size);
    const ZipEntry *pickle = nullptr;
    std::string prefix;
    for (const auto &[name, entry] : entries) {
        const std::string tail = "/data.pkl";
        // The pickle must sit exactly one directory deep: in "archive/data.pkl" the first slash is
        // also where the tail begins, while "a/b/data.pkl" does not qualify. The directory's name
        // varies, so it is kept as the prefix for finding the storages.
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
            name.find('/') == name.size() - tail.size()) {
            pickle = &entry;
            prefix = name.substr(0, name.size() - tail.size());
        }
    }
    if (!pickle)
        fail("the checkpoint has no data.pkl");
    if (pickle->size > kMaximumPickleBytes)
        fail("the checkpoint's data.pkl is larger than any model's");
    // A 6 MiB file gets 24 + 4 = 28 MiB; from 64 MiB upwards the first part stays at 256 MiB. If
    // the multiplication overflows, that maximum is used too.
    checked::Budget decoded(
        std::min(kMaximumDecodedBytes, checked::mul(size, kDecodedBytesPerFileByte).value_or(kMaximumDecodedBytes))
        + kDecodedBytesBeyondFile);
    Unpickler unpickler(data + pickle->offset, size_t(pickle->size), &decoded);
    const Dict *state = findStateDict(unpickler.run());
    // Filled aside and handed over at the end, so a failure halfway leaves the caller's map as it
    // was.
    TensorMap out;
    for (const auto &[k, v] : state->items) {
        const auto *key = std::get_if<std::string>(&k->v);
        const auto *t = std::get_if<TensorRef>(&v->v);
        // A state dictionary may hold other things beside tensors; they are passed over, not
        // refused.
        if (!key || !t)
            continue;
        const auto it = entries.find(prefix + "/data/" + t->storage.key);
        if (it == entries.end())
            fail("the storage of " + *key + " is missing from the checkpoint");
        const size_t elem = dtypeBytes(t->storage.dtype);
        // From here on numel is known to be non-negative and its bytes to lie inside the zip
        // entry, so the checks below can compare element positions with numel alone.
        const auto storageBytes = t->storage.numel < 0 ? std::nullopt : checked::mul(uint64_t(t->storage.numel), elem);
        if (!storageBytes || *storageBytes > it->second.size)
            fail("the storage of " + *key + " is shorter than its record says (truncated file)");
        // Shape against storage: no negative size, a stride of at least 1 wherever a
        // dimension has more than one element (a stride of 0 repeats one value into a
        // tensor of any size), and the farthest element inside the storage.
        const auto count = checked::elementCount(t->size, kMaximumTensorElements);
        if (!count)
            fail("the tensor " + *key + " has a negative size or is larger than any model's");
        // Becomes the highest element the view touches: offset plus (size - 1) * stride over the
        // dimensions. Size [2, 3] with stride [3, 1] from offset 0 gives 3 + 2 = 5, so the storage
        // needs 6 elements. An overflow on the way counts as out of reach.
        int64_t last = t->offset;
        bool reaches = t->offset >= 0;
        for (size_t i = 0; i < t->size.size() && reaches; ++i) {
            // The index along such a dimension stays 0, so its stride has no effect and may hold
            // any value.
            if (t->size[i] <= 1)
                continue;
            if (t->stride[i] < 1)
                fail("the tensor " + *key + " has a stride below 1");
            const auto step = checked::mul<int64_t>(t->size[i] - 1, t->stride[i]);
            const auto next = step ? checked::add<int64_t>(last, *step) : std::nullopt;
            reaches = next.has_value();
            last = next.value_or(0);
        }
        if (!reaches || (*count > 0 && last >= t->storage.numel))
            fail("the tensor " + *key + " reaches past its storage");
        // Strides can overlap and still stay in reach: size [3, 3] with stride [1, 1] ends at
        // element 4 but has 9 elements, which a storage of 5 cannot supply without repeats.
        if (*count > uint64_t(t->storage.numel))
            fail("the tensor " + *key + " has more elements than its storage");
        // Charged before the resize below, on top of what the pickle's values have already used.
        if (!decoded.charge(*count, sizeof(float)))
            fail("the checkpoint's tensors together are larger than the file can hold (" + *key + ")");
        NamedTensor nt;
        nt.shape = t->size;
        nt.values.resize(size_t(*count));
        const uint8_t *base = data + it->second.offset;
        std::vector<int64_t> index(t->size.size(), 0);
        // Walks the view with the last dimension fastest, so the output is dense and row-major
        // whatever the strides were. A transposed view of size [2, 3] and stride [1, 2] reads
        // storage elements 0, 2, 4, 1, 3, 5.
        for (uint64_t n = 0; n < *count; ++n) {
            int64_t at = t->offset;
            for (size_t i = 0; i < index.size(); ++i)
                at += index[i] * t->stride[i];
            nt.values[size_t(n)] = elementAt(base + size_t(at) * elem, t->storage.dtype);
            // Counts up like an odometer: a dimension that reaches its size returns to 0 and
            // carries into the one before it.
            for (size_t i = index.size(); i-- > 0;) {
                if (++index[i] < t->size[i])
                    break;
                index[i] = 0;
            }
        }
        out[*key] = std::move(nt);
    }
    if (out.empty())
        fail("the checkpoint holds no tensors");
    *tensors = std::move(out);
}

// The reader's own refusals keep their reason; anything else the standard library
// throws (its texts mean nothing to a user) becomes a plain one. Running out of
// memory says nothing of the file (its budget bounds what it can ask for): it goes
// on to the caller, to be told as what it is.
bool guardedRead(const uint8_t *data, uint64_t size, TensorMap *tensors, QString *error)
{
    QString why;
    try {
        readAll(data, size, tensors);
        return true;
    } catch (const Failure &f) {
        why = QString::fromStdString(f.what());
    } catch (const std::bad_alloc &) {
        // This handler has to stand before the catch-all, which would otherwise report a lack of
        // memory as a damaged file.
        throw;
    } catch (...) {
        why = QStringLiteral("the checkpoint is damaged or not a PyTorch file");
    }
    // The reason is optional: a caller that passes null still gets the result.
    if (error)
        *error = why;
    return false;
}

} // namespace

// Reads straight from the caller's buffer. The tensors are copies, so the bytes may be released
// once this returns.
bool readTorchCheckpointBytes(const QByteArray &bytes, TensorMap *tensors, QString *error)
{
    return guardedRead(reinterpret_cast<const uint8_t *>(bytes.constData()), uint64_t(bytes.size()), tensors, error);
}

bool readTorchCheckpoint(const QString &path, TensorMap *tensors, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot open the file (%1)").arg(file.errorString());
        return false;
    }
    const qint64 size = file.size();
    // An empty file is not mapped at all, which lets the branch below tell it from a mapping that
    // failed.
    const uchar *mapped = size > 0 ? file.map(0, size) : nullptr;
    if (!mapped) {
        if (error)
            *error = size == 0 ? QStringLiteral("the file is empty") : QStringLiteral("cannot map the file");
        return false;
    }
    // The mapping lasts until file is destroyed at the end of this function. By then the tensors
    // hold their own copies of the numbers.
    return guardedRead(mapped, uint64_t(size), tensors, error);
}

} // namespace brintovale::pyannote
