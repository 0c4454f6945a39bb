// The ONNX reader, and on every file it accepts the loaders that read one: the
// segmentation export's translation, the segmentation network and Silero's
// network. The mutator parses the protobuf by the messages the reader knows and
// rewrites dimensions, numbers and raw data lengths, repeats records and nests
// graphs, then writes it back with consistent lengths (or, now and then, the raw
// bytes are mutated as they are).
#include "fuzz/FuzzMutations.h"
#include "Platform/SpeechModels/Onnx/OnnxModelFile.h"
#include "Platform/SpeechModels/Pyannote/OnnxSegmentation.h"
#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"
#include "Platform/SpeechModels/Silero/SileroVadNetwork.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <string>
#include <vector>

using namespace brintovale;

namespace {

// Turns an input into a tree of protobuf fields, makes one edit in it and serialises the tree
// again. The custom mutator drives this: parse builds the tree, with childType deciding which
// delimited fields to open as messages, mutateTree edits a copy through the pointers collect
// gathers, and write recomputes the lengths from the inside out. LLVMFuzzerTestOneInput is the
// separate entry that runs an input through the loaders. Type names the message a field holds, and
// Opaque marks content kept as it is.
enum Type { Opaque, Model, Graph, Node, Attribute, Tensor };

// One record. Wire types 0, 1 and 5 use value; wire type 2 uses kids when type is a message and
// bytes when it is Opaque.
struct Field {
    uint32_t number = 0;
    int wire = 0;
    uint64_t value = 0;   // varint and fixed
    std::string bytes;    // delimited, when not a message
    Type type = Opaque;   // of a delimited field parsed as a message
    std::vector<Field> kids;
};

// The field numbers form a cycle: a Graph's field 1 is a Node, whose field 5 is an Attribute,
// whose field 6 is again a Graph. That is what lets graphs nest.
Type childType(Type parent, uint32_t field)
{
    switch (parent) {
    case Model: return field == 7 ? Graph : Opaque;
    case Graph: return field == 1 ? Node : field == 5 ? Tensor : Opaque;
    case Node: return field == 5 ? Attribute : Opaque;
    case Attribute: return field == 5 || field == 10 ? Tensor : field == 6 || field == 11 ? Graph : Opaque;
    default: return Opaque;
    }
}

// Reads seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Fails when the
// input ends early or the tenth byte still asks for more; p has moved on by then, so callers give
// up on the message.
bool varint(const uint8_t *&p, const uint8_t *end, uint64_t *v)
{
    *v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const uint8_t b = *p++;
        *v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

// Appends the records of one message to out, and may leave some there on failure. A nested message
// that fails does not fail its parent, which keeps it as plain bytes; the depth limit bounds the
// recursion in the same way.
bool parse(Type type, const uint8_t *p, const uint8_t *end, std::vector<Field> &out, int depth)
{
    if (depth > 40)
        return false;
    while (p < end) {
        uint64_t tag;
        // Field number 0 is not valid in protobuf, and a tag must fit 32 bits.
        if (!varint(p, end, &tag) || (tag >> 3) == 0 || (tag >> 32))
            return false;
        Field f;
        f.number = uint32_t(tag >> 3);
        f.wire = int(tag & 7);
        switch (f.wire) {
        case 0:
            if (!varint(p, end, &f.value))
                return false;
            break;
        case 1:
        case 5: {
            const size_t n = f.wire == 1 ? 8 : 4;
            if (size_t(end - p) < n)
                return false;
            // Fills the first n bytes of a zeroed value; write copies the same bytes back, so the
            // number survives unchanged on either byte order.
            std::memcpy(&f.value, p, n);
            p += n;
            break;
        }
        case 2: {
            uint64_t n;
            // The length is checked against what is left before it is added to p, so p + n cannot
            // pass end.
            if (!varint(p, end, &n) || n > uint64_t(end - p))
                return false;
            const Type t = childType(type, f.number);
            // Splitting the list lets an edit reach a single dimension. The bytes 03 80 01 become
            // two fields, 3 and 128, which write emits unpacked as 08 03 08 80 01.
            if (type == Tensor && f.number == 1) {
                // Packed dimensions: kept as one varint field per dimension.
                const uint8_t *q = p, *qe = p + n;
                while (q < qe) {
                    Field d;
                    d.number = 1;
                    if (!varint(q, qe, &d.value))
                        return false;
                    out.push_back(d);
                }
                p += n;
                // The dimensions are already in out, so the push at the end of the loop must be
                // skipped.
                continue;
            }
            if (t != Opaque && parse(t, p, p + n, f.kids, depth + 1))
                f.type = t;
            else
                f.bytes.assign(reinterpret_cast<const char *>(p), size_t(n));
            p += n;
            break;
        }
        default: return false;
        }
        out.push_back(std::move(f));
    }
    return true;
}

// The loop body runs before the test, so that 0 still gives one byte.
void putVarint(std::string &out, uint64_t v)
{
    do {
        uint8_t c = v & 0x7F;
        v >>= 7;
        if (v)
            c |= 0x80;
        out.push_back(char(c));
    } while (v);
}

void write(const std::vector<Field> &fields, std::string &out)
{
    for (const Field &f : fields) {
        putVarint(out, uint64_t(f.number) << 3 | uint64_t(f.wire));
        switch (f.wire) {
        case 0: putVarint(out, f.value); break;
        case 1: out.append(reinterpret_cast<const char *>(&f.value), 8); break;
        case 5: out.append(reinterpret_cast<const char *>(&f.value), 4); break;
        default: {
            // The length stands before the content, so the body is built first and then measured.
            std::string body;
            if (f.type != Opaque)
                write(f.kids, body);
            else
                body = f.bytes;
            putVarint(out, body.size());
            out += body;
        }
        }
    }
}

// Pairs each field with the type of the message around it, not its own. The pointers reach into
// the vectors of the tree, so adding or removing a record can invalidate them; mutateTree
// therefore gathers them anew for each single edit.
void collect(std::vector<Field> &fields, Type type, std::vector<std::pair<Field *, Type>> &all,
             std::vector<std::vector<Field> *> &lists)
{
    lists.push_back(&fields);
    for (Field &f : fields) {
        all.emplace_back(&f, type);
        if (f.type != Opaque)
            collect(f.kids, f.type, all, lists);
    }
}

bool mutateTree(std::vector<Field> &root, std::mt19937_64 &rng, size_t maxSize)
{
    std::vector<std::pair<Field *, Type>> all;
    std::vector<std::vector<Field> *> lists;
    collect(root, Model, all, lists);
    if (all.empty())
        return false;
    auto pick = [&](auto accept) -> Field * {
        std::vector<Field *> found;
        for (auto &[f, t] : all)
            if (accept(*f, t))
                found.push_back(f);
        return found.empty() ? nullptr : found[rng() % found.size()];
    };
    switch (rng() % 8) {
    case 0: case 1: { // a tensor's dimension, type or count
        Field *f = pick([](const Field &f, Type t) { return t == Tensor && f.wire == 0; });
        if (!f)
            return false;
        f->value = rng() % 3 ? fuzz::edgeValue(rng) : rng() % 1024;
        return true;
    }
    case 2: { // any number
        Field *f = pick([](const Field &f, Type) { return f.wire == 0; });
        if (!f)
            return false;
        f->value = fuzz::edgeValue(rng);
        return true;
    }
    case 3: { // a dimension more or fewer
        // Here the field's own type is tested, to get the tensor itself; the cases that edit its
        // contents test the surrounding type t.
        Field *t = pick([](const Field &f, Type) { return f.type == Tensor; });
        if (!t)
            return false;
        if (rng() % 2) {
            Field d;
            d.number = 1;
            d.value = rng() % 2 ? fuzz::edgeValue(rng) : rng() % 600;
            t->kids.insert(t->kids.begin() + long(rng() % (t->kids.size() + 1)), d);
        } else {
            // Removes the first dimension; a tensor without one stays as it is and still counts as
            // edited.
            for (size_t i = 0; i < t->kids.size(); ++i)
                if (t->kids[i].number == 1) {
                    t->kids.erase(t->kids.begin() + long(i));
                    break;
                }
        }
        return true;
    }
    case 4: { // raw data longer or shorter than its shape
        Field *f = pick([](const Field &f, Type t) { return t == Tensor && f.number == 9 && f.wire == 2; });
        if (!f)
            return false;
        // One time in three the data is emptied. Otherwise 100 bytes become 0 to 215, with zeros
        // as padding.
        const size_t n = rng() % 3 == 0 ? 0 : size_t(rng() % (f->bytes.size() * 2 + 16));
        f->bytes.resize(std::min(n, maxSize / 2), '\0');
        return true;
    }
    case 5: { // a record repeated many times
        std::vector<Field> *l = lists[rng() % lists.size()];
        if (l->empty())
            return false;
        // A copy, not a reference, because push_back can move the list's storage.
        const Field copy = (*l)[rng() % l->size()];
        std::string one;
        write({copy}, one);
        // As many as fit the input's limit (a copied weight can be megabytes).
        const size_t times = std::min(size_t(1) << (rng() % 14), maxSize / std::max<size_t>(one.size(), 1));
        for (size_t i = 0; i < times; ++i)
            l->push_back(copy);
        return true;
    }
    case 6: { // a graph nested in a node's attribute, several deep
        Field *g = pick([](const Field &f, Type) { return f.type == Graph; });
        if (!g)
            return false;
        std::string one;
        write({*g}, one);
        if (one.size() > maxSize / 2)
            return false;
        Field inner = *g;
        inner.number = 6;
        const int levels = 1 + int(rng() % 24);
        // Each round wraps inner in an attribute, a node and a graph. The outermost graph is only
        // a carrier: its node is added to g, so one level gives g a node whose attribute holds a
        // copy of g. Deep results pass parse's limit of 40, and a later parse keeps the innermost
        // part as bytes.
        for (int i = 0; i < levels; ++i) {
            Field attribute;
            attribute.number = 5;
            attribute.wire = 2;
            attribute.type = Attribute;
            attribute.kids.push_back(inner);
            Field node;
            node.number = 1;
            node.wire = 2;
            node.type = Node;
            node.kids.push_back(attribute);
            Field graph;
            graph.number = 6;
            graph.wire = 2;
            graph.type = Graph;
            graph.kids.push_back(node);
            inner = graph;
        }
        g->kids.push_back(inner.kids.front());
        return true;
    }
    default: { // a record dropped
        std::vector<Field> *l = lists[rng() % lists.size()];
        if (l->empty())
            return false;
        l->erase(l->begin() + long(rng() % l->size()));
        return true;
    }
    }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    std::mt19937_64 rng(seed);
    std::vector<Field> root;
    if (rng() % 8 != 0 && parse(Model, data, data + size, root, 0)) {
        for (int tries = 0; tries < 4; ++tries) {
            // Each try starts from the parsed tree, so a refused or oversized edit leaves nothing
            // behind, while rng moves on to another choice.
            std::vector<Field> copy = root;
            if (!mutateTree(copy, rng, maxSize))
                continue;
            std::string out;
            write(copy, out);
            // The buffer holds maxSize bytes, so a larger result is dropped. An empty one can come
            // from removing the last record.
            if (out.size() <= maxSize && out.size() > 0) {
                std::memcpy(data, out.data(), out.size());
                return out.size();
            }
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fromRawData does not copy, so bytes is valid only while the fuzzer's buffer is, which covers
    // this call.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    onnx::OnnxModelFile file;
    QString why;
    if (!file.parse(bytes, &why))
        return 0;
    pyannote::TensorMap tensors;
    if (pyannote::readSegmentationOnnx(file, &tensors, &why))
        pyannote::SegmentationNetwork::fromTensors(tensors, &why);
    // Runs whether or not the file could be read as a segmentation export.
    silero::SileroVadNetwork::fromFile(file, QStringLiteral("fuzz.onnx"), &why);
    return 0;
}
