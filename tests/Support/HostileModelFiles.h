#pragma once
// Hand-made weights files, each holding one fault a damaged or hostile download
// can carry (and a well-formed one to show the builders make what the readers
// take). Written byte by byte here, with no outside library: a PyTorch checkpoint
// (a zip of stored entries with a pickle and its storages) and an ONNX model (the
// protobuf messages of a graph), laid out as the segmentation network's export.
// Qt Core only, so the fuzzers' seed writer links it too.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace brintovale::test::hostile {

// A tensor record of a checkpoint's pickle, viewing storage `storage` (the
// entry "archive/data/<storage>").
struct TensorRecord {
    std::string name;
    std::string storage;
    int64_t storageElements = 0; // the storage's own element count as the record says
    int64_t offset = 0;
    std::vector<int64_t> size, stride;
};

// A zip of stored entries as torch.save writes it, under "archive/".
QByteArray zipOf(const std::vector<std::pair<std::string, QByteArray>> &entries);
// A checkpoint of fp32 tensors: the pickle of a state dictionary and the storages'
// bytes (a storage's bytes are given; they need not match its record).
QByteArray checkpoint(const std::vector<TensorRecord> &tensors,
                      const std::vector<std::pair<std::string, QByteArray>> &storages);
// A checkpoint whose data.pkl is `pickle` as it stands.
QByteArray checkpointWithPickle(const QByteArray &pickle);

// An ONNX export laid out as the segmentation network's (instance norms,
// convolutions with the band-pass filters folded, four LSTM layers, three
// products each with its bias added), every weight zero, the first LSTM's W of
// shape firstW (the network's is [2, 512, 60]); emptyNodes empty node records
// appended to the graph.
QByteArray segmentationOnnx(const std::vector<int64_t> &firstW = {2, 512, 60}, int64_t emptyNodes = 0);
// An ONNX model of one node and one float weight of shape dims whose raw data
// holds rawBytes bytes.
QByteArray onnxWithWeight(const std::vector<int64_t> &dims, int rawBytes);

// One fault of a downloaded copy: which file of which model it is, and the bytes.
struct Fixture {
    const char *name;  // what is wrong, in a few words
    bool segmentation; // the segmentation export (onnx/model.onnx), else the embedding checkpoint
    QByteArray bytes;
};
// Every fault, in a few files each: a pickle of 2,000,000 nested one-tuples, a
// stride whose reach wraps (2^61 + 1), a storage of 2^62 elements, stride 0 over 2^28 elements, 256
// views of one 1 MiB storage, a zip64 end record placed to wrap, an LSTM weight of
// [2,1,65536] and one of [2,1,60], 3.9 M empty nodes, a weight of 2^62 elements,
// 100,000 size-1 dimensions, a tensor of nine dimensions, 1,990,000 None values.
std::vector<Fixture> faults();

} // namespace brintovale::test::hostile
