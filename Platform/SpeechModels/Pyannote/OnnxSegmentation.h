#pragma once
#include "Platform/SpeechModels/Pyannote/NamedTensor.h"

#include <QString>

namespace brintovale::onnx {
class OnnxModelFile;
}

namespace brintovale::pyannote {

// The segmentation network's weights from an ONNX export, under the names the
// network reads (those of its training checkpoint). Export names are not kept
// stable, so weights are found by the graph's structure and their shapes: the
// instance norms, convolutions, LSTM layers and products in the order the graph
// runs them. The band-pass filters come as their learnt cut-offs when the
// export computes them in the graph, or as the first convolution's weight when
// it has folded them. LSTM gates are reordered from the format's (i, o, f, c).
bool readSegmentationOnnx(const QString &path, TensorMap *tensors, QString *error);
// The same over a file already parsed.
bool readSegmentationOnnx(const onnx::OnnxModelFile &file, TensorMap *tensors, QString *error);

} // namespace brintovale::pyannote
