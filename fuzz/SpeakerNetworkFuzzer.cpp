// The two speaker networks' loaders on a parsed file: every weight of the
// published architecture is present with its shape, and the input is a list of
// edits to that map (a weight dropped, a dimension set to an edge value, one added
// or removed, values fewer or more than the shape says, a name a network does not
// know). Whatever the edits, a load must refuse or build without reading past a
// weight.
#include "fuzz/FuzzMutations.h"
#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"
#include "Platform/SpeechModels/Pyannote/SpeakerEmbeddingNetwork.h"

#include <QString>

#include <string>
#include <vector>

using namespace brintovale;
using pyannote::NamedTensor;
using pyannote::TensorMap;

namespace {

void add(TensorMap &m, const std::string &name, std::vector<int64_t> shape)
{
    NamedTensor t;
    t.values.assign(size_t(NamedTensor{shape, {}}.elements()), 0.01f);
    t.shape = std::move(shape);
    m[name] = std::move(t);
}

// The segmentation network under its training names.
TensorMap segmentation()
{
    TensorMap m;
    add(m, "sincnet.wav_norm1d.weight", {1});
    add(m, "sincnet.wav_norm1d.bias", {1});
    add(m, "sincnet.conv1d.0.filterbank.low_hz_", {40, 1});
    add(m, "sincnet.conv1d.0.filterbank.band_hz_", {40, 1});
    add(m, "sincnet.conv1d.1.weight", {60, 80, 5});
    add(m, "sincnet.conv1d.1.bias", {60});
    add(m, "sincnet.conv1d.2.weight", {60, 60, 5});
    add(m, "sincnet.conv1d.2.bias", {60});
    const int64_t norms[3] = {80, 60, 60};
    for (int i = 0; i < 3; ++i) {
        add(m, "sincnet.norm1d." + std::to_string(i) + ".weight", {norms[i]});
        add(m, "sincnet.norm1d." + std::to_string(i) + ".bias", {norms[i]});
    }
    for (int layer = 0; layer < 4; ++layer)
        for (const char *dir : {"", "_reverse"}) {
            const std::string s = std::to_string(layer) + dir;
            add(m, "lstm.weight_ih_l" + s, {512, layer == 0 ? 60 : 256});
            add(m, "lstm.weight_hh_l" + s, {512, 128});
            add(m, "lstm.bias_ih_l" + s, {512});
            add(m, "lstm.bias_hh_l" + s, {512});
        }
    add(m, "linear.0.weight", {128, 256});
    add(m, "linear.0.bias", {128});
    add(m, "linear.1.weight", {128, 128});
    add(m, "linear.1.bias", {128});
    add(m, "classifier.weight", {7, 128});
    add(m, "classifier.bias", {7});
    return m;
}

// The ResNet34 embedding network under its training names.
TensorMap embedding()
{
    TensorMap m;
    auto convBn = [&](const std::string &conv, const std::string &bn, int64_t in, int64_t out, int64_t k) {
        add(m, conv + ".weight", {out, in, k, k});
        for (const char *p : {".weight", ".bias", ".running_mean", ".running_var"})
            add(m, bn + p, {out});
    };
    convBn("resnet.conv1", "resnet.bn1", 1, 32, 3);
    const int blocks[4] = {3, 4, 6, 3};
    int64_t in = 32;
    for (int layer = 0; layer < 4; ++layer) {
        const int64_t planes = 32 << layer;
        for (int i = 0; i < blocks[layer]; ++i) {
            const std::string p = "resnet.layer" + std::to_string(layer + 1) + "." + std::to_string(i) + ".";
            convBn(p + "conv1", p + "bn1", in, planes, 3);
            convBn(p + "conv2", p + "bn2", planes, planes, 3);
            if ((i == 0 && layer > 0) || in != planes)
                convBn(p + "shortcut.0", p + "shortcut.1", in, planes, 1);
            in = planes;
        }
    }
    add(m, "resnet.seg_1.weight", {256, 5120});
    add(m, "resnet.seg_1.bias", {256});
    return m;
}

int64_t elementsOrCap(const std::vector<int64_t> &shape)
{
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0)
            return -1;
        if (d != 0 && n > (int64_t(1) << 22) / d)
            return -1;
        n *= d;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const TensorMap architecture[2] = {segmentation(), embedding()};
    if (size < 1)
        return 0;
    const int which = data[0] & 1;
    const TensorMap &base = architecture[which];
    std::vector<const std::pair<const std::string, NamedTensor> *> known;
    for (const auto &entry : base)
        known.push_back(&entry);
    std::mt19937_64 rng(data[0]);
    // The map starts empty (a load with most weights missing stays cheap) and each
    // six bytes add one weight: how, which (two bytes), which dimension, a value
    // (two bytes). "All" adds every weight of the architecture as it is.
    TensorMap m;
    for (size_t i = 1; i + 6 <= size && i < 1 + 6 * 64; i += 6) {
        const uint8_t kind = data[i] % 8;
        const auto &[name, original] = *known[(size_t(data[i + 1]) << 8 | data[i + 2]) % known.size()];
        const uint16_t v = uint16_t(data[i + 4] << 8 | data[i + 5]);
        const int64_t value = v & 0x8000 ? int64_t(fuzz::edgeValue(rng)) : int64_t(v % 1024);
        NamedTensor t = original;
        switch (kind) {
        case 0: m = base; continue;
        case 1: break; // as the architecture has it
        case 2:
            if (!t.shape.empty())
                t.shape[data[i + 3] % t.shape.size()] = value;
            break;
        case 3: t.shape.insert(t.shape.begin() + long(data[i + 3] % (t.shape.size() + 1)), value % 4); break;
        case 4:
            if (!t.shape.empty())
                t.shape.pop_back();
            break;
        case 5: // a changed shape with as many values as it says, where that stays small
            if (!t.shape.empty())
                t.shape[data[i + 3] % t.shape.size()] = value;
            if (const int64_t n = elementsOrCap(t.shape); n >= 0)
                t.values.assign(size_t(n), 0.5f);
            break;
        case 6: t.values.resize(v % 4096); break;
        default: m.erase(name); continue;
        }
        m[name] = std::move(t);
    }
    QString why;
    if (which == 0)
        pyannote::SegmentationNetwork::fromTensors(m, &why);
    else
        pyannote::SpeakerEmbeddingNetwork::fromTensors(m, &why);
    return 0;
}
