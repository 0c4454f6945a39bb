/*
 * Reads an ONNX model, stored as protobuf records, into graph structures. open loads the file and
 * hands its bytes to parse, which walks the top-level records with a Reader and goes down through
 * graphs, nodes, attributes and tensors on sub-readers that share one set of limits. A broken
 * record throws ParseError from any depth, and parse turns it into a failure text and an empty
 * model. Once the graph is complete, indexWeights maps names to tensors inside it, so the graph
 * must not change after that.
 */
#include "Platform/SpeechModels/Onnx/OnnxModelFile.h"
#include "Platform/Core/CheckedArithmetic.h"
#include "Platform/SpeechModels/Qwen3/HalfFloat.h"

#include <QFile>
#include <cstring>
#include <limits>
#include <string_view>

namespace brintovale::onnx {

namespace {

// Field numbers of the messages read (everything else is skipped by its wire type).
namespace ModelField { enum { IrVersion = 1, ProducerName = 2, Graph = 7, OpsetImport = 8 }; }
namespace OpsetField { enum { Domain = 1, Version = 2 }; }
namespace GraphField { enum { Node = 1, Name = 2, Initializer = 5, Input = 11, Output = 12, SparseInitializer = 15 }; }
namespace NodeField { enum { Input = 1, Output = 2, Name = 3, OpType = 4, Attribute = 5, Domain = 7 }; }
namespace AttributeField {
enum { Name = 1, F = 2, I = 3, S = 4, T = 5, G = 6, Floats = 7, Ints = 8, Strings = 9, Tensors = 10, Graphs = 11, Type = 20 };
}
namespace TensorField {
enum {
    Dims = 1, DataType = 2, Segment = 3, FloatData = 4, Int32Data = 5, StringData = 6, Int64Data = 7, Name = 8,
    RawData = 9, DoubleData = 10, Uint64Data = 11, ExternalData = 13, DataLocation = 14,
};
}
namespace ValueInfoField { enum { Name = 1 }; }

// The low three bits of a record's tag. Groups are listed but not read: skip refuses them.
enum Wire { Varint = 0, Fixed64 = 1, Delimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// Carries the reason from any depth of the parse up to OnnxModelFile::parse, which catches it and
// returns false.
struct ParseError {
    std::string why;
};

[[noreturn]] void fail(std::string why)
{
    throw ParseError{std::move(why)};
}

// Every message, repeated element and string the parse makes counts against two
// budgets, so that a small file of empty records cannot grow into a huge structure:
// a number of records (the exports read hold a few thousand nodes and under two
// million values), and the memory they take once decoded, at most four times the
// file plus 4 MiB (weights stored as fp32 decode to their own size; the structure
// of a real export is a small part of it). Two bytes of an empty node would
// otherwise become a few hundred. A record that lands in a growing list is charged
// for the list's slack too: while a list grows its old and new storage are both
// held, three times what it holds.
constexpr int64_t kMaximumRecords = 4'000'000;
constexpr uint64_t kDecodedBytesPerFileByte = 4;
constexpr uint64_t kDecodedBytesBeyondFile = uint64_t(4) << 20;
constexpr uint64_t kGrowthSlack = 3;
// One tensor's elements (the largest weight of a network read has under 2 M).
constexpr uint64_t kMaximumTensorElements = uint64_t(1) << 28;

// Totals for one whole parse. Readers hold a pointer to it, so nested messages draw on the same
// budgets as the message around them.
struct Limits {
    int64_t records = 0;
    checked::Budget bytes;
};

// A cursor over bytes it does not own. m_p never passes m_end, since a read checks what is left
// before it moves. Views it returns point into the same bytes and are good only while those live.
class Reader {
public:
    Reader(const uint8_t *begin, const uint8_t *end, Limits *limits) : m_p(begin), m_end(end), m_limits(limits) {}
    bool atEnd() const { return m_p >= m_end; }

    // Seven bits a byte, lowest group first, with the high bit set while more follow: AC 02 gives
    // 0x2C + (2 << 7) = 300. The shifts 0 to 63 allow ten bytes, enough for 64 bits.
    uint64_t varint()
    {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_p >= m_end)
                fail("a number runs past the end of its record (the file is truncated or not a model)");
            const uint8_t b = *m_p++;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return v;
        }
        fail("a number is longer than ten bytes (the file is not a model)");
    }

    void tag(int *field, int *wire)
    {
        const uint64_t t = varint();
        // Below 2^32 the field number is under 2^29, so the cast to int keeps its value. A tag
        // byte 0x0A is field 1 with wire type 2.
        if (t >> 32)
            fail("a field number is out of range (the file is not a model)");
        *field = int(t >> 3);
        *wire = int(t & 7);
        if (*field == 0)
            fail("a record has field number zero (the file is not a model)");
    }

    std::string_view delimited()
    {
        const uint64_t n = varint();
        // Compared with the bytes left rather than by adding n to the pointer, which a huge length
        // could carry past the end of the address range.
        if (n > uint64_t(m_end - m_p))
            fail("a record runs past the end of the file (the file is truncated)");
        std::string_view out(reinterpret_cast<const char *>(m_p), size_t(n));
        m_p += n;
        return out;
    }

    uint32_t fixed32()
    {
        if (m_end - m_p < 4)
            fail("a value runs past the end of the file (the file is truncated)");
        uint32_t v;
        // Copied because the value may sit at any alignment. The format stores the low byte first,
        // which is taken as the host's own order.
        std::memcpy(&v, m_p, 4);
        m_p += 4;
        return v;
    }

    uint64_t fixed64()
    {
        if (m_end - m_p < 8)
            fail("a value runs past the end of the file (the file is truncated)");
        uint64_t v;
        std::memcpy(&v, m_p, 8);
        m_p += 8;
        return v;
    }

    // Reads the value and drops it, so an unknown field gets the same bounds checks as a known
    // one.
    void skip(int wire)
    {
        switch (wire) {
        case Varint: varint(); return;
        case Fixed64: fixed64(); return;
        case Delimited: delimited(); return;
        case Fixed32: fixed32(); return;
        default: fail("a record uses an unsupported encoding (the file is not a model)");
        }
    }

    // The view must come from this reader's bytes, as delimited gives it: its bounds are then
    // already checked, and the nested reader cannot run into the record that follows.
    Reader sub(std::string_view bytes) const
    {
        const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
        return Reader(b, b + bytes.size(), m_limits);
    }

    // One more record of `bytes` bytes once decoded, held in a growing list.
    void count(uint64_t bytes = 0)
    {
        // Counts the record without bytes; the bytes are then charged once, with the slack for a
        // growing list.
        countExact(0);
        charge(bytes, kGrowthSlack);
    }
    // One more record whose storage was reserved to its size.
    void countExact(uint64_t bytes)
    {
        if (++m_limits->records > kMaximumRecords)
            fail("the file holds more records than any model has");
        charge(bytes);
    }
    void charge(uint64_t bytes)
    {
        if (!m_limits->bytes.charge(bytes))
            fail("the file would take far more memory than a model of its size needs (the file is damaged or not a model)");
    }
    void charge(uint64_t count, uint64_t each)
    {
        // A product too large for 64 bits is charged as the largest number there is, not as the
        // small one it would wrap to.
        const auto total = checked::mul(count, each);
        charge(total.value_or(std::numeric_limits<uint64_t>::max()));
    }

private:
    const uint8_t *m_p;
    const uint8_t *m_end;
    Limits *m_limits;
};

void expectWire(int wire, int want, const char *what)
{
    if (wire != want)
        fail(std::string(what) + " has the wrong encoding (the file is not a model)");
}

// The string object is charged with list slack, its characters once, since a growing list moves
// strings and leaves their characters in place. Both charges come before the copy, so a text over
// the budget is refused before it takes memory.
std::string readString(Reader &r, int wire, const char *what)
{
    expectWire(wire, Delimited, what);
    const std::string_view v = r.delimited();
    r.count(sizeof(std::string));
    r.charge(v.size());
    return std::string(v);
}

// A repeated scalar field arrives packed (one delimited run) or one value per record.
// A packed run of fixed-width values is reserved at once, so it takes its own size.
template <typename T, typename Decode>
void readRepeated(Reader &r, int wire, int elementWire, std::vector<T> &out, Decode decode)
{
    if (wire == Delimited) {
        const std::string_view bytes = r.delimited();
        Reader run = r.sub(bytes);
        // Zero for varints, whose number is not known until they are decoded; those are charged
        // one by one as the list grows.
        const size_t width = elementWire == Fixed32 ? 4 : elementWire == Fixed64 ? 8 : 0;
        if (width != 0) {
            // A run of 12 bytes of fixed32 is charged and reserved as 3 values. With 10 bytes room
            // is made for 2, and the third read fails at the end of the run.
            r.charge(bytes.size() / width, sizeof(T));
            out.reserve(out.size() + bytes.size() / width);
        }
        while (!run.atEnd()) {
            if (width != 0)
                r.countExact(0);
            else
                r.count(sizeof(T));
            out.push_back(decode(run));
        }
    } else if (wire == elementWire) {
        // A field may come as many single records, or as several runs, so values are added to what
        // the list already holds.
        r.count(sizeof(T));
        out.push_back(decode(r));
    } else {
        fail("a list of numbers has the wrong encoding (the file is not a model)");
    }
}

float asFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double asDouble(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Negative numbers arrive as ten-byte varints in two's complement, so the cast alone brings the
// sign back.
int64_t readInt64(Reader &r) { return int64_t(r.varint()); }
// Cut to 32 bits first and then widened with its sign: 0xFFFFFFFF becomes -1, as does the ten-byte
// form of -1.
int64_t readInt32(Reader &r) { return int64_t(int32_t(uint32_t(r.varint()))); }
float readFloat(Reader &r) { return asFloat(r.fixed32()); }
double readDouble(Reader &r) { return asDouble(r.fixed64()); }
uint64_t readUint64(Reader &r) { return r.varint(); }

// Checks the shape before storage is sized from it: a negative dimension or a product over
// kMaximumTensorElements ends the parse.
int64_t elementsOf(const OnnxTensor &t)
{
    for (int64_t d : t.dims)
        if (d < 0)
            fail("tensor \"" + t.name + "\" has a negative dimension");
    const auto n = checked::elementCount(t.dims, kMaximumTensorElements);
    if (!n)
        fail("tensor \"" + t.name + "\" is larger than any model's weight");
    return int64_t(*n);
}

// Bytes one value takes in raw data. Zero marks a type whose values are not decoded, which
// decodeRaw and isInteger both rely on.
size_t rawElementSize(OnnxDataType t)
{
    switch (t) {
    case OnnxDataType::Float: case OnnxDataType::Int32: case OnnxDataType::Uint32: return 4;
    case OnnxDataType::Double: case OnnxDataType::Int64: case OnnxDataType::Uint64: return 8;
    case OnnxDataType::Float16: case OnnxDataType::Bfloat16: case OnnxDataType::Int16: case OnnxDataType::Uint16: return 2;
    case OnnxDataType::Int8: case OnnxDataType::Uint8: case OnnxDataType::Bool: return 1;
    default: return 0;
    }
}

template <typename T>
T loadRaw(const char *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Widens raw values into one of two lists: the four floating types go to t.floats as float, the
// integer types and booleans to t.ints as int64_t.
void decodeRaw(Reader &r, OnnxTensor &t, std::string_view raw, int64_t n)
{
    const size_t size = rawElementSize(t.dataType);
    // The tensor keeps its name, type and shape but gets no values, and the parse goes on.
    if (size == 0)
        return;
    const auto needed = checked::mul(uint64_t(n), size);
    // The size must match exactly: three Float16 values need 6 bytes, and 5 or 7 are refused. The
    // loops below step through the data without further checks because of this.
    if (!needed || uint64_t(raw.size()) != *needed)
        fail("tensor \"" + t.name + "\" holds " + std::to_string(raw.size()) + " bytes where its shape needs " +
             (needed ? std::to_string(*needed) : std::string("more than a file can")) + " (the file is truncated or damaged)");
    // Charged before the resize, so that a shape over the budget fails before its memory is asked
    // for.
    r.charge(uint64_t(n), t.isFloat() ? sizeof(float) : sizeof(int64_t));
    const char *p = raw.data();
    if (t.isFloat()) {
        t.floats.resize(size_t(n));
        for (int64_t k = 0; k < n; ++k, p += size) {
            switch (t.dataType) {
            case OnnxDataType::Float: t.floats[size_t(k)] = loadRaw<float>(p); break;
            case OnnxDataType::Double: t.floats[size_t(k)] = float(loadRaw<double>(p)); break;
            case OnnxDataType::Float16: t.floats[size_t(k)] = qwen3::halfToFloat(loadRaw<uint16_t>(p)); break;
            // Only Bfloat16 is left here, as isFloat admits four types and three have their own
            // case.
            default: t.floats[size_t(k)] = qwen3::bf16ToFloat(loadRaw<uint16_t>(p)); break;
            }
        }
        return;
    }
    t.ints.resize(size_t(n));
    for (int64_t k = 0; k < n; ++k, p += size) {
        int64_t v = 0;
        switch (t.dataType) {
        case OnnxDataType::Int32: v = loadRaw<int32_t>(p); break;
        case OnnxDataType::Uint32: v = loadRaw<uint32_t>(p); break;
        case OnnxDataType::Int64: v = loadRaw<int64_t>(p); break;
        // Values of 2^63 and above come out negative, as the list holds signed numbers.
        case OnnxDataType::Uint64: v = int64_t(loadRaw<uint64_t>(p)); break;
        case OnnxDataType::Int16: v = loadRaw<int16_t>(p); break;
        case OnnxDataType::Uint16: v = loadRaw<uint16_t>(p); break;
        case OnnxDataType::Int8: v = loadRaw<int8_t>(p); break;
        // Uint8 and Bool, both one unsigned byte.
        default: v = loadRaw<uint8_t>(p); break;
        }
        t.ints[size_t(k)] = v;
    }
}

// Fields may come in any order, so the values are gathered first and turned into the tensor's own
// lists only after the loop, when both type and shape are known. The reader is passed by value:
// the caller's position has already moved past this record.
void parseTensor(Reader r, OnnxTensor &t)
{
    r.count(sizeof(OnnxTensor));
    // A view into the file's bytes, not a copy. It is used up before this function returns, so the
    // tensor does not depend on those bytes afterwards.
    std::string_view raw;
    bool haveRaw = false;
    std::vector<float> floatData;
    std::vector<double> doubleData;
    std::vector<int64_t> int32Data, int64Data;
    std::vector<uint64_t> uint64Data;
    int64_t dataType = 0;
    while (!r.atEnd()) {
        int field, wire;
        r.tag(&field, &wire);
        switch (field) {
        case TensorField::Dims: readRepeated(r, wire, Varint, t.dims, readInt64); break;
        case TensorField::DataType: expectWire(wire, Varint, "a tensor's type"); dataType = readInt32(r); break;
        case TensorField::FloatData: readRepeated(r, wire, Fixed32, floatData, readFloat); break;
        case TensorField::Int32Data: readRepeated(r, wire, Varint, int32Data, readInt32); break;
        case TensorField::Int64Data: readRepeated(r, wire, Varint, int64Data, readInt64); break;
        case TensorField::DoubleData: readRepeated(r, wire, Fixed64, doubleData, readDouble); break;
        case TensorField::Uint64Data: readRepeated(r, wire, Varint, uint64Data, readUint64); break;
        case TensorField::Name: t.name = readString(r, wire, "a tensor's name"); break;
        case TensorField::RawData: expectWire(wire, Delimited, "a tensor's data"); raw = r.delimited(); haveRaw = true; break;
        case TensorField::Segment: fail("tensor split into segments (not supported)");
        case TensorField::ExternalData:
            fail("tensor \"" + t.name + "\" keeps its values in another file (external data is not read)");
        case TensorField::DataLocation:
            expectWire(wire, Varint, "a tensor's data location");
            // Zero means the values are in this file, so a record that states it is accepted.
            if (r.varint() != 0)
                fail("tensor \"" + t.name + "\" keeps its values in another file (external data is not read)");
            break;
        default: r.skip(wire); break;
        }
    }
    // Checked as a number before the cast, so an unknown type is reported by its number. Bfloat16
    // is the highest one accepted.
    if (dataType < 0 || dataType > int64_t(OnnxDataType::Bfloat16))
        fail("tensor \"" + t.name + "\" has an unknown element type " + std::to_string(dataType));
    t.dataType = OnnxDataType(dataType);
    const int64_t n = elementsOf(t);
    // Raw data takes precedence: typed lists found beside it are dropped.
    if (haveRaw) {
        decodeRaw(r, t, raw, n);
        return;
    }
    // A tensor that came with no values at all passes only when its shape has zero elements.
    auto check = [&](size_t have) {
        if (uint64_t(have) != uint64_t(n))
            fail("tensor \"" + t.name + "\" holds " + std::to_string(have) + " values where its shape needs " +
                 std::to_string(n) + " (the file is truncated or damaged)");
    };
    switch (t.dataType) {
    case OnnxDataType::Float:
        check(floatData.size());
        // Moved without a further charge, since readRepeated has already charged this list.
        t.floats = std::move(floatData);
        break;
    case OnnxDataType::Double:
        check(doubleData.size());
        // A second list is made here while the doubles are still held, so it is charged on top of
        // them.
        r.charge(doubleData.size(), sizeof(float));
        t.floats.assign(doubleData.begin(), doubleData.end());
        break;
    case OnnxDataType::Float16: case OnnxDataType::Bfloat16:
        // Stored one 16-bit pattern per int32.
        check(int32Data.size());
        r.charge(int32Data.size(), sizeof(float));
        // The low 16 bits are the pattern: 15360 is 0x3C00, which is 1.0 as Float16.
        for (int64_t bits : int32Data)
            t.floats.push_back(t.dataType == OnnxDataType::Float16 ? qwen3::halfToFloat(uint16_t(bits))
                                                                    : qwen3::bf16ToFloat(uint16_t(bits)));
        break;
    case OnnxDataType::Int64:
        check(int64Data.size());
        t.ints = std::move(int64Data);
        break;
    // Both unsigned types share the 64-bit list. They are copied into a signed one, so a Uint64 of
    // 2^63 or more turns negative.
    case OnnxDataType::Uint32: case OnnxDataType::Uint64:
        check(uint64Data.size());
        r.charge(uint64Data.size(), sizeof(int64_t));
        t.ints.assign(uint64Data.begin(), uint64Data.end());
        break;
    // readInt32 has already widened these with their sign, so the list can be moved as it is.
    case OnnxDataType::Int32: case OnnxDataType::Int16: case OnnxDataType::Int8: case OnnxDataType::Uint16:
    case OnnxDataType::Uint8: case OnnxDataType::Bool:
        check(int32Data.size());
        t.ints = std::move(int32Data);
        break;
    // As with raw data, a type that is not decoded keeps its shape and has no values.
    default:
        break;
    }
}

// Declared ahead because graphs and attributes hold each other: parseGraph calls parseNode, which
// calls parseAttribute, which comes back here.
void parseGraph(Reader r, OnnxGraph &g, int depth);

// Fills whichever value fields the record holds, whatever its stated type. Single values are
// replaced when a field comes again, while lists grow. depth is that of the graph around the node.
void parseAttribute(Reader r, OnnxAttribute &a, int depth)
{
    r.count(sizeof(OnnxAttribute));
    while (!r.atEnd()) {
        int field, wire;
        r.tag(&field, &wire);
        switch (field) {
        case AttributeField::Name: a.name = readString(r, wire, "an attribute's name"); break;
        case AttributeField::Type: expectWire(wire, Varint, "an attribute's type"); a.type = OnnxAttributeType(readInt32(r)); break;
        case AttributeField::F: expectWire(wire, Fixed32, "an attribute's number"); a.f = readFloat(r); break;
        case AttributeField::I: expectWire(wire, Varint, "an attribute's number"); a.i = readInt64(r); break;
        case AttributeField::S: a.s = readString(r, wire, "an attribute's text"); break;
        case AttributeField::T:
            expectWire(wire, Delimited, "an attribute's tensor");
            a.t = std::make_shared<OnnxTensor>();
            parseTensor(r.sub(r.delimited()), *a.t);
            break;
        case AttributeField::G:
            expectWire(wire, Delimited, "an attribute's graph");
            a.g = std::make_shared<OnnxGraph>();
            // Only a step into a nested graph adds to the depth; tensors and nodes do not, as they
            // cannot recurse by themselves.
            parseGraph(r.sub(r.delimited()), *a.g, depth + 1);
            break;
        case AttributeField::Floats: readRepeated(r, wire, Fixed32, a.floats, readFloat); break;
        case AttributeField::Ints: readRepeated(r, wire, Varint, a.ints, readInt64); break;
        case AttributeField::Strings: a.strings.push_back(readString(r, wire, "an attribute's text")); break;
        case AttributeField::Tensors:
            expectWire(wire, Delimited, "an attribute's tensor");
            a.tensors.emplace_back();
            parseTensor(r.sub(r.delimited()), a.tensors.back());
            break;
        case AttributeField::Graphs:
            expectWire(wire, Delimited, "an attribute's graph");
            a.graphs.push_back(std::make_shared<OnnxGraph>());
            parseGraph(r.sub(r.delimited()), *a.graphs.back(), depth + 1);
            break;
        default: r.skip(wire); break;
        }
    }
}

// Input and output names are added in file order, empty ones included, because operators tell
// their inputs apart by position and ONNX marks an omitted one with an empty name.
void parseNode(Reader r, OnnxNode &n, int depth)
{
    r.count(sizeof(OnnxNode));
    while (!r.atEnd()) {
        int field, wire;
        r.tag(&field, &wire);
        switch (field) {
        case NodeField::Input: n.inputs.push_back(readString(r, wire, "a node's input")); break;
        case NodeField::Output: n.outputs.push_back(readString(r, wire, "a node's output")); break;
        case NodeField::Name: n.name = readString(r, wire, "a node's name"); break;
        case NodeField::OpType: n.opType = readString(r, wire, "a node's operator"); break;
        case NodeField::Domain: n.domain = readString(r, wire, "a node's domain"); break;
        case NodeField::Attribute:
            expectWire(wire, Delimited, "a node's attribute");
            // Made in place and filled through a reference to the list's last element. That holds
            // because parseAttribute does not add to this node's list, which could move the
            // element.
            n.attributes.emplace_back();
            parseAttribute(r.sub(r.delimited()), n.attributes.back(), depth);
            break;
        default: r.skip(wire); break;
        }
    }
}

// Keeps the name alone; the type and shape beside it are skipped. A record without a name gives an
// empty string, so the positions of the others stay right.
std::string valueInfoName(Reader r)
{
    std::string name;
    while (!r.atEnd()) {
        int field, wire;
        r.tag(&field, &wire);
        if (field == ValueInfoField::Name)
            name = readString(r, wire, "a value's name");
        else
            r.skip(wire);
    }
    return name;
}

void parseGraph(Reader r, OnnxGraph &g, int depth)
{
    // Tested on entry, before a record is read, which bounds the recursion and so the stack a
    // nested file can use. The main graph is depth 0.
    if (depth > OnnxModelFile::kMaximumGraphDepth)
        fail("graphs are nested more deeply than any model needs");
    r.count(sizeof(OnnxGraph));
    while (!r.atEnd()) {
        int field, wire;
        r.tag(&field, &wire);
        switch (field) {
        case GraphField::Node:
            expectWire(wire, Delimited, "a node");
            g.nodes.emplace_back();
            parseNode(r.sub(r.delimited()), g.nodes.back(), depth);
            break;
        case GraphField::Name: g.name = readString(r, wire, "a graph's name"); break;
        case GraphField::Initializer:
            expectWire(wire, Delimited, "a weight");
            g.initializers.emplace_back();
            parseTensor(r.sub(r.delimited()), g.initializers.back());
            break;
        // Refused rather than skipped: a node that uses the weight would otherwise be left without
        // its values and without a reason.
        case GraphField::SparseInitializer: fail("sparse weights are not supported");
        case GraphField::Input:
            expectWire(wire, Delimited, "a graph's input");
            g.inputs.push_back(valueInfoName(r.sub(r.delimited())));
            break;
        case GraphField::Output:
            expectWire(wire, Delimited, "a graph's output");
            g.outputs.push_back(valueInfoName(r.sub(r.delimited())));
            break;
        default: r.skip(wire); break;
        }
    }
}

} // namespace

// No dimensions means a scalar and gives 1; a zero dimension gives 0. For parsed tensors
// elementsOf has already refused negative dimensions.
int64_t OnnxTensor::elements() const
{
    int64_t n = 1;
    for (int64_t d : dims)
        n *= d;
    return n;
}

bool OnnxTensor::isFloat() const
{
    return dataType == OnnxDataType::Float || dataType == OnnxDataType::Double || dataType == OnnxDataType::Float16 ||
           dataType == OnnxDataType::Bfloat16;
}

// Bool counts as an integer here, in line with its values being in ints. Types that are not
// decoded are neither integer nor float.
bool OnnxTensor::isInteger() const
{
    return rawElementSize(dataType) != 0 && !isFloat();
}

// Searches in file order and returns the first match, or null. The pointer is into the node's own
// list and lasts only while that is unchanged.
const OnnxAttribute *OnnxNode::attribute(const std::string &attributeName) const
{
    for (const auto &a : attributes)
        if (a.name == attributeName)
            return &a;
    return nullptr;
}

// The fallback stands in for a missing name only; an attribute that exists gives its integer field
// whatever its type.
int64_t OnnxNode::intAttribute(const std::string &attributeName, int64_t fallback) const
{
    const auto *a = attribute(attributeName);
    return a ? a->i : fallback;
}

// Returns a copy. A missing attribute and one with an empty list look the same to the caller.
std::vector<int64_t> OnnxNode::intsAttribute(const std::string &attributeName) const
{
    const auto *a = attribute(attributeName);
    return a ? a->ints : std::vector<int64_t>{};
}

bool OnnxModelFile::open(const QString &path, QString *error)
{
    QFile file(path);
    // Keeps the bare reason in m_failure and puts the path in front only for the caller's text,
    // which may be null.
    auto refuse = [&](const QString &why) {
        m_failure = why;
        if (error)
            *error = path + QStringLiteral(": ") + why;
        return false;
    };
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    // Tested before the read, so an oversized file is turned away without taking memory for it.
    if (file.size() > kMaximumFileBytes)
        return refuse(QStringLiteral("the file is larger than a model file can be"));
    const QByteArray bytes = file.readAll();
    if (bytes.size() != file.size())
        return refuse(QStringLiteral("the file could not be read whole"));
    QString why;
    // parse resets the whole object, m_failure included, so refuse must record its reason after
    // this call and not before.
    if (!parse(bytes, &why))
        return refuse(why);
    return true;
}

// Starts from an empty model, so a second call does not mix two files, and empties it again on
// failure so no half-read graph is left. The bytes need to last only for the call, as names and
// values are copied out.
bool OnnxModelFile::parse(const QByteArray &bytes, QString *error)
{
    *this = OnnxModelFile();
    // A 10 MiB file may decode to 44 MiB: four times its size plus 4 MiB.
    Limits limits{0, checked::Budget(uint64_t(bytes.size()) * kDecodedBytesPerFileByte + kDecodedBytesBeyondFile)};
    try {
        if (bytes.isEmpty())
            fail("the file is empty");
        const auto *begin = reinterpret_cast<const uint8_t *>(bytes.constData());
        Reader r(begin, begin + bytes.size(), &limits);
        bool haveGraph = false;
        while (!r.atEnd()) {
            int field, wire;
            r.tag(&field, &wire);
            switch (field) {
            case ModelField::IrVersion: expectWire(wire, Varint, "the format version"); m_irVersion = readInt64(r); break;
            case ModelField::ProducerName: m_producerName = readString(r, wire, "the producer's name"); break;
            case ModelField::Graph:
                expectWire(wire, Delimited, "the graph");
                // A second graph would be added to the first one's lists, as parseGraph appends to
                // what it is given.
                if (haveGraph)
                    fail("the file holds two graphs");
                parseGraph(r.sub(r.delimited()), m_graph, 0);
                haveGraph = true;
                break;
            case ModelField::OpsetImport: {
                expectWire(wire, Delimited, "an operator set");
                Reader o = r.sub(r.delimited());
                std::string domain;
                int64_t version = 0;
                while (!o.atEnd()) {
                    int f, w;
                    o.tag(&f, &w);
                    // A version in another encoding is skipped, which leaves it at 0. When a
                    // domain is listed twice, the later version stands.
                    if (f == OpsetField::Domain)
                        domain = readString(o, w, "an operator set's domain");
                    else if (f == OpsetField::Version && w == Varint)
                        version = readInt64(o);
                    else
                        o.skip(w);
                }
                m_opsets[domain] = version;
                break;
            }
            default: r.skip(wire); break;
            }
        }
        // Tested after the loop because the records may come in any order.
        if (!haveGraph || m_irVersion <= 0)
            fail("the file is not a model (no format version or no graph)");
        if (m_graph.nodes.empty())
            fail("the model's graph has no operations");
    } catch (const ParseError &e) {
        const QString why = QString::fromStdString(e.why);
        *this = OnnxModelFile();
        // Set after the reset above, which would otherwise clear it.
        m_failure = why;
        if (error)
            *error = why;
        return false;
    } catch (const std::bad_alloc &) {
        // Nothing to say of the file (its budget bounds what it asks for): the caller
        // tells the shortage as what it is.
        *this = OnnxModelFile();
        throw;
    } catch (...) {
        // The standard library's own texts mean nothing to a user.
        *this = OnnxModelFile();
        m_failure = QStringLiteral("the file is damaged or not a model");
        if (error)
            *error = m_failure;
        return false;
    }
    // Waits for the whole graph: the index keeps addresses of list elements, and those move while
    // the lists still grow.
    indexWeights(m_graph);
    return true;
}

// Puts the names of all nested graphs into one flat map. emplace leaves an existing entry alone,
// so the first tensor under a name wins, and a graph's own initializers go in before its constants
// and the graphs inside its nodes.
void OnnxModelFile::indexWeights(const OnnxGraph &graph)
{
    for (const auto &t : graph.initializers)
        if (!t.name.empty())
            m_weights.emplace(t.name, &t);
    for (const auto &n : graph.nodes) {
        // A constant's tensor is filed under the node's output name, the name other nodes use as
        // their input, so it is found just like an initializer. Constants given in another form
        // than a "value" tensor are not indexed.
        if (n.opType == "Constant" && n.outputs.size() == 1)
            if (const auto *v = n.attribute("value"); v && v->t)
                m_weights.emplace(n.outputs.front(), v->t.get());
        for (const auto &a : n.attributes) {
            if (a.g)
                indexWeights(*a.g);
            for (const auto &sub : a.graphs)
                indexWeights(*sub);
        }
    }
}

// Null when no weight has the name. The tensor belongs to this object's graph and is gone once the
// object is parsed into again.
const OnnxTensor *OnnxModelFile::findWeight(const std::string &name) const
{
    auto it = m_weights.find(name);
    return it == m_weights.end() ? nullptr : it->second;
}

// Looks through all names until one fits: "proj.weight" finds "layer0.proj.weight". With several
// matches the map's order decides, so the suffix should be long enough to single one out.
const OnnxTensor *OnnxModelFile::findWeightEndingWith(const std::string &suffix) const
{
    for (const auto &[name, tensor] : m_weights)
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return tensor;
    return nullptr;
}

} // namespace brintovale::onnx
