/*
 * Finds a model's weights file in a folder, reads it with the reader its extension calls for and
 * builds the network from the tensors. Both loaders take the same path through readWeights and
 * then the network's fromTensors, and a failure at either step becomes a SpeechModelError. The
 * reading and building functions report by return value and text; the change to exceptions happens
 * here.
 */
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"

#include "Platform/Core/PlatformText.h"
#include "Platform/SpeechModels/Pyannote/OnnxSegmentation.h"
#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"
#include "Platform/SpeechModels/Pyannote/SpeakerEmbeddingNetwork.h"
#include "Platform/SpeechModels/Pyannote/TorchCheckpoint.h"
#include "Platform/SpeechModels/SpeechModelError.h"

#include <QDir>
#include <QFileInfo>

namespace brintovale::pyannote {

namespace {

// Names the file without its folder and puts the reader's or network's reason in brackets.
[[noreturn]] void incompatible(const QString &path, const QString &why)
{
    throw SpeechModelError(PlatformText(QStringLiteral("说话人模型文件不完整或不兼容: {0}（{1}）"),
                                        {QFileInfo(path).fileName(), why}));
}

// Sets path before anything can fail in reading, because the loaders need it again when building
// the network fails. The first file found decides: if it is damaged, the next name is not tried.
TensorMap readWeights(const QString &dir, const QStringList &names, QString *path)
{
    *path = findWeights(dir, names);
    if (path->isEmpty())
        throw SpeechModelError(PlatformText(QStringLiteral("说话人模型文件夹中没有可用的权重文件: {0}"), {dir}));
    TensorMap tensors;
    QString why;
    const bool read = path->endsWith(QLatin1String(".onnx")) ? readSegmentationOnnx(*path, &tensors, &why)
                                                              : readTorchCheckpoint(*path, &tensors, &why);
    if (!read)
        incompatible(*path, why);
    return tensors;
}

} // namespace

QStringList segmentationWeightFiles()
{
    return {QStringLiteral("pytorch_model.bin"), QStringLiteral("onnx/model.onnx"), QStringLiteral("model.onnx")};
}
QStringList speakerEmbeddingWeightFiles() { return {QStringLiteral("pytorch_model.bin")}; }

QString findWeights(const QString &dir, const QStringList &names)
{
    // QDir takes an empty path as the current directory, so without this check weights could be
    // picked up from wherever the program runs.
    if (dir.isEmpty())
        return {};
    for (const QString &name : names) {
        const QString path = QDir(dir).filePath(name);
        // A folder that happens to have the name does not count.
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

std::shared_ptr<const SegmentationNetwork> loadSegmentationModel(const QString &dir)
{
    QString path;
    const TensorMap tensors = readWeights(dir, segmentationWeightFiles(), &path);
    QString why;
    // Tensors that were read well can still lack a weight or have a wrong shape; that shows here
    // as a null network.
    std::shared_ptr<const SegmentationNetwork> net = SegmentationNetwork::fromTensors(tensors, &why);
    if (!net)
        incompatible(path, why);
    return net;
}

std::shared_ptr<const SpeakerEmbeddingNetwork> loadSpeakerEmbeddingModel(const QString &dir)
{
    return loadSpeakerEmbeddingModel(dir, embeddingPrecisionFromEnvironment());
}

std::shared_ptr<const SpeakerEmbeddingNetwork> loadSpeakerEmbeddingModel(const QString &dir, EmbeddingPrecision precision)
{
    QString path;
    const TensorMap tensors = readWeights(dir, speakerEmbeddingWeightFiles(), &path);
    QString why;
    std::shared_ptr<const SpeakerEmbeddingNetwork> net = SpeakerEmbeddingNetwork::fromTensors(tensors, &why, precision);
    if (!net)
        incompatible(path, why);
    return net;
}

} // namespace brintovale::pyannote
