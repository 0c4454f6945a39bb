// Weights files made by hand, each with one fault a damaged or hostile download can
// carry, through the loads the model store runs: each is refused with a reason of
// our own (never a standard library's text), and the builders' well-formed files
// load, so a refusal is the fault's and not the builder's.
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"
#include "Platform/SpeechModels/Pyannote/TorchCheckpoint.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "tests/Support/HostileModelFiles.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <map>

using namespace brintovale;
using namespace brintovale::pyannote;
namespace hostile = brintovale::test::hostile;

namespace {

QString folderWith(const QString &file, const QByteArray &bytes)
{
    const QString dir = test::makeTempDir(QStringLiteral("hostile"));
    const QString path = QDir(dir).filePath(file);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    return dir;
}

QString refusal(const hostile::Fixture &f)
{
    try {
        if (f.segmentation)
            loadSegmentationModel(folderWith(QStringLiteral("onnx/model.onnx"), f.bytes));
        else
            loadSpeakerEmbeddingModel(folderWith(QStringLiteral("pytorch_model.bin"), f.bytes));
    } catch (const SpeechModelError &e) {
        return e.message();
    }
    return {};
}

} // namespace

TEST(HostileWeights, EachFaultIsRefusedWithItsOwnReason)
{
    // What the refusal must say: where the reader stopped.
    const std::map<std::string, const char *> reasons = {
        {"2,000,000 nested one-tuples", "nests values more than 100 deep"},
        {"a stride whose reach wraps", "reaches past its storage"},
        {"a storage of 2^62 elements", "shorter than its record says"},
        {"stride 0 over 2^28 elements", "stride below 1"},
        {"256 views of one 1 MiB storage", "larger than the file can hold"},
        {"a zip64 end record placed to wrap", "broken end record"},
        {"a first LSTM weight of [2,1,65536]", "lstm0.W has shape [2,1,65536] where the network needs [2,512,60]"},
        {"a first LSTM weight of [2,1,60]", "lstm0.W has shape [2,1,60] where the network needs [2,512,60]"},
        {"3.9 M empty nodes", "far more memory than a model of its size needs"},
        {"a weight of 2^62 elements", "larger than any model's weight"},
        {"100,000 size-1 dimensions over 250,000 elements", "more values than a checkpoint of its size holds"},
        {"a tensor of nine dimensions", "9 dimensions, more than any network's tensor"},
        {"1,990,000 None values", "more values than a checkpoint of its size holds"},
    };
    const auto faults = hostile::faults();
    ASSERT_EQ(faults.size(), reasons.size());
    for (const hostile::Fixture &f : faults) {
        const QString why = refusal(f);
        EXPECT_TRUE(why.contains(QLatin1String("incomplete or incompatible")) || why.contains(QStringLiteral("不完整或不兼容")))
            << f.name << ": " << why.toStdString();
        EXPECT_TRUE(why.contains(QLatin1String(reasons.at(f.name)))) << f.name << ": " << why.toStdString();
        for (const char *raw : {"vector::", "std::", "basic_string", "_M_"})
            EXPECT_FALSE(why.contains(QLatin1String(raw))) << f.name << ": " << why.toStdString();
    }
}

TEST(HostileWeights, TheBuildersWellFormedFilesLoad)
{
    // The segmentation export's layout with zero weights builds the network.
    EXPECT_NO_THROW(loadSegmentationModel(folderWith(QStringLiteral("onnx/model.onnx"), hostile::segmentationOnnx())));

    // A view of a storage is read where its offset and strides say: [2,3] over
    // elements 1.. of six, column-major (stride [1,2]), and a size-1 dimension's
    // stride does not matter.
    QByteArray storage;
    for (float v : {9.f, 0.f, 1.f, 2.f, 3.f, 4.f, 5.f})
        storage.append(reinterpret_cast<const char *>(&v), 4);
    TensorMap tensors;
    QString why;
    ASSERT_TRUE(readTorchCheckpointBytes(
        hostile::checkpoint({{"t", "0", 7, 1, {2, 1, 3}, {1, -5, 2}}}, {{"0", storage}}), &tensors, &why))
        << why.toStdString();
    EXPECT_EQ(tensors.at("t").shape, (std::vector<int64_t>{2, 1, 3}));
    EXPECT_EQ(tensors.at("t").values, (std::vector<float>{0, 2, 4, 1, 3, 5}));
    // The last element exactly at the storage's end is inside; one more is not.
    EXPECT_FALSE(readTorchCheckpointBytes(
        hostile::checkpoint({{"t", "0", 7, 2, {2, 1, 3}, {1, 1, 2}}}, {{"0", storage}}), &tensors, &why));
    EXPECT_TRUE(why.contains(QLatin1String("reaches past its storage"))) << why.toStdString();
}
