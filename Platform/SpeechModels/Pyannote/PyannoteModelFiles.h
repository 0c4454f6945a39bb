#pragma once
#include <QString>
#include <QStringList>

#include <memory>

namespace brintovale::pyannote {

class SegmentationNetwork;
class SpeakerEmbeddingNetwork;
enum class EmbeddingPrecision;

// The weights files a speaker model's folder may hold, in the order they are
// looked for: the PyTorch checkpoint its authors publish ("pytorch_model.bin"),
// and for the segmentation model also an ONNX export ("onnx/model.onnx", as the
// converted copies on the hub lay it out, or "model.onnx"). An ONNX export of
// the embedding network is not read: the published one takes precomputed
// features and pools without the frame weights the pipeline needs.
QStringList segmentationWeightFiles();
QStringList speakerEmbeddingWeightFiles();

// The first of those files present in dir; empty when there is none.
QString findWeights(const QString &dir, const QStringList &names);

// Real loads, as the model store's check of a fresh download and as the
// pipeline's own: throw SpeechModelError with the file's name and the reason
// (an 8-byte or truncated file, a foreign checkpoint, a missing or misshapen
// weight) when the folder's weights cannot be run.
std::shared_ptr<const SegmentationNetwork> loadSegmentationModel(const QString &dir);
// The embedding network in the precision the environment names (fast unless
// it says reference: embeddingPrecisionFromEnvironment) or the one asked for.
std::shared_ptr<const SpeakerEmbeddingNetwork> loadSpeakerEmbeddingModel(const QString &dir);
std::shared_ptr<const SpeakerEmbeddingNetwork> loadSpeakerEmbeddingModel(const QString &dir, EmbeddingPrecision precision);

} // namespace brintovale::pyannote
