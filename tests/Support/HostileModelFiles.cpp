#include "tests/Support/HostileModelFiles.h"

#include <cstring>

namespace brintovale::test::hostile {

namespace {

void le(QByteArray &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

// ---- pickle ----

struct Pickle {
    QByteArray b;
    void op(char c) { b.append(c); }
    void text(const std::string &s)
    {
        op('X');
        le(b, s.size(), 4);
        b.append(s.data(), qsizetype(s.size()));
    }
    void integer(int64_t v)
    {
        if (v >= 0 && v < 256) {
            op('K');
            b.append(char(v));
        } else {
            op(char(0x8a)); // LONG1, 8 bytes
            b.append(char(8));
            le(b, uint64_t(v), 8);
        }
    }
    void global(const char *module, const char *name)
    {
        op('c');
        b.append(module).append('\n').append(name).append('\n');
    }
    void tupleOf(const std::vector<int64_t> &v)
    {
        op('(');
        for (int64_t x : v)
            integer(x);
        op('t');
    }
};

QByteArray statePickle(const std::vector<TensorRecord> &tensors)
{
    Pickle p;
    p.op(char(0x80));
    p.b.append(char(2));
    p.global("collections", "OrderedDict");
    p.op(')');
    p.op('R');
    p.op('(');
    for (const TensorRecord &t : tensors) {
        p.text(t.name);
        p.global("torch._utils", "_rebuild_tensor_v2");
        p.op('(');
        p.op('(');
        p.text("storage");
        p.global("torch", "FloatStorage");
        p.text(t.storage);
        p.text("cpu");
        p.integer(t.storageElements);
        p.op('t');
        p.op('Q');
        p.integer(t.offset);
        p.tupleOf(t.size);
        p.tupleOf(t.stride);
        p.op(char(0x89)); // requires_grad False
        p.global("collections", "OrderedDict");
        p.op(')');
        p.op('R');
        p.op('t');
        p.op('R');
    }
    p.op('u');
    p.op('.');
    return p.b;
}

// ---- protobuf ----

struct Proto {
    QByteArray b;
    void varint(uint64_t v)
    {
        do {
            uint8_t c = v & 0x7F;
            v >>= 7;
            if (v)
                c |= 0x80;
            b.append(char(c));
        } while (v);
    }
    void tag(int field, int wire) { varint(uint64_t(field) << 3 | uint64_t(wire)); }
    void number(int field, uint64_t v)
    {
        tag(field, 0);
        varint(v);
    }
    void bytes(int field, const QByteArray &v)
    {
        tag(field, 2);
        varint(uint64_t(v.size()));
        b.append(v);
    }
    void text(int field, const std::string &s) { bytes(field, QByteArray(s.data(), qsizetype(s.size()))); }
};

QByteArray floatTensor(const std::string &name, const std::vector<int64_t> &dims, qint64 rawBytes = -1)
{
    Proto t;
    int64_t n = 1;
    for (int64_t d : dims) {
        t.number(1, uint64_t(d));
        n *= d;
    }
    t.number(2, 1); // FLOAT
    t.text(8, name);
    t.bytes(9, QByteArray(rawBytes >= 0 ? rawBytes : qsizetype(n) * 4, '\0'));
    return t.b;
}

QByteArray node(const std::string &op, const std::vector<std::string> &inputs, const std::string &output,
                int64_t hiddenSize = 0)
{
    Proto n;
    for (const auto &i : inputs)
        n.text(1, i);
    n.text(2, output);
    n.text(3, op + "_" + output);
    n.text(4, op);
    if (hiddenSize) {
        Proto a;
        a.text(1, "hidden_size");
        a.number(3, uint64_t(hiddenSize));
        a.number(20, 2); // INT
        n.bytes(5, a.b);
    }
    return n.b;
}

QByteArray model(const QByteArray &graph)
{
    Proto m;
    m.number(1, 8); // format version
    m.text(2, "fixture");
    Proto opset;
    opset.text(1, "");
    opset.number(2, 17);
    m.bytes(8, opset.b);
    m.bytes(7, graph);
    return m.b;
}

} // namespace

QByteArray zipOf(const std::vector<std::pair<std::string, QByteArray>> &entries)
{
    QByteArray out, directory;
    for (const auto &[entryName, data] : entries) {
        const std::string name = "archive/" + entryName;
        const uint64_t local = uint64_t(out.size());
        le(out, 0x04034b50, 4);
        le(out, 20, 2);
        le(out, 0, 2);
        le(out, 0, 2); // stored
        le(out, 0, 4);
        le(out, 0, 4); // crc (not checked by the reader)
        le(out, uint64_t(data.size()), 4);
        le(out, uint64_t(data.size()), 4);
        le(out, name.size(), 2);
        le(out, 0, 2);
        out.append(name.data(), qsizetype(name.size()));
        out.append(data);
        le(directory, 0x02014b50, 4);
        le(directory, 20, 2);
        le(directory, 20, 2);
        le(directory, 0, 2);
        le(directory, 0, 2);
        le(directory, 0, 4);
        le(directory, 0, 4);
        le(directory, uint64_t(data.size()), 4);
        le(directory, uint64_t(data.size()), 4);
        le(directory, name.size(), 2);
        le(directory, 0, 2);
        le(directory, 0, 2);
        le(directory, 0, 2);
        le(directory, 0, 2);
        le(directory, 0, 4);
        le(directory, local, 4);
        directory.append(name.data(), qsizetype(name.size()));
    }
    const uint64_t dirOffset = uint64_t(out.size());
    out.append(directory);
    le(out, 0x06054b50, 4);
    le(out, 0, 4);
    le(out, entries.size(), 2);
    le(out, entries.size(), 2);
    le(out, uint64_t(directory.size()), 4);
    le(out, dirOffset, 4);
    le(out, 0, 2);
    return out;
}

QByteArray checkpoint(const std::vector<TensorRecord> &tensors, const std::vector<std::pair<std::string, QByteArray>> &storages)
{
    std::vector<std::pair<std::string, QByteArray>> entries{{"data.pkl", statePickle(tensors)}};
    for (const auto &[key, bytes] : storages)
        entries.emplace_back("data/" + key, bytes);
    entries.emplace_back("version", QByteArray("3\n"));
    return zipOf(entries);
}

QByteArray checkpointWithPickle(const QByteArray &pickle) { return zipOf({{"data.pkl", pickle}, {"version", "3\n"}}); }

QByteArray segmentationOnnx(const std::vector<int64_t> &firstW, int64_t emptyNodes)
{
    Proto g;
    g.text(2, "segmentation");
    std::vector<QByteArray> initializers;
    auto weight = [&](const std::string &name, const std::vector<int64_t> &dims) {
        initializers.push_back(floatTensor(name, dims));
        return name;
    };
    const int64_t normChannels[4] = {1, 80, 60, 60};
    std::string x = "wave";
    for (int i = 0; i < 4; ++i) {
        const std::string p = "norm" + std::to_string(i);
        g.bytes(1, node("InstanceNormalization",
                        {x, weight(p + ".weight", {normChannels[i]}), weight(p + ".bias", {normChannels[i]})}, p));
        x = p;
        if (i == 0)
            g.bytes(1, node("Conv", {x, weight("conv0.weight", {80, 1, 251})}, x = "conv0"));
        else if (i < 3)
            g.bytes(1, node("Conv",
                            {x, weight("conv" + std::to_string(i) + ".weight", {60, i == 1 ? 80 : 60, 5}),
                             weight("conv" + std::to_string(i) + ".bias", {60})},
                            x = "conv" + std::to_string(i)));
    }
    for (int layer = 0; layer < 4; ++layer) {
        const std::string p = "lstm" + std::to_string(layer);
        const std::vector<int64_t> W = layer == 0 ? firstW : std::vector<int64_t>{2, 512, 256};
        g.bytes(1, node("LSTM", {x, weight(p + ".W", W), weight(p + ".R", {2, 512, 128}), weight(p + ".B", {2, 1024})}, p, 128));
        x = p;
    }
    const int64_t products[3][2] = {{256, 128}, {128, 128}, {128, 7}};
    for (int i = 0; i < 3; ++i) {
        const std::string p = "linear" + std::to_string(i);
        g.bytes(1, node("MatMul", {x, weight(p + ".weight", {products[i][0], products[i][1]})}, p));
        g.bytes(1, node("Add", {p, weight(p + ".bias", {products[i][1]})}, p + ".out"));
        x = p + ".out";
    }
    for (const QByteArray &t : initializers)
        g.bytes(5, t);
    g.b.reserve(g.b.size() + qsizetype(emptyNodes) * 2);
    for (int64_t i = 0; i < emptyNodes; ++i)
        g.b.append("\x0a\x00", 2);
    return model(g.b);
}

QByteArray onnxWithWeight(const std::vector<int64_t> &dims, int rawBytes)
{
    Proto g;
    g.bytes(1, node("Identity", {"w"}, "y"));
    g.bytes(5, floatTensor("w", dims, rawBytes));
    return model(g.b);
}

std::vector<Fixture> faults()
{
    std::vector<Fixture> out;
    {
        QByteArray p("\x80\x02N", 3);
        p.append(QByteArray(2'000'000, char(0x85)));
        p.append('.');
        out.push_back({"2,000,000 nested one-tuples", false, checkpointWithPickle(p)});
    }
    const QByteArray small(64, '\0');
    // Eight steps of 2^61 + 1 are 2^64 + 8: a reach computed without a check wraps
    // to 8, inside the storage, while the second element lies 2^63 bytes on.
    out.push_back({"a stride whose reach wraps", false,
                   checkpoint({{"resnet.conv1.weight", "0", 16, 0, {9}, {(int64_t(1) << 61) + 1}}}, {{"0", small}})});
    // 2^62 fp32 elements are 2^64 bytes, which wraps to 0; the view then reads 4 MiB.
    out.push_back({"a storage of 2^62 elements", false,
                   checkpoint({{"resnet.conv1.weight", "0", int64_t(1) << 62, 0, {int64_t(1) << 20}, {1}}}, {{"0", small}})});
    out.push_back({"stride 0 over 2^28 elements", false,
                   checkpoint({{"resnet.conv1.weight", "0", 1, 0, {int64_t(1) << 14, int64_t(1) << 14}, {0, 0}}}, {{"0", small}})});
    {
        std::vector<TensorRecord> views;
        for (int i = 0; i < 256; ++i)
            views.push_back({"view." + std::to_string(i), "0", 262144, 0, {262144}, {1}});
        out.push_back({"256 views of one 1 MiB storage", false, checkpoint(views, {{"0", QByteArray(1 << 20, '\0')}})});
    }
    {
        // A zip64 end record said to lie 8 bytes before the end of the address space.
        QByteArray z = checkpoint({{"resnet.conv1.weight", "0", 16, 0, {16}, {1}}}, {{"0", small}});
        const qsizetype eocd = z.size() - 22;
        QByteArray tail = z.mid(eocd);
        z.truncate(eocd);
        le(z, 0x07064b50, 4);
        le(z, 0, 4);
        le(z, ~uint64_t(0) - 7, 8);
        le(z, 1, 4);
        std::memset(tail.data() + 16, 0xFF, 4); // the directory's offset saturated
        z.append(tail);
        out.push_back({"a zip64 end record placed to wrap", false, z});
    }
    out.push_back({"a first LSTM weight of [2,1,65536]", true, segmentationOnnx({2, 1, 65536})});
    out.push_back({"a first LSTM weight of [2,1,60]", true, segmentationOnnx({2, 1, 60})});
    out.push_back({"3.9 M empty nodes", true, segmentationOnnx({2, 512, 60}, 3'900'000)});
    out.push_back({"a weight of 2^62 elements", true, onnxWithWeight({int64_t(1) << 62}, 0)});
    {
        // 250,000 elements behind 100,000 size-1 dimensions: a walk that visits every
        // dimension for every element holds a load for seconds.
        std::vector<int64_t> size(100'000, 1), stride(100'000, 1);
        size.push_back(250'000);
        stride.push_back(1);
        out.push_back({"100,000 size-1 dimensions over 250,000 elements", false,
                       checkpoint({{"resnet.conv1.weight", "0", 250'000, 0, size, stride}},
                                  {{"0", QByteArray(250'000 * 4, '\0')}})});
        out.push_back({"a tensor of nine dimensions", false,
                       checkpoint({{"resnet.conv1.weight", "0", 16, 0, {2, 2, 2, 2, 1, 1, 1, 1, 1}, {8, 4, 2, 1, 1, 1, 1, 1, 1}}},
                                  {{"0", QByteArray(64, '\0')}})});
    }
    {
        // Two bytes a value in the file, over a hundred once made.
        QByteArray p("\x80\x02", 2);
        p.append(QByteArray(1'990'000, 'N'));
        p.append('.');
        out.push_back({"1,990,000 None values", false, checkpointWithPickle(p)});
    }
    return out;
}

} // namespace brintovale::test::hostile
