/*
 * Turns a parsed ONNX graph into the weights that SegmentationNetwork::fromTensors looks up by
 * name. One pass over the nodes collects the norms, convolutions, LSTM layers and products in
 * graph order; their numbers must match the network's, and their positions then decide the names.
 * On the way gates are reordered and products transposed where needed, so the result has PyTorch's
 * layout. A refusal travels as ExportMismatch up to readSegmentationOnnx, which turns it into
 * false and a text. The map is built locally and moved out last, so a refused file leaves the
 * caller's map as it was.
 */
#include "Platform/SpeechModels/Pyannote/OnnxSegmentation.h"

#include "Platform/SpeechModels/Onnx/OnnxModelFile.h"

#include <set>
#include <stdexcept>

namespace brintovale::pyannote {

namespace {

// A type of its own, so that readSegmentationOnnx can tell the refusals written here, whose text
// is passed on, from exceptions of the standard library, whose text is replaced.
struct ExportMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

NamedTensor toNamed(const onnx::OnnxTensor &t)
{
    // The count is compared as well as the type because later code indexes the values by the shape
    // alone.
    if (!t.isFloat() || t.floats.size() != size_t(t.elements()))
        throw ExportMismatch("the weight " + t.name + " is not floating point");
    return {t.dims, t.floats};
}

// Before a weight's values are read into a layer: its shape must be the one the
// network's architecture gives it.
void expectShape(const onnx::OnnxTensor &t, const std::vector<int64_t> &shape)
{
    // Dimensions are compared exactly and in order, so a transposed weight is refused here unless
    // it is square.
    if (t.dims != shape)
        throw ExportMismatch(shapeMismatch(t.name, t.dims, shape));
    toNamed(t); // floating point, values as many as the shape says
}

// [4H, in] blocks in the format's gate order (i, o, f, c) to PyTorch's (i, f, g, o).
std::vector<float> reorderGates(const float *src, int hidden, int cols)
{
    // For 128 units over 60 inputs, PyTorch's forget gate (g = 1) comes from block 2, which starts
    // at value 2 x 128 x 60 = 15360, and lands at 7680.
    static const int from[4] = {0, 2, 3, 1}; // PyTorch gate g comes from the format's block from[g]
    std::vector<float> out(size_t(4) * hidden * cols);
    for (int g = 0; g < 4; ++g)
        std::copy_n(src + size_t(from[g]) * hidden * cols, size_t(hidden) * cols, out.data() + size_t(g) * hidden * cols);
    return out;
}

// Throws ExportMismatch when the graph does not fit. Norms, convolutions and biases of products
// are checked here for their type but not their shape; fromTensors compares those shapes when the
// network is built.
void read(const onnx::OnnxModelFile &file, TensorMap *out)
{
    const onnx::OnnxGraph &graph = file.graph();
    // Null when the name is not a stored weight, for instance because a node computes that value.
    auto weight = [&](const std::string &name) { return file.findWeight(name); };
    std::vector<const onnx::OnnxNode *> norms, convs, lstms, products;
    for (const onnx::OnnxNode &n : graph.nodes) {
        // The filters' own arithmetic has products too; the layers' come after the LSTMs.
        if (n.opType == "InstanceNormalization")
            norms.push_back(&n);
        else if (n.opType == "Conv")
            convs.push_back(&n);
        else if (n.opType == "LSTM")
            lstms.push_back(&n);
        else if ((n.opType == "MatMul" || n.opType == "Gemm") && !lstms.empty() && n.inputs.size() >= 2 && weight(n.inputs[1]))
            products.push_back(&n);
    }
    // The numbers must match exactly, because the fixed indices and name tables below rely on
    // them: one extra norm or product would shift the names of those after it.
    if (norms.size() != 4 || convs.size() != 3 || lstms.size() != 4 || products.size() != 3)
        throw ExportMismatch("the graph is not the segmentation network (" + std::to_string(norms.size()) + " instance norms, " +
                      std::to_string(convs.size()) + " convolutions, " + std::to_string(lstms.size()) + " LSTM layers, " +
                      std::to_string(products.size()) + " products)");
    TensorMap t;
    // Fetches an input that has to be a stored weight. An input list that is too short and a name
    // without a weight are refused alike, so the callers can use the reference without a check.
    auto input = [&](const onnx::OnnxNode *n, size_t i) -> const onnx::OnnxTensor & {
        const onnx::OnnxTensor *w = i < n->inputs.size() ? weight(n->inputs[i]) : nullptr;
        if (!w)
            throw ExportMismatch("the " + n->opType + " node " + n->name + " has no weight as input " + std::to_string(i));
        return *w;
    };
    // In graph order: the norm of the raw wave comes first, then the one that follows each
    // convolution.
    const char *normNames[4] = {"sincnet.wav_norm1d", "sincnet.norm1d.0", "sincnet.norm1d.1", "sincnet.norm1d.2"};
    for (int i = 0; i < 4; ++i) {
        t[std::string(normNames[i]) + ".weight"] = toNamed(input(norms[size_t(i)], 1));
        t[std::string(normNames[i]) + ".bias"] = toNamed(input(norms[size_t(i)], 2));
    }
    // This convolution takes no bias. When its input 1 is a stored weight the filters are folded;
    // otherwise the graph computes them and the cut-offs are looked up below.
    if (const onnx::OnnxTensor *folded = convs[0]->inputs.size() > 1 ? weight(convs[0]->inputs[1]) : nullptr) {
        t["sincnet.conv1d.0.filterbank.filters"] = toNamed(*folded);
    } else {
        // The cut-offs are not direct inputs of the convolution, so these two are found by the
        // ending of their names instead of by position.
        const onnx::OnnxTensor *low = file.findWeightEndingWith("low_hz_"), *band = file.findWeightEndingWith("band_hz_");
        if (!low || !band)
            throw ExportMismatch("neither the band-pass filters nor their cut-offs are in the file");
        t["sincnet.conv1d.0.filterbank.low_hz_"] = toNamed(*low);
        t["sincnet.conv1d.0.filterbank.band_hz_"] = toNamed(*band);
    }
    for (int i = 1; i < 3; ++i) {
        t["sincnet.conv1d." + std::to_string(i) + ".weight"] = toNamed(input(convs[size_t(i)], 1));
        t["sincnet.conv1d." + std::to_string(i) + ".bias"] = toNamed(input(convs[size_t(i)], 2));
    }
    for (int layer = 0; layer < 4; ++layer) {
        const onnx::OnnxNode *n = lstms[size_t(layer)];
        // An absent attribute reads as 0 and is refused too. That both directions are present is
        // checked by the leading 2 of the shapes below.
        if (n->intAttribute("hidden_size", 0) != 128)
            throw ExportMismatch("LSTM layer " + std::to_string(layer) + " is not a bidirectional layer of 128");
        // Gates of 4 x 128 per direction over the SincNet's 60 channels, then over both
        // directions of the layer below.
        const int in = layer == 0 ? 60 : 256;
        // The references name tensors the file holds; the shapes are only compared.
        const onnx::OnnxTensor &W = input(n, 1), &R = input(n, 2), &B = input(n, 3);
        expectShape(W, {2, 512, in});
        expectShape(R, {2, 512, 128});
        expectShape(B, {2, 1024});
        // Direction 0 runs forward and 1 backward. Their blocks lie one after the other, so the
        // backward input weights start at value 512 x in: 30720 for the first layer, 131072 above
        // it.
        for (int dir = 0; dir < 2; ++dir) {
            const std::string s = std::to_string(layer) + (dir ? "_reverse" : "");
            t["lstm.weight_ih_l" + s] = {{512, in}, reorderGates(W.floats.data() + size_t(dir) * 512 * in, 128, in)};
            t["lstm.weight_hh_l" + s] = {{512, 128}, reorderGates(R.floats.data() + size_t(dir) * 512 * 128, 128, 128)};
            // The format's bias is the input one then the recurrent one.
            t["lstm.bias_ih_l" + s] = {{512}, reorderGates(B.floats.data() + size_t(dir) * 1024, 128, 1)};
            // Each direction has 1024 bias values, 512 for the input and 512 for the recurrent
            // part, so the backward recurrent bias starts at 1024 + 512 = 1536.
            t["lstm.bias_hh_l" + s] = {{512}, reorderGates(B.floats.data() + size_t(dir) * 1024 + 512, 128, 1)};
        }
    }
    const char *productNames[3] = {"linear.0", "linear.1", "classifier"};
    const int64_t productShapes[3][2] = {{128, 256}, {128, 128}, {7, 128}}; // [out, in]
    for (int i = 0; i < 3; ++i) {
        // The order of the products in the graph decides which layer each one is.
        const onnx::OnnxNode *n = products[size_t(i)];
        // MatMul (and Gemm without transB) multiplies by [in, out]: the layer's weight transposed.
        const bool transposed = n->opType == "MatMul" || n->intAttribute("transB", 0) == 0;
        const int64_t out = productShapes[i][0], in = productShapes[i][1];
        const onnx::OnnxTensor &w = input(n, 1);
        expectShape(w, transposed ? std::vector<int64_t>{in, out} : std::vector<int64_t>{out, in});
        // The output's name is what ties a separate Add node to this product below.
        if (n->outputs.empty())
            throw ExportMismatch("the product " + n->name + " has no output");
        NamedTensor m;
        if (transposed) {
            // Value (r, c) moves to (c, r). For a classifier stored as [128, 7], row 2 and column
            // 3 is value 2 x 7 + 3 = 17 and goes to 3 x 128 + 2 = 386.
            const int64_t rows = w.dims[0], cols = w.dims[1];
            m.shape = {cols, rows};
            m.values.resize(size_t(rows * cols));
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t c = 0; c < cols; ++c)
                    m.values[size_t(c * rows + r)] = w.floats[size_t(r * cols + c)];
        } else {
            m = toNamed(w);
        }
        t[std::string(productNames[i]) + ".weight"] = m;
        // A Gemm may carry its bias as a third input. Otherwise the bias is the other operand of
        // an Add that takes this product's output, on whichever side it stands.
        const onnx::OnnxTensor *bias = nullptr;
        if (n->opType == "Gemm" && n->inputs.size() > 2)
            bias = weight(n->inputs[2]);
        else
            for (const onnx::OnnxNode &add : graph.nodes)
                if (add.opType == "Add" && add.inputs.size() == 2 &&
                    (add.inputs[0] == n->outputs[0] || add.inputs[1] == n->outputs[0]))
                    bias = weight(add.inputs[0] == n->outputs[0] ? add.inputs[1] : add.inputs[0]);
        if (!bias)
            throw ExportMismatch("the product " + n->name + " has no bias");
        t[std::string(productNames[i]) + ".bias"] = toNamed(*bias);
    }
    *out = std::move(t);
}

} // namespace

bool readSegmentationOnnx(const QString &path, TensorMap *tensors, QString *error)
{
    // The parsed file lives for this call alone; the tensors are copies, so nothing in the map
    // points into it.
    onnx::OnnxModelFile file;
    if (!file.open(path, nullptr)) {
        if (error)
            *error = file.failure();
        return false;
    }
    return readSegmentationOnnx(file, tensors, error);
}

bool readSegmentationOnnx(const onnx::OnnxModelFile &file, TensorMap *tensors, QString *error)
{
    // Both outcomes are reported by the return value, and error may be null. Running out of memory
    // is the exception: it leaves as a throw, so callers do not take it for a bad file.
    QString why;
    try {
        read(file, tensors);
        return true;
    } catch (const ExportMismatch &e) {
        why = QString::fromStdString(e.what());
    } catch (const std::bad_alloc &) {
        throw; // a shortage of memory, not a fault of the file
    } catch (...) {
        // The standard library's own texts mean nothing to a user.
        why = QStringLiteral("the export is damaged or not the segmentation network");
    }
    if (error)
        *error = why;
    return false;
}

} // namespace brintovale::pyannote
