/*
 * Loads a speech checkpoint and runs its two networks: an audio encoder from log-mel frames to
 * embedding rows, and a causal text decoder over a key/value cache. Loading reads the config,
 * opens the weight files, checks shapes, then repacks encoder weights and copies text weights into
 * arenas. Encoding goes through convolution stems, windowed attention layers and a final
 * projection; decoding appends positions to a cache the caller holds. Encoder and prompt pass each
 * keep one scratch area behind a try-lock, and a concurrent call allocates its own. Kernels are
 * picked at run time, with fp32 paths where no packed form exists.
 */
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"

#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Bf16Panels.h"
#include "Platform/SpeechModels/Qwen3/CausalAttention.h"
#include "Platform/SpeechModels/Qwen3/EncoderKernels.h"
#include "Platform/SpeechModels/Qwen3/HalfFloat.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/SafetensorsFile.h"
#include "Platform/SpeechModels/Compute/ScratchBuffer.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Compute/ThreadScratch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

namespace brintovale::qwen3 {

namespace {

// Widens a tensor to fp32. The halves are read through memcpy, which makes no assumption about the
// alignment of the tensor's bytes. Other types return false, and by then out has already been
// resized, so a caller must not use its contents after a failure.
bool toFloats(const TensorView &t, std::vector<float> *out)
{
    const int64_t n = t.elements();
    out->resize(size_t(n));
    switch (t.type) {
    case TensorType::F32: std::memcpy(out->data(), t.data, size_t(n) * 4); return true;
    case TensorType::BF16:
    case TensorType::F16:
        for (int64_t i = 0; i < n; ++i) {
            uint16_t v;
            std::memcpy(&v, t.data + 2 * i, 2);
            (*out)[size_t(i)] = t.type == TensorType::BF16 ? bf16ToFloat(v) : halfToFloat(v);
        }
        return true;
    default: return false;
    }
}

QString shapeText(const std::vector<int64_t> &s)
{
    QStringList parts;
    for (auto d : s)
        parts << QString::number(d);
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Output length of a convolution with kernel 3, stride 2 and padding 1; an empty input gives an
// empty output. convOut3 applies it for the three stacked stems: 100 frames become 50, then 25,
// then 13.
int convOut(int len) { return len <= 0 ? 0 : (len - 1) / 2 + 1; }
int convOut3(int len) { return convOut(convOut(convOut(len))); }

// Looks tensors up across the checkpoint's files, with or without the
// "thinker." prefix of the unconverted checkpoints.
class TensorStore {
public:
    // Keeps a reference to the file list, so the list has to outlive the store; build makes the
    // store as a local over m_files.
    explicit TensorStore(const std::vector<std::unique_ptr<SafetensorsFile>> &files) : m_files(files) {}
    const TensorView *find(const std::string &name) const
    {
        // Files are searched in list order, and within a file the bare name comes before the
        // prefixed one. The first hit wins; nullptr means that no file has either name.
        for (const auto &f : m_files) {
            if (auto *t = f->find(name))
                return t;
            if (auto *t = f->find("thinker." + name))
                return t;
        }
        return nullptr;
    }
    bool vector(const std::string &name, int n, std::vector<float> *out, QString *error) const
    {
        const TensorView *t = find(name);
        if (!t)
            return fail(error, QStringLiteral("missing tensor %1").arg(QString::fromStdString(name)));
        // The shape is tested before the conversion, so toFloats runs just on a vector of the
        // expected length. A wrong element type ends in the same message, which is why the message
        // names type and shape together.
        if (t->shape.size() != 1 || t->shape[0] != n || !toFloats(*t, out))
            return fail(error, QStringLiteral("tensor %1 is %2 %3, expected a float vector of %4")
                                   .arg(QString::fromStdString(name), QLatin1String(tensorTypeName(t->type)),
                                        shapeText(t->shape))
                                   .arg(n));
        return true;
    }
    // Describes a weight matrix without copying it: w->data points at the tensor's bytes in the
    // opened file, so the file has to stay open for as long as that pointer is used. Scales and
    // biases are small and are converted into vectors of the matrix itself. On failure w may be
    // partly filled.
    bool matrix(const std::string &base, int rows, int cols, WeightMatrix *w, QString *error) const
    {
        const std::string wn = base + ".weight";
        const TensorView *t = find(wn);
        if (!t)
            return fail(error, QStringLiteral("missing tensor %1").arg(QString::fromStdString(wn)));
        const QString desc = QStringLiteral("tensor %1 is %2 %3")
                                 .arg(QString::fromStdString(wn), QLatin1String(tensorTypeName(t->type)),
                                      shapeText(t->shape));
        w->rows = rows;
        w->cols = cols;
        w->data = t->data;
        // The presence of a scales tensor is what marks a module as quantised. Bits and group size
        // are then worked out from the shapes, not taken from the config's quantization block.
        if (const TensorView *s = find(base + ".scales")) {
            const TensorView *b = find(base + ".biases");
            if (!b)
                return fail(error, QStringLiteral("missing tensor %1.biases").arg(QString::fromStdString(base)));
            if (t->type != TensorType::U32 || t->shape.size() != 2 || t->shape[0] != rows)
                return fail(error, desc + QStringLiteral(", expected packed U32 [%1, …]").arg(rows));
            const int64_t packed = t->shape[1];
            // A row holds its inputs packed into 32-bit words, so words * 32 must divide evenly by
            // the inputs. For 1024 inputs, 128 words give 4096 / 1024 = 4 bits, and 256 words give
            // 8 bits.
            if ((packed * 32) % cols != 0)
                return fail(error, desc + QStringLiteral(", which does not pack %1 inputs").arg(cols));
            const int bits = int(packed * 32 / cols);
            // One scale and one bias per group of inputs: rows must match, the groups must divide
            // the width evenly, and the two tensors must have one shape. Testing for a positive
            // group count first also keeps the remainder from dividing by zero.
            if (s->shape.size() != 2 || s->shape[0] != rows || s->shape[1] <= 0 || cols % s->shape[1] != 0
                || b->shape != s->shape)
                return fail(error, QStringLiteral("scales/biases of %1 have the wrong shape %2")
                                       .arg(QString::fromStdString(base), shapeText(s->shape)));
            // For 1024 inputs and 16 scales per row the group is 64 inputs.
            const int group = int(cols / s->shape[1]);
            if (bits != 4 && bits != 8)
                return fail(error, QStringLiteral("%1 uses %2-bit quantisation; only 4 and 8 bits are supported")
                                       .arg(QString::fromStdString(base))
                                       .arg(bits));
            if (group != 32 && group != 64 && group != 128)
                return fail(error, QStringLiteral("%1 uses quantisation groups of %2")
                                       .arg(QString::fromStdString(base))
                                       .arg(group));
            if (!toFloats(*s, &w->scales) || !toFloats(*b, &w->biases))
                return fail(error, QStringLiteral("scales of %1 are not floating point").arg(QString::fromStdString(base)));
            w->format = WeightMatrix::Format::Affine;
            w->bits = bits;
            w->groupSize = group;
            kernels::packScaleBias(*w);
            return true;
        }
        if (t->shape.size() != 2 || t->shape[0] != rows || t->shape[1] != cols)
            return fail(error, desc + QStringLiteral(", expected [%1,%2]").arg(rows).arg(cols));
        switch (t->type) {
        case TensorType::F32: w->format = WeightMatrix::Format::F32; return true;
        case TensorType::F16: w->format = WeightMatrix::Format::F16; return true;
        case TensorType::BF16: w->format = WeightMatrix::Format::BF16; return true;
        default: return fail(error, desc + QStringLiteral(", expected a floating-point type"));
        }
    }
    bool linear(const std::string &base, int rows, int cols, bool withBias, Qwen3AsrModel::Linear *l,
                QString *error) const
    {
        if (!matrix(base, rows, cols, &l->w, error))
            return false;
        // With withBias set a missing bias is an error. Without it a bias is still loaded if the
        // file holds one, and otherwise the vector is cleared so that a stale bias cannot be
        // applied.
        if (withBias || find(base + ".bias"))
            return vector(base + ".bias", rows, &l->bias, error);
        l->bias.clear();
        return true;
    }
    // 3×3 conv kernels, stored (out, kH, kW, in) by the converter or (out, in, kH, kW)
    // in the original checkpoints; kept as fp32 [out][kH][kW][in].
    bool conv(const std::string &base, int out, int in, Qwen3AsrModel::Linear *l, std::vector<float> *owned,
              QString *error) const
    {
        const std::string wn = base + ".weight";
        const TensorView *t = find(wn);
        if (!t)
            return fail(error, QStringLiteral("missing tensor %1").arg(QString::fromStdString(wn)));
        std::vector<float> raw;
        // The two accepted layouts differ in where the input channels stand, and the shape alone
        // tells them apart. Other shapes, and types that toFloats refuses, are rejected.
        const bool mlx = t->shape == std::vector<int64_t>{out, 3, 3, in};
        const bool torch = t->shape == std::vector<int64_t>{out, in, 3, 3};
        if ((!mlx && !torch) || !toFloats(*t, &raw))
            return fail(error, QStringLiteral("tensor %1 is %2 %3, expected a float [%4,3,3,%5] kernel")
                                   .arg(QString::fromStdString(wn), QLatin1String(tensorTypeName(t->type)),
                                        shapeText(t->shape))
                                   .arg(out)
                                   .arg(in));
        owned->resize(raw.size());
        if (mlx && (!torch || in == 1)) {
            *owned = std::move(raw);
        } else {
            // Moves the input channel from before the kernel positions to after them. With in =
            // 480, o = 0, c = 2 and k = 4, the value at 2 * 9 + 4 = 22 goes to 4 * 480 + 2 = 1922.
            for (int o = 0; o < out; ++o)
                for (int c = 0; c < in; ++c)
                    for (int k = 0; k < 9; ++k)
                        (*owned)[(size_t(o) * 9 + k) * in + c] = raw[(size_t(o) * in + c) * 9 + k];
        }
        // The kernel is presented as a matrix with one row per output channel and 9 * in columns,
        // so a convolution can run as a matrix product over gathered 3x3 patches. w.data points
        // into owned, whose buffer must not be reallocated afterwards.
        l->w.format = WeightMatrix::Format::F32;
        l->w.rows = out;
        l->w.cols = 9 * in;
        l->w.data = reinterpret_cast<const uint8_t *>(owned->data());
        return vector(base + ".bias", out, &l->bias, error);
    }

    // The config's layer count must cover every layer the file holds: one
    // left over would be silently skipped.
    bool layerAbsent(const std::string &prefix, int layers, const char *key, QString *error) const
    {
        // Probes the first index past the configured count. The closing dot matters: with a count
        // of 1, "layers.1" without it would also match "layers.10".
        const std::string p = prefix + std::to_string(layers) + ".";
        for (const auto &f : m_files)
            for (const char *root : {"", "thinker."}) {
                // The tensor names are ordered, so the first name not below the prefix is the one
                // candidate to compare; if it does not start with the prefix, no name in that file
                // does.
                auto it = f->tensors().lower_bound(root + p);
                if (it != f->tensors().end() && it->first.compare(0, std::strlen(root) + p.size(), root + p) == 0)
                    return fail(error, QStringLiteral("config.json: %1 is %2, but the checkpoint holds tensor %3")
                                           .arg(QLatin1String(key))
                                           .arg(layers)
                                           .arg(QString::fromStdString(it->first)));
            }
        return true;
    }

private:
    // Returns false so that a check can store its message and leave in one statement; a null error
    // pointer just drops the message.
    static bool fail(QString *error, const QString &why)
    {
        if (error)
            *error = why;
        return false;
    }
    const std::vector<std::unique_ptr<SafetensorsFile>> &m_files;
};

// Shapes of the bf16 stems for a clip: padded input planes of the second and
// third convolutions and the last one's output, per chunk, and chunks per group
// (groups of at most 6 chunks bound the planes to about 25 MiB).
// Chunks are padded to the longest of the clip: a whole chunk as soon as the
// clip holds one, else the lone short chunk as it is.
int paddedChunk(int clipFrames, int chunk) { return clipFrames >= chunk ? chunk : clipFrames; }

struct StemShapes {
    // H counts frequency rows and W time steps after the first, second and third convolution. The
    // img sizes count bf16 elements for one chunk, not bytes.
    int padLen, chunks, per, H1, W1, H2, W2, H3, W3;
    int64_t img1, img2, img3;
    // padTo: the clip's own frame count when frames are a part of it (0 = frames).
    StemShapes(int frames, int chunk, int F, int C, int padTo = 0)
    {
        // A piece of a longer clip is padded as the whole clip would be. A 50-frame tail with
        // padTo = 850 and chunks of 100 is padded to 100 frames, while a lone 50-frame clip stays
        // at 50.
        padLen = paddedChunk(padTo > 0 ? padTo : frames, chunk);
        chunks = (frames + chunk - 1) / chunk;
        H1 = convOut(F), W1 = convOut(padLen), H2 = convOut(H1), W2 = convOut(W1), H3 = convOut(H2), W3 = convOut(W2);
        // The first two planes carry a border of one cell on each side, because the next
        // convolution reads them with padding 1. The third has none, since conv_out reads single
        // time steps.
        img1 = int64_t(H1 + 2) * (W1 + 2) * C;
        img2 = int64_t(H2 + 2) * (W2 + 2) * C;
        img3 = int64_t(H3) * W3 * C;
        // Splits the chunks into evenly filled groups, not sixes and a remainder: 7 chunks make 2
        // groups, with per = 4, so they run as 4 and 3. For 30 chunks per is 6.
        const int groups = (chunks + 5) / 6;
        per = (chunks + groups - 1) / groups;
    }
};

// Buffers belong to the calling thread, so workers that ask for the same slot get separate memory.
// convLayer uses slot 0 for its patches and the scalar attention uses slot 1 for its scores.
std::vector<float> &scratch(int slot, size_t n)
{
    thread_local compute::ThreadScratch buffers;
    return buffers.get(slot, n);
}

} // namespace

// The encoder's working memory, kept from one clip to the next.
struct Qwen3AsrModel::EncoderScratch {
    // Held by encodeRows for the length of a call. It is taken with a try-lock, so a second clip
    // does not wait for the first.
    std::mutex busy;
    compute::ScratchBuffer x, h, q, k, v, qkv, att, ffn, xb, ffnb; // activations
    compute::ScratchBuffer planes1, planes2, planes3;    // convolution stems
};

// The prompt pass's counterpart: one arena that decode cuts into its row buffers and the coded
// rows, guarded by the same kind of try-lock.
struct Qwen3AsrModel::PromptScratch {
    std::mutex busy;
    compute::ScratchBuffer arena;
};

Qwen3AsrModel::~Qwen3AsrModel() = default;

// Counts rows chunk by chunk, because every chunk is convolved on its own and rounds up on its
// own. With nWindow = 50, 250 frames give 13 + 13 + 7 = 33 rows; convolving them as one stretch
// would give 32. The prompt's placeholders rely on this matching what the encoder returns.
int Qwen3AsrModel::audioTokenCount(int frames, int nWindow)
{
    if (frames <= 0)
        return 0;
    const int chunk = 2 * nWindow;
    return convOut3(chunk) * (frames / chunk) + convOut3(frames % chunk);
}

int Qwen3AsrModel::audioTokenCount(int frames) const { return audioTokenCount(frames, m_config.audio.nWindow); }

// Builds the model in a fixed order: config, weight files, then tensors, since the expected shapes
// come from the config. A failure at one of these steps returns null and drops the partly built
// model.
std::unique_ptr<Qwen3AsrModel> Qwen3AsrModel::load(const QString &dirPath, QString *error, const LoadProgress &progress)
{
    std::unique_ptr<Qwen3AsrModel> m(new Qwen3AsrModel);
    const QDir dir(dirPath);
    if (!Qwen3AsrConfig::load(dir.filePath(QStringLiteral("config.json")), &m->m_config, error))
        return nullptr;
    QStringList shards;
    const QString index = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    // The index is followed when there is no single model.safetensors; if both exist, the single
    // file is used.
    if (QFile::exists(index) && !QFile::exists(dir.filePath(QStringLiteral("model.safetensors")))) {
        QStringList names;
        QString why;
        if (!SafetensorsFile::shardNames(index, &names, &why)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(index, why);
            return nullptr;
        }
        for (const auto &n : names)
            shards << dir.filePath(n);
    } else {
        shards << dir.filePath(QStringLiteral("model.safetensors"));
    }
    // The opened files are kept in the model because the weight matrices point into them. The
    // first shard that cannot be opened ends the load with that file's error.
    for (const auto &path : shards) {
        auto f = std::make_unique<SafetensorsFile>();
        if (!f->open(path, error))
            return nullptr;
        m->m_files.push_back(std::move(f));
    }
    if (!m->build(error, progress))
        return nullptr;
    return m;
}

// Fills the layers from the files, stopping at the first tensor that is missing or misshapen, then
// derives the tables and arenas. Order matters in the second half: packing comes before the
// encoder's memory is reserved, and the head is chosen before the text weights are moved.
bool Qwen3AsrModel::build(QString *error, const LoadProgress &progress)
{
    const TensorStore st(m_files);
    if (progress)
        progress(0.2, QStringLiteral("Loading audio encoder weights..."));
    const auto &a = m_config.audio;
    const auto &t = m_config.text;
    const int C = a.convChannels, D = a.dModel;
    // Sized before the convolutions load, since they take the addresses of its entries and their
    // matrices point at the buffers inside.
    m_ownedWeights.resize(3);
    // Three halvings of the frequency axis leave melBins / 8 rows, so conv_out takes C * (melBins
    // / 8) inputs: 480 * 16 = 7680 with the default config.
    if (!st.conv("audio_tower.conv2d1", C, 1, &m_conv1, &m_ownedWeights[0], error)
        || !st.conv("audio_tower.conv2d2", C, C, &m_conv2, &m_ownedWeights[1], error)
        || !st.conv("audio_tower.conv2d3", C, C, &m_conv3, &m_ownedWeights[2], error)
        || !st.linear("audio_tower.conv_out", D, C * (a.melBins / 8), false, &m_convOut, error))
        return false;
    // Set to its final size at once; packEncoder later stores pointers into these layers, which
    // growth would invalidate.
    m_encLayers.resize(size_t(a.layers));
    for (int i = 0; i < a.layers; ++i) {
        const std::string p = "audio_tower.layers." + std::to_string(i) + ".";
        auto &L = m_encLayers[size_t(i)];
        if (!st.vector(p + "self_attn_layer_norm.weight", D, &L.ln1g, error)
            || !st.vector(p + "self_attn_layer_norm.bias", D, &L.ln1b, error)
            || !st.vector(p + "final_layer_norm.weight", D, &L.ln2g, error)
            || !st.vector(p + "final_layer_norm.bias", D, &L.ln2b, error)
            || !st.linear(p + "self_attn.q_proj", D, D, true, &L.q, error)
            || !st.linear(p + "self_attn.k_proj", D, D, true, &L.k, error)
            || !st.linear(p + "self_attn.v_proj", D, D, true, &L.v, error)
            || !st.linear(p + "self_attn.out_proj", D, D, true, &L.o, error)
            || !st.linear(p + "fc1", a.ffnDim, D, true, &L.fc1, error)
            || !st.linear(p + "fc2", D, a.ffnDim, true, &L.fc2, error))
            return false;
    }
    // Checked after the loop, so a config count that is too high fails as a missing tensor and one
    // that is too low fails here.
    if (!st.layerAbsent("audio_tower.layers.", a.layers, "encoder_layers", error))
        return false;
    if (!st.vector("audio_tower.ln_post.weight", D, &m_lnPostG, error)
        || !st.vector("audio_tower.ln_post.bias", D, &m_lnPostB, error)
        || !st.linear("audio_tower.proj1", D, D, true, &m_proj1, error)
        || !st.linear("audio_tower.proj2", a.outputDim, D, true, &m_proj2, error))
        return false;

    if (progress)
        progress(0.5, QStringLiteral("Loading text decoder weights..."));
    const int H = t.hidden;
    if (!st.matrix("model.embed_tokens", t.vocabSize, H, &m_embed, error))
        return false;
    m_decLayers.resize(size_t(t.layers));
    for (int i = 0; i < t.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        auto &L = m_decLayers[size_t(i)];
        // Keys and values have fewer heads than queries. With the defaults q_proj gives 16 * 128 =
        // 2048 outputs and k_proj and v_proj 8 * 128 = 1024, so two query heads share one
        // key/value head. The q and k norms are one head wide and serve all heads of the layer.
        if (!st.vector(p + "input_layernorm.weight", H, &L.inNorm, error)
            || !st.vector(p + "post_attention_layernorm.weight", H, &L.postNorm, error)
            || !st.vector(p + "self_attn.q_norm.weight", t.headDim, &L.qNorm, error)
            || !st.vector(p + "self_attn.k_norm.weight", t.headDim, &L.kNorm, error)
            || !st.linear(p + "self_attn.q_proj", t.heads * t.headDim, H, false, &L.q, error)
            || !st.linear(p + "self_attn.k_proj", t.kvHeads * t.headDim, H, false, &L.k, error)
            || !st.linear(p + "self_attn.v_proj", t.kvHeads * t.headDim, H, false, &L.v, error)
            || !st.linear(p + "self_attn.o_proj", H, t.heads * t.headDim, false, &L.o, error)
            || !st.linear(p + "mlp.gate_proj", t.intermediate, H, false, &L.gate, error)
            || !st.linear(p + "mlp.up_proj", t.intermediate, H, false, &L.up, error)
            || !st.linear(p + "mlp.down_proj", H, t.intermediate, false, &L.down, error))
            return false;
    }
    if (!st.layerAbsent("model.layers.", t.layers, "num_hidden_layers", error))
        return false;
    if (!st.vector("model.norm.weight", H, &m_finalNorm, error))
        return false;
    if (t.tieEmbeddings) {
        // Tied: the embedding is the head, and an lm_head left in the file (the
        // original checkpoints keep a copy) is not read.
        m_head = &m_embed;
    } else {
        const TensorView *lm = st.find("lm_head.weight");
        if (!lm) {
            if (error)
                *error = QStringLiteral("missing tensor lm_head.weight (tie_word_embeddings is false)");
            return false;
        }
        // The 64-bit dimension is clamped to the int range before it is narrowed. A tensor without
        // dimensions counts as 0 rows and fails the test below.
        const int rows = int(lm->shape.empty() ? 0 : std::clamp<int64_t>(lm->shape[0], 0, std::numeric_limits<int>::max()));
        const int expected = m_config.forcedAligner && m_config.classifyNum > 0 ? m_config.classifyNum : t.vocabSize;
        // A recogniser's head must have one row per vocabulary entry. An aligner may have
        // classifyNum rows, or another count from 1 up to the vocabulary size, and then the file's
        // count decides the matrix.
        if (rows != expected && !(m_config.forcedAligner && rows > 0 && rows <= t.vocabSize)) {
            if (error)
                *error = QStringLiteral("lm_head.weight has %1 rows, expected %2").arg(rows).arg(expected);
            return false;
        }
        if (!st.matrix("lm_head", rows, H, &m_lmHead, error))
            return false;
        m_head = &m_lmHead;
    }

    // Sinusoidal positions of the encoder: first half sin, second half cos.
    const int half = D / 2;
    // Spaces the frequencies geometrically from 1 down to 1/10000. With D = 896 half is 448, so
    // the exponent runs over 447 steps; the max keeps a half of 1 from dividing by zero.
    const double step = std::log(10000.0) / std::max(1, half - 1);
    // Positions restart in every chunk, so only a chunk's rows are ever read.
    const int positions = std::min(a.maxSourcePositions, convOut3(2 * a.nWindow));
    // With nWindow = 50 the table has 13 rows.
    m_positions.assign(size_t(positions) * D, 0.f);
    for (int p = 0; p < positions; ++p)
        for (int i = 0; i < half; ++i) {
            const double v = p * std::exp(-step * i);
            m_positions[size_t(p) * D + i] = float(std::sin(v));
            m_positions[size_t(p) * D + half + i] = float(std::cos(v));
        }
    // Turns the first kernel from channel-major to tap-major, so that one tap's weights for all
    // output channels lie side by side for firstConvRow. With C = 480, channel 5 and tap 2 move
    // from 5 * 9 + 2 = 47 to 2 * 480 + 5 = 965. The conv1 matrix itself stays as it is for the
    // fp32 stems.
    m_conv1Taps.resize(size_t(9) * C);
    for (int ch = 0; ch < C; ++ch)
        for (int k = 0; k < 9; ++k)
            m_conv1Taps[size_t(k) * C + ch] = m_ownedWeights[0][size_t(ch) * 9 + k];
    // Has to come before reserveEncoderMemory, which returns early as long as conv2 and conv3 have
    // no packed panels.
    packEncoder();
    m_encoderScratch = std::make_unique<EncoderScratch>();
    reserveEncoderMemory(3000);
    m_promptScratch = std::make_unique<PromptScratch>();
    // With the default window 3000 frames give 390 audio rows, so 454 positions are made ready.
    reservePromptMemory(audioTokenCount(3000) + 64); // 30 s of audio and its prompt
    moveTextWeights();
    // Inverse frequencies theta^(-2i / headDim), one per rotated pair. With headDim = 128 and
    // theta = 1e6, i = 0 gives 1 and i = 32 gives 0.001.
    m_ropeInvFreq.resize(size_t(t.headDim / 2));
    for (int i = 0; i < t.headDim / 2; ++i)
        m_ropeInvFreq[size_t(i)] = float(std::pow(t.ropeTheta, -2.0 * i / t.headDim));
    return true;
}

// Every decoding step reads all the text weights once, so they are copied at
// load into one huge-page arena in the order a step reads them, and the mapped
// originals released (the resident size stays that of the weights). From the
// file's 4 KiB pages the step's reads paid a translation miss every page and
// the hardware prefetchers stopped at each page's end. Populating each
// matrix's pages first also keeps the copy from faulting per page.
void Qwen3AsrModel::moveTextWeights()
{
    // Collects the matrices in the order of a decoding step, layer by layer. The head comes last:
    // with tied weights that is the embedding, otherwise lm_head follows it. m_head keeps pointing
    // at the same WeightMatrix, whose data pointer alone changes.
    std::vector<WeightMatrix *> order;
    for (auto &L : m_decLayers)
        for (Linear *l : {&L.q, &L.k, &L.v, &L.o, &L.gate, &L.up, &L.down})
            order.push_back(&l->w);
    order.push_back(&m_embed);
    if (m_head == &m_lmHead)
        order.push_back(&m_lmHead);
    std::vector<size_t> offset;
    size_t total = 0;
    for (const WeightMatrix *w : order) {
        offset.push_back(total);
        // Rounds each size up to a multiple of 64 bytes, so every matrix starts at such a multiple
        // from the arena's base: 100 bytes take 128.
        total += (size_t(w->rows) * w->rowBytes() + 63) / 64 * 64;
    }
    if (total == 0)
        return;
    m_textArena = std::make_unique<compute::ScratchBuffer>();
    auto *arena = static_cast<uint8_t *>(m_textArena->reserve(total, &compute::ThreadPool::shared()));
    // A task touches just its own matrix and its own stretch of the arena, so the copies need no
    // lock. The files are offered the range in turn, as the loop does not know which of them holds
    // it.
    compute::ThreadPool::shared().parallelFor(int64_t(order.size()), [&](int64_t i) {
        WeightMatrix &w = *order[size_t(i)];
        const size_t bytes = size_t(w.rows) * w.rowBytes();
        for (const auto &f : m_files)
            f->populatePages(w.data, bytes);
        std::memcpy(arena + offset[size_t(i)], w.data, bytes);
        for (const auto &f : m_files)
            f->releasePages(w.data, bytes);
        // Done last, because populating, copying and releasing all work on the old address.
        w.data = arena + offset[size_t(i)];
    });
}

// Converts the encoder's float weights to bf16 panels in three passes: list the jobs, give each an
// offset in one arena, then pack in parallel. A layer that is not packed keeps an empty panel
// pointer, and the encoder tests for that and uses the fp32 product instead.
void Qwen3AsrModel::packEncoder()
{
    if (!kernels::packedFloatDotByDefault())
        return;
    const auto &a = m_config.audio;
    const int C = a.convChannels, H3 = a.melBins / 8;
    // conv_out reads the last convolution's output frequency by frequency
    // (input f * C + c), the checkpoint orders it c * H3 + f.
    std::vector<int> outOrder(size_t(C) * H3);
    // The order table lets the packer permute conv_out's columns once, so the encoder need not
    // reorder its input for each clip. With C = 480 and H3 = 16, f = 2 and c = 5 map position 2 *
    // 480 + 5 = 965 to column 5 * 16 + 2 = 82.
    for (int f = 0; f < H3; ++f)
        for (int c = 0; c < C; ++c)
            outOrder[size_t(f) * C + c] = c * H3 + f;
    // The pointers refer to members of the model and to outOrder, so neither the layer list nor
    // that table may move until the packing below is done.
    struct Job {
        std::vector<const WeightMatrix *> parts; // stacked rows
        std::shared_ptr<const Bf16Panels> *dst;
        const std::vector<int> *order = nullptr;
        size_t offset = 0;
    };
    std::vector<Job> jobs;
    // Pairs of inputs must not straddle rows, so odd widths keep the fp32 path.
    auto packable = [](const Linear &l) { return l.w.format != WeightMatrix::Format::Affine && l.w.cols % 2 == 0; };
    auto add = [&](Linear &l, const std::vector<int> *order = nullptr) {
        if (packable(l))
            jobs.push_back({{&l.w}, &l.bf16, order});
    };
    add(m_conv2);
    add(m_conv3);
    add(m_convOut, &outOrder);
    add(m_proj1);
    add(m_proj2);
    for (auto &L : m_encLayers) {
        // Queries, keys and values read the same normed row, so when all three can be packed with
        // one input width they are stacked into a single product. A result row then holds q, k and
        // v one after another, which encodeRows reads with a stride of three widths.
        if (packable(L.q) && packable(L.k) && packable(L.v) && L.q.w.cols == L.k.w.cols && L.q.w.cols == L.v.w.cols) {
            jobs.push_back({{&L.q.w, &L.k.w, &L.v.w}, &L.qkv});
            // The joint bias has to line up with the stacked rows. A projection without a bias
            // adds zeros for its rows, as leaving them out would shift the biases behind it.
            for (const Linear *l : {&L.q, &L.k, &L.v})
                if (l->bias.empty())
                    L.qkvBias.insert(L.qkvBias.end(), size_t(l->w.rows), 0.f);
                else
                    L.qkvBias.insert(L.qkvBias.end(), l->bias.begin(), l->bias.end());
        } else {
            add(L.q);
            add(L.k);
            add(L.v);
        }
        add(L.o);
        add(L.fc1);
        add(L.fc2);
    }
    // One arena for every panel: few mappings, huge pages, no padding per matrix.
    size_t total = 0;
    // Offsets are running sums of the panel sizes, so no two jobs overlap in the arena. The parts
    // of a stacked job have equal widths, which is why the first one's columns stand for them all.
    for (Job &j : jobs) {
        j.offset = total;
        int rows = 0;
        for (const WeightMatrix *w : j.parts)
            rows += w->rows;
        total += Bf16Panels::bytesFor(rows, j.parts.front()->cols, kernels::packedPanelWidth());
    }
    if (total == 0)
        return;
    m_packedArena = std::make_unique<compute::ScratchBuffer>();
    auto *arena = static_cast<uint8_t *>(m_packedArena->reserve(total));
    // Packs jobs in parallel; every job writes its own arena stretch and its own destination
    // pointer. The mapped pages are populated first, so the packer does not fault them in one at a
    // time.
    compute::ThreadPool::shared().parallelFor(int64_t(jobs.size()), [&](int64_t i) {
        const Job &j = jobs[size_t(i)];
        for (const WeightMatrix *w : j.parts)
            for (const auto &f : m_files)
                f->populatePages(w->data, size_t(w->rows) * w->rowBytes());
        auto packed = j.parts.size() == 1 ? kernels::packBf16(*j.parts.front(), j.order, arena + j.offset)
                                          : kernels::packBf16Stacked(j.parts, arena + j.offset);
        // Ends this job alone: its destination stays empty and the original pages are not
        // released, so the fp32 path still has its weights at hand.
        if (!packed)
            return;
        *j.dst = std::move(packed);
        // The packed copy is what runs from now on; the mapped original is only
        // read again if the instruction set is switched.
        for (const WeightMatrix *w : j.parts)
            for (const auto &f : m_files)
                f->releasePages(w->data, size_t(w->rows) * w->rowBytes());
    });
}

// Working memory of the bf16 encoder for a clip of `frames`, made resident now
// so that the first clip does not pay for fresh pages (30 s at load).
void Qwen3AsrModel::reserveEncoderMemory(int frames)
{
    // The guard mirrors the one in computeStems: without packed second and third convolutions and
    // an even channel count, the bf16 planes are not used, and reserving them would just hold
    // memory.
    const auto &a = m_config.audio;
    if (!kernels::packedFloatDotByDefault() || !m_conv2.bf16 || !m_conv3.bf16
        || a.convChannels % 2)
        return;
    const StemShapes sh(frames, 2 * a.nWindow, a.melBins, a.convChannels);
    auto &ws = *m_encoderScratch;
    // The planes are bf16, hence 2 bytes per element, for the largest group of chunks that the
    // shapes allow.
    ws.planes1.reserve(size_t(sh.per * sh.img1) * 2);
    ws.planes2.reserve(size_t(sh.per * sh.img2) * 2);
    ws.planes3.reserve(size_t(sh.per * sh.img3) * 2);
    // The list covers the buffers of the fully packed path; h, q, k, v and ffn belong to the fp32
    // path and are left out. With 390 rows of 896 floats, x takes about 1.4 MB and qkv three times
    // that.
    const size_t N = size_t(audioTokenCount(frames)), D = size_t(a.dModel), FF = size_t(a.ffnDim);
    ws.x.reserve(N * D * 4);
    ws.att.reserve(N * D * 4);
    ws.qkv.reserve(3 * N * D * 4);
    ws.ffnb.reserve(N * FF * 2);
    // xb carries the bf16 input of products with either D or FF columns, so it is sized for the
    // wider one.
    ws.xb.reserve(N * std::max(D, FF) * 2);
}

void Qwen3AsrModel::convLayer(compute::ThreadPool &pool, const float *in, int H, int W, int C, const Linear &conv, float *out,
                              int *HoOut, int *WoOut) const
{
    // 3×3, stride 2, padding 1 over channels-last [H][W][C], as im2col + GEMM.
    const int Ho = convOut(H), Wo = convOut(W);
    const int K = 9 * C;
    // Fetched once on the calling thread and shared by reference. The workers fill disjoint output
    // rows of it; calling scratch inside the lambda would hand each worker a buffer of its own.
    auto &cols = scratch(0, size_t(Ho) * Wo * K);
    pool.parallelRanges(Ho, 1, [&](int64_t h0, int64_t h1) {
        for (int64_t ho = h0; ho < h1; ++ho)
            for (int wo = 0; wo < Wo; ++wo) {
                float *dst = cols.data() + (size_t(ho) * Wo + wo) * K;
                for (int kh = 0; kh < 3; ++kh)
                    for (int kw = 0; kw < 3; ++kw) {
                        // Position in the input of one of the nine taps. For ho = 0 and kh = 0 it
                        // is -1, outside the input, and the patch gets zeros there; that is the
                        // padding. Taps are laid out [kh][kw][channel], as the stored kernel is.
                        const int hi = int(ho) * 2 - 1 + kh, wi = wo * 2 - 1 + kw;
                        float *d = dst + (kh * 3 + kw) * C;
                        if (hi < 0 || hi >= H || wi < 0 || wi >= W)
                            std::memset(d, 0, size_t(C) * 4);
                        else
                            std::memcpy(d, in + (size_t(hi) * W + wi) * C, size_t(C) * 4);
                    }
            }
    });
    const int rows = Ho * Wo, N = conv.w.rows;
    // The bias is left out of the product since the pass below adds it together with the GELU, row
    // by row.
    ops::linear(pool, conv.w, cols.data(), rows, out, nullptr);
    pool.parallelRanges(rows, 64, [&](int64_t r0, int64_t r1) {
        ops::addBiasGelu(out + size_t(r0) * N, int(r1 - r0), N, conv.bias.data());
    });
    *HoOut = Ho;
    *WoOut = Wo;
}

// The convolution stems and conv_out in fp32, one chunk at a time.
void Qwen3AsrModel::convStems(compute::ThreadPool &pool, const float *mel, int frames, int padLen, float *x) const
{
    // Each chunk is cut out of the spectrogram, padded, convolved three times, flattened and
    // projected, and its rows are appended to x. The caller has to provide room for
    // audioTokenCount(frames) rows.
    const auto &a = m_config.audio;
    const int D = a.dModel, C = a.convChannels, F = a.melBins;
    const int chunk = 2 * a.nWindow;
    // Every chunk is padded to the longest one, as the batch of the reference is.
    const int chunks = (frames + chunk - 1) / chunk;
    std::vector<float> in(size_t(F) * padLen), b1, b2, b3, flat;
    int row = 0;
    for (int c = 0; c < chunks; ++c) {
        const int start = c * chunk, len = std::min(chunk, frames - start);
        // The buffer is reused, so it must be cleared, or a short last chunk would keep the
        // previous chunk's frames in its padding.
        std::fill(in.begin(), in.end(), 0.f);
        // The spectrogram is stored bin by bin with frames values per bin, while the chunk has
        // padLen per bin, so every bin is copied separately.
        for (int f = 0; f < F; ++f)
            std::memcpy(in.data() + size_t(f) * padLen, mel + size_t(f) * frames + start, size_t(len) * 4);
        int H1, W1, H2, W2, H3, W3;
        b1.resize(size_t(convOut(F)) * convOut(padLen) * C);
        convLayer(pool, in.data(), F, padLen, 1, m_conv1, b1.data(), &H1, &W1);
        b2.resize(size_t(convOut(H1)) * convOut(W1) * C);
        convLayer(pool, b1.data(), H1, W1, C, m_conv2, b2.data(), &H2, &W2);
        b3.resize(size_t(convOut(H2)) * convOut(W2) * C);
        convLayer(pool, b2.data(), H2, W2, C, m_conv3, b3.data(), &H3, &W3);
        // Drops the rows that come from padding alone. A 50-frame tail padded to 100 frames gives
        // W3 = 13, but just convOut3(50) = 7 rows are kept.
        const int valid = std::min(W3, convOut3(len));
        // Per time step, channel-major: index = channel * H3 + frequency.
        flat.resize(size_t(valid) * C * H3);
        for (int tt = 0; tt < valid; ++tt)
            for (int ch = 0; ch < C; ++ch)
                for (int f = 0; f < H3; ++f)
                    flat[size_t(tt) * C * H3 + size_t(ch) * H3 + f] = b3[(size_t(f) * W3 + tt) * C + ch];
        float *dst = x + size_t(row) * D;
        ops::linear(pool, m_convOut.w, flat.data(), valid, dst, m_convOut.biasOrNull());
        // Indexed by the step within the chunk, not by the clip's row, so chunks get the same
        // positions wherever they stand.
        for (int tt = 0; tt < valid; ++tt)
            for (int i = 0; i < D; ++i)
                dst[size_t(tt) * D + i] += m_positions[size_t(tt) * D + i];
        row += valid;
    }
}

// The stems with bf16 products, batched over groups of chunks: the first
// convolution runs directly (one input channel), the other two read their
// input planes in place through per-tap offsets (zero borders stand for the
// padding), and conv_out reads the last planes frequency by frequency.
void Qwen3AsrModel::convStemsBf16(compute::ThreadPool &pool, const float *mel, int frames, int padTo, float *x,
                                  EncoderScratch &scratch) const
{
    const auto &a = m_config.audio;
    const int D = a.dModel, C = a.convChannels, F = a.melBins;
    const int chunk = 2 * a.nWindow;
    const StemShapes sh(frames, chunk, F, C, padTo);
    const int padLen = sh.padLen, chunks = sh.chunks, per = sh.per;
    const int H1 = sh.H1, W1 = sh.W1, H2 = sh.H2, W2 = sh.W2, H3 = sh.H3, W3 = sh.W3;
    const int P1w = W1 + 2, P2w = W2 + 2;
    const int64_t img1 = sh.img1, img2 = sh.img2, img3 = sh.img3;
    // Sized for a full group and reused by the following ones, so memory does not grow with the
    // length of the clip.
    uint16_t *p1 = scratch.planes1.get<uint16_t>(size_t(per * img1));
    uint16_t *p2 = scratch.planes2.get<uint16_t>(size_t(per * img2));
    uint16_t *p3 = scratch.planes3.get<uint16_t>(size_t(per * img3));
    // Zero borders stand for the padding; the insides are rewritten for every group.
    auto zeroBorders = [C](uint16_t *img, int H, int W) {
        const int Pw = W + 2;
        std::fill(img, img + size_t(Pw) * C, uint16_t(0));
        std::fill(img + size_t(H + 1) * Pw * C, img + size_t(H + 2) * Pw * C, uint16_t(0));
        for (int r = 1; r <= H; ++r) {
            // Clears the first and the last cell of an inner row: with W = 50 a row has 52 cells,
            // and cells 0 and 51 are zeroed.
            std::fill(img + size_t(r) * Pw * C, img + (size_t(r) * Pw + 1) * C, uint16_t(0));
            std::fill(img + (size_t(r) * Pw + W + 1) * C, img + size_t(r + 1) * Pw * C, uint16_t(0));
        }
    };
    // Done once, as the convolutions write inside the borders and leave them zero for later
    // groups.
    for (int ci = 0; ci < per; ++ci) {
        zeroBorders(p1 + ci * img1, H1, W1);
        zeroBorders(p2 + ci * img2, H2, W2);
    }
    // Offset tables for a full group, counted from the start of the planes. They do not depend on
    // the group, so they are computed once; a smaller last group uses their front part.
    std::vector<int64_t> in2(size_t(per) * H2 * W2), out2(in2.size()), in3(size_t(per) * H3 * W3),
        inOut(size_t(per) * W3);
    int64_t seg2[9], seg3[9];
    for (int kh = 0; kh < 3; ++kh)
        for (int kw = 0; kw < 3; ++kw) {
            // Distance from a patch's top-left cell to one of its taps in the padded plane. With
            // rows of 52 cells and C = 480, tap (1, 2) lies (52 + 2) * 480 = 25920 elements on.
            seg2[kh * 3 + kw] = (int64_t(kh) * P1w + kw) * C;
            seg3[kh * 3 + kw] = (int64_t(kh) * P2w + kw) * C;
        }
    std::vector<int64_t> segOut(static_cast<size_t>(H3));
    // A conv_out row gathers one time step across all frequencies, C channels from each. That is
    // the frequency-first order for which packEncoder permuted the weights, so the two must change
    // together.
    for (int f = 0; f < H3; ++f)
        segOut[size_t(f)] = int64_t(f) * W3 * C;
    for (int ci = 0; ci < per; ++ci) {
        for (int ho = 0; ho < H2; ++ho)
            for (int wo = 0; wo < W2; ++wo) {
                const size_t m = (size_t(ci) * H2 + ho) * W2 + wo;
                // Stride 2 puts the patch at padded row 2 * ho and column 2 * wo. The border
                // already shifts the plane by one, so this equals input row 2 * ho - 1. The output
                // offset adds 1 both ways to step over the second plane's border.
                in2[m] = ci * img1 + (int64_t(2 * ho) * P1w + 2 * wo) * C;
                out2[m] = ci * img2 + (int64_t(ho + 1) * P2w + wo + 1) * C;
            }
        for (int ho = 0; ho < H3; ++ho)
            for (int wo = 0; wo < W3; ++wo)
                in3[(size_t(ci) * H3 + ho) * W3 + wo] = ci * img2 + (int64_t(2 * ho) * P2w + 2 * wo) * C;
    }
    std::vector<float> flat;
    int row = 0;
    // Runs the whole chain for one group before the next overwrites the planes; the last group may
    // hold fewer than per chunks.
    for (int c0 = 0; c0 < chunks; c0 += per) {
        const int nc = std::min(per, chunks - c0);
        // One task is one output row of one chunk: with H1 = 64, task 70 is chunk 1, row 6. Both
        // the real and the padded length are passed on, since the spectrogram goes on with the
        // next chunk's frames after len.
        pool.parallelFor(int64_t(nc) * H1, [&](int64_t task) {
            const int ci = int(task / H1), ho = int(task % H1);
            const int start = (c0 + ci) * chunk, len = std::min(chunk, frames - start);
            encoder::firstConvRow(mel + start, frames, F, padLen, len, ho, m_conv1Taps.data(), m_conv1.bias.data(), C,
                                  p1 + ci * img1 + (int64_t(ho + 1) * P1w + 1) * C, C);
        });
        kernels::Bf16Rows r2;
        // Describes the input as scattered pieces: a row offset gives the patch, nine segment
        // offsets give its taps, and C values are read at each.
        r2.base = p1;
        r2.rowOffsets = in2.data();
        r2.segment = C;
        r2.segmentOffsets = seg2;
        kernels::Bf16Out o2;
        o2.ybf = p2;
        o2.rowOffsets = out2.data();
        o2.bias = m_conv2.bias.data();
        o2.gelu = true;
        // Writes bf16 directly into the second plane with bias and GELU applied, so the next
        // convolution needs no conversion.
        kernels::gemmBf16(pool, *m_conv2.bf16, r2, nc * H2 * W2, o2);
        // Copied from r2 to keep the segment length; base, patch offsets and tap offsets are
        // replaced for the second plane.
        kernels::Bf16Rows r3 = r2;
        r3.base = p2;
        r3.rowOffsets = in3.data();
        r3.segmentOffsets = seg3;
        kernels::Bf16Out o3;
        o3.ybf = p3;
        // The third plane has no border, so its cells are written back to back at a stride of C
        // and no output table is needed.
        o3.ldy = C;
        o3.bias = m_conv3.bias.data();
        o3.gelu = true;
        kernels::gemmBf16(pool, *m_conv3.bf16, r3, nc * H3 * W3, o3);

        // The valid time steps of each chunk feed conv_out.
        int rows = 0;
        // Lists the offsets of the real time steps, chunk after chunk, and skips the padded ones,
        // so conv_out spends no work on them and its output rows are contiguous.
        for (int ci = 0; ci < nc; ++ci) {
            const int len = std::min(chunk, frames - (c0 + ci) * chunk);
            for (int tt = 0; tt < std::min(W3, convOut3(len)); ++tt)
                inOut[size_t(rows++)] = ci * img3 + int64_t(tt) * C;
        }
        float *dst = x + size_t(row) * D;
        // Empty when conv_out is quantised or was not packed; the other branch then works from the
        // stored matrix.
        if (m_convOut.bf16) {
            kernels::Bf16Rows ro;
            ro.base = p3;
            ro.rowOffsets = inOut.data();
            ro.segment = C;
            ro.segmentOffsets = segOut.data();
            kernels::Bf16Out oo;
            oo.y = dst;
            oo.ldy = D;
            oo.bias = m_convOut.biasOrNull();
            kernels::gemmBf16(pool, *m_convOut.bf16, ro, rows, oo);
        } else {
            // A quantised conv_out: fp32 input rows, channel-major as stored, one
            // chunk per product (a product of one or two rows takes another
            // kernel, and a chunk's rows must not depend on its neighbours).
            flat.resize(size_t(rows) * C * H3);
            // Widens the values and puts them in channel-major order, (r * C + ch) * H3 + f,
            // because the stored matrix was not permuted as the panels are.
            for (int r = 0; r < rows; ++r)
                for (int f = 0; f < H3; ++f)
                    for (int ch = 0; ch < C; ++ch)
                        flat[(size_t(r) * C + ch) * H3 + f] = bf16ToFloat(p3[size_t(inOut[size_t(r)] + segOut[size_t(f)] + ch)]);
            for (int ci = 0, r = 0; ci < nc; ++ci) {
                const int len = std::min(chunk, frames - (c0 + ci) * chunk);
                const int valid = std::min(W3, convOut3(len));
                ops::linear(pool, m_convOut.w, flat.data() + size_t(r) * C * H3, valid, dst + size_t(r) * D,
                            m_convOut.biasOrNull());
                r += valid;
            }
        }
        // Positions restart in every chunk.
        int r = 0;
        // Walks the chunks again with the same valid counts as above, since the rows are packed
        // without gaps and a short chunk advances by fewer rows.
        for (int ci = 0; ci < nc; ++ci) {
            const int len = std::min(chunk, frames - (c0 + ci) * chunk);
            const int valid = std::min(W3, convOut3(len));
            encoder::add(dst + size_t(r) * D, m_positions.data(), int64_t(valid) * D);
            r += valid;
        }
        row += rows;
    }
}

int Qwen3AsrModel::encoderBlockFrames() const
{
    // A block is as many whole chunks as fit in nWindowInfer frames, and at least one: 800 / 100 =
    // 8 chunks, so 800 frames. That equals one attention window, which is why blocks can be
    // encoded apart without cutting attention between rows.
    const auto &a = m_config.audio;
    const int chunk = 2 * a.nWindow;
    return chunk * std::max(1, a.nWindowInfer / chunk);
}

// 104 rows for the default block of 800 frames, 13 from each of 8 chunks.
int Qwen3AsrModel::encoderBlockRows() const { return audioTokenCount(encoderBlockFrames()); }

std::vector<float> Qwen3AsrModel::encodeAudioByBlocks(compute::ThreadPool &pool, const float *mel, int frames) const
{
    // Cuts the clip into blocks and joins their rows. A block needs its own copy of the
    // spectrogram, because the bins are stored at a stride of the frame count, which is n for the
    // block and frames for the clip.
    const int BF = encoderBlockFrames(), bins = m_config.audio.melBins;
    std::vector<float> out, part;
    for (int b0 = 0; b0 < frames; b0 += BF) {
        const int n = std::min(BF, frames - b0);
        part.resize(size_t(bins) * n);
        for (int m = 0; m < bins; ++m)
            std::memcpy(part.data() + size_t(m) * n, mel + size_t(m) * frames + b0, size_t(n) * sizeof(float));
        // The clip's full length goes along so that a short last block is padded like the rest.
        // For 850 frames the blocks are 800 and 50 frames; the tail is padded to 100 and gives 7
        // rows, 111 in total.
        const auto rows = encodeAudio(pool, part.data(), n, frames);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

std::vector<float> Qwen3AsrModel::encodeAudio(compute::ThreadPool &pool, const float *mel, int frames, int clipFrames) const
{
    return encodeRows(pool, mel, frames, nullptr, audioTokenCount(frames), clipFrames);
}

std::vector<float> Qwen3AsrModel::encoderStems(compute::ThreadPool &pool, const float *mel, int frames, int clipFrames) const
{
    // Stops after the stems and returns their rows with the positions added. Passed to
    // encodeStems, they go on through the layers as in encodeAudio.
    return encodeRows(pool, mel, frames, nullptr, audioTokenCount(frames), clipFrames, true);
}

std::vector<float> Qwen3AsrModel::encodeStems(compute::ThreadPool &pool, const float *stems, int rows, int clipFrames) const
{
    // Takes rows that have been through the stems already, so no spectrogram is given. clipFrames
    // should be the value used for the stems, since it also sets the attention window.
    return encodeRows(pool, nullptr, 0, stems, rows, clipFrames);
}

void Qwen3AsrModel::computeStems(compute::ThreadPool &pool, const float *mel, int frames, int clipFrames, float *x,
                                 EncoderScratch &ws) const
{
    // The two stems take the padding differently: the bf16 form gets the clip's length and derives
    // the padded chunk in StemShapes, the fp32 form gets the padded length itself.
    const auto &a = m_config.audio;
    const bool bf16 = kernels::activeFloatDot() != kernels::FloatDot::Fp32;
    if (bf16 && m_conv2.bf16 && m_conv3.bf16 && a.convChannels % 2 == 0)
        convStemsBf16(pool, mel, frames, clipFrames, x, ws);
    else
        convStems(pool, mel, frames, paddedChunk(clipFrames, 2 * a.nWindow), x);
}

std::vector<float> Qwen3AsrModel::encodeRows(compute::ThreadPool &pool, const float *mel, int frames, const float *stems, int N,
                                             int clipFrames, bool stemsOnly) const
{
    const auto &a = m_config.audio;
    const int D = a.dModel, FF = a.ffnDim;
    const int chunk = 2 * a.nWindow;
    if (N <= 0)
        return {};
    if (clipFrames < frames)
        clipFrames = frames;
    // The vector forms of the norms, adds and attention (AVX-512 or AVX2).
    const bool vec = compute::activeIsa() != compute::Isa::Scalar;
    // Asked on each call and not stored at load, because the active kernel can be switched; packed
    // panels are ignored while fp32 is active.
    const bool bf16 = kernels::activeFloatDot() != kernels::FloatDot::Fp32;
    auto packed = [&](const Linear &l) { return bf16 && l.bf16; };
    // Another clip in the encoder at the same time gets memory of its own.
    EncoderScratch *ws = m_encoderScratch.get();
    // The lock is held until the function returns, as the buffers below are used to the end. When
    // it is taken, this call works in a scratch area that is freed with it.
    std::unique_lock<std::mutex> lock(ws->busy, std::try_to_lock);
    std::unique_ptr<EncoderScratch> own;
    if (!lock.owns_lock()) {
        own = std::make_unique<EncoderScratch>();
        ws = own.get();
    }
    const size_t nd = size_t(N) * D;
    // The residual stream: every layer adds its attention and feed-forward results to it in place.
    // Stems from the caller are copied in for that reason.
    float *x = ws->x.get<float>(nd);
    if (stems)
        std::memcpy(x, stems, nd * sizeof(float));
    else
        computeStems(pool, mel, frames, clipFrames, x, *ws);
    if (stemsOnly)
        return std::vector<float>(x, x + nd);
    // Buffers are resident once reserved, so only those this path uses are.
    bool allBf16 = bf16 && packed(m_proj1) && packed(m_proj2);
    // True when no layer needs an fp32 buffer. q, k and v count through their stacked panel;
    // separately packed ones do not qualify, because their outputs need buffers of their own.
    for (const auto &L : m_encLayers)
        allBf16 = allBf16 && L.qkv && packed(L.o) && packed(L.fc1) && packed(L.fc2);
    float *h = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *ffn = nullptr, *qkv = nullptr;
    uint16_t *ffnb = nullptr;
    // These stay null on the fully packed path. Code that reaches for h, k, v or ffn must
    // therefore sit on a branch that cannot run when allBf16 is set.
    if (!allBf16) {
        h = ws->h.get<float>(nd);
        k = ws->k.get<float>(nd);
        v = ws->v.get<float>(nd);
        ffn = ws->ffn.get<float>(size_t(N) * FF);
    }
    if (bf16) {
        qkv = ws->qkv.get<float>(3 * nd);
        ffnb = ws->ffnb.get<uint16_t>(size_t(N) * FF);
    }
    // On the fully packed path proj1 may write into qkv, which is free once the last layer is
    // done.
    q = allBf16 ? qkv : ws->q.get<float>(nd); // proj1's output
    float *att = ws->att.get<float>(nd);
    uint16_t *xb = ws->xb.get<uint16_t>(size_t(N) * std::max(D, FF));
    // Norms the rows out of place, as src is the residual stream and has to survive. The caller
    // passes the destination that its next product reads, fp32 or bf16. The scalar form works in
    // place, so it copies the rows first.
    auto norm = [&](const float *src, const std::vector<float> &g, const std::vector<float> &b, float *dstF,
                    uint16_t *dstB) {
        pool.parallelRanges(N, 4, [&](int64_t r0, int64_t r1) {
            const float *in = src + r0 * D;
            if (vec)
                encoder::layerNorm(in, int(r1 - r0), D, g.data(), b.data(), 1e-5f, dstF ? dstF + r0 * D : nullptr,
                                   dstB ? dstB + r0 * D : nullptr);
            else {
                std::memcpy(dstF + r0 * D, in, size_t(r1 - r0) * D * 4);
                ops::layerNorm(dstF + r0 * D, int(r1 - r0), D, g.data(), b.data(), 1e-5f);
            }
        });
    };
    // Fills xb, the one place where packed products look for their input, so it overwrites
    // whatever the previous product read from there.
    auto toBf16 = [&](const float *src, int cols) {
        pool.parallelRanges(N, 8, [&](int64_t r0, int64_t r1) {
            kernels::toBf16(src + r0 * cols, xb + r0 * cols, (r1 - r0) * cols);
        });
    };
    // Y (+)= X·Wᵀ + bias (then GELU). In bf16 the input is xb, already converted.
    auto product = [&](const Linear &l, const float *X, float *Y, bool gelu, bool accumulate) {
        // On the packed path X is not read at all: the caller must have put the same rows into xb.
        // On the fp32 path an accumulating product goes to h first and is then added to Y, so X
        // must not be h in that case.
        const int cols = l.w.cols, outN = l.w.rows;
        if (packed(l)) {
            kernels::Bf16Rows r;
            r.base = xb;
            r.lda = cols;
            kernels::Bf16Out o;
            o.y = Y;
            o.ldy = outN;
            o.bias = l.biasOrNull();
            o.gelu = gelu;
            o.accumulate = accumulate;
            kernels::gemmBf16(pool, *l.bf16, r, N, o);
            return;
        }
        float *dst = accumulate ? h : Y;
        if (gelu) {
            ops::linear(pool, l.w, X, N, dst, nullptr);
            pool.parallelRanges(N, 4, [&](int64_t r0, int64_t r1) {
                ops::addBiasGelu(dst + r0 * outN, int(r1 - r0), outN, l.biasOrNull());
            });
        } else {
            ops::linear(pool, l.w, X, N, dst, l.biasOrNull());
        }
        if (accumulate)
            pool.parallelRanges(N, 8, [&](int64_t r0, int64_t r1) {
                if (vec)
                    encoder::add(Y + r0 * outN, dst + r0 * outN, (r1 - r0) * outN);
                else
                    for (int64_t i = r0 * outN; i < r1 * outN; ++i)
                        Y[i] += dst[i];
            });
    };

    // Bidirectional attention inside windows of whole chunks.
    const int padLen = paddedChunk(clipFrames, chunk);
    // Rows per chunk times chunks per window: 13 * 8 = 104. For a lone 50-frame clip it is 7 * 8 =
    // 56, more than its 7 rows, so one window covers it.
    const int window = std::max(1, convOut3(padLen) * std::max(1, a.nWindowInfer / chunk));
    const int heads = a.heads, hd = D / heads;
    // With D = 896 and 14 heads a head is 64 wide and the scale is 1/8.
    const float scale = 1.0f / std::sqrt(float(hd));
    const int windows = (N + window - 1) / window;
    auto gemm = [&](const Bf16Panels &w, const uint16_t *A, int lda, const kernels::Bf16Out &o) {
        kernels::Bf16Rows r;
        r.base = A;
        r.lda = lda;
        kernels::gemmBf16(pool, w, r, N, o);
    };
    // Queries of a window are split so that every worker has attention to do.
    const int pairs = windows * heads;
    // Aims at about four tasks per worker. With 8 workers, one window and 14 heads, (32 + 13) / 14
    // gives 3 query blocks of 35 rows for a window of 104. The cap keeps blocks at about 16 rows
    // or more; the scalar path does not split.
    const int qBlocks = vec ? std::clamp((pool.size() * 4 + pairs - 1) / pairs, 1, std::max(1, window / 16)) : 1;
    const int qRows = (window + qBlocks - 1) / qBlocks;
    for (const auto &L : m_encLayers) {
        const float *qp = q, *kp = k, *vp = v;
        int ld = D;
        if (bf16 && L.qkv) {
            // The stacked path: norm straight to bf16, one product for q, k and v, then three
            // pointers into the same rows at a stride of 3 * D.
            norm(x, L.ln1g, L.ln1b, nullptr, xb);
            kernels::Bf16Out o;
            o.y = qkv;
            o.ldy = 3 * D;
            o.bias = L.qkvBias.data();
            gemm(*L.qkv, xb, D, o);
            qp = qkv;
            kp = qkv + D;
            vp = qkv + 2 * D;
            ld = 3 * D;
        } else {
            // Without the stacked panel the normed rows are made in bf16 if all three projections
            // are packed. If just some are, the rows are made in fp32 and converted as well, so
            // each projection finds its form.
            const bool qkvBf16 = packed(L.q) && packed(L.k) && packed(L.v);
            norm(x, L.ln1g, L.ln1b, qkvBf16 ? nullptr : h, qkvBf16 ? xb : nullptr);
            if (!qkvBf16 && (packed(L.q) || packed(L.k) || packed(L.v)))
                toBf16(h, D);
            // The fp32 products of the residual branch use h as their scratch, so
            // the normed input moves to att (free until the attention) first.
            const float *hin = h;
            if (!qkvBf16) {
                // Swaps pointers, not data: the normed rows are now called att, and the old att
                // memory serves as h. Both are the same size, so the swap may carry over into
                // later layers.
                std::swap(h, att);
                hin = att;
            }
            product(L.q, hin, q, false, false);
            product(L.k, hin, k, false, false);
            product(L.v, hin, v, false, false);
        }
        // The attention may write its output to xb, because the q, k and v products have consumed
        // the normed input there by now.
        const bool oBf16 = bf16 && hd % 2 == 0 && packed(L.o);
        // A task number encodes window, head and query block, block fastest. With 14 heads and 3
        // blocks, task 50 is window 1, head 2, block 2. Tasks write separate rows or columns of
        // the output, so they need no lock.
        pool.parallelFor(int64_t(pairs) * qBlocks, [&](int64_t task) {
            const int w = int(task / (int64_t(heads) * qBlocks)), hh = int(task / qBlocks % heads);
            const int qb = int(task % qBlocks);
            const int w0 = w * window, w1 = std::min(N, w0 + window);
            // Query rows of this block, cut to the window's real length. In a last window of 78
            // rows with blocks of 35 they are 0-35, 35-70 and 70-78; with 7 rows the second and
            // third are empty.
            const int i0 = std::min(w1 - w0, qb * qRows), i1 = std::min(w1 - w0, i0 + qRows);
            if (i0 >= i1)
                return;
            // Start of the window's first row at this head's columns; ld is D or 3 * D depending
            // on how q, k and v were made.
            const size_t off = size_t(w0) * ld + size_t(hh) * hd;
            if (bf16 && hd % 2 == 0) {
                // Straight to bf16 when out_proj takes it so.
                const size_t at = size_t(w0) * D + size_t(hh) * hd;
                kernels::windowAttentionBf16(qp + off, kp + off, vp + off, ld, w1 - w0, hd, scale,
                                             oBf16 ? nullptr : att + at, oBf16 ? xb + at : nullptr, D, i0, i1);
                return;
            }
            if (vec) {
                encoder::windowAttention(qp + off, kp + off, vp + off, ld, w1 - w0, hd, scale,
                                         att + size_t(w0) * D + size_t(hh) * hd, D, i0, i1);
                return;
            }
            // The worker's own scores for one query. They run over the whole window, before and
            // after the query, with no mask, and softmax turns them into the weights for summing
            // the values.
            auto &sc = scratch(1, size_t(w1 - w0));
            for (int i = w0 + i0; i < w0 + i1; ++i) {
                const float *qi = qp + size_t(i) * ld + hh * hd;
                for (int j = w0; j < w1; ++j)
                    sc[size_t(j - w0)] = compute::dot(qi, kp + size_t(j) * ld + hh * hd, hd) * scale;
                ops::softmax(sc.data(), w1 - w0);
                float *o = att + size_t(i) * D + hh * hd;
                std::fill(o, o + hd, 0.f);
                for (int j = w0; j < w1; ++j)
                    compute::axpy(sc[size_t(j - w0)], vp + size_t(j) * ld + hh * hd, o, hd);
            }
        });
        // Needed when out_proj is packed but the head width is odd: the attention wrote floats,
        // and the packed product reads xb.
        if (packed(L.o) && !oBf16)
            toBf16(att, D);
        // Adds the projected attention to the residual stream.
        product(L.o, att, x, false, true);

        const bool fc1Bf16 = packed(L.fc1);
        // att has just been used up by out_proj, so it can take the normed rows for the
        // feed-forward part.
        norm(x, L.ln2g, L.ln2b, fc1Bf16 ? nullptr : att, fc1Bf16 ? xb : nullptr);
        if (fc1Bf16 && packed(L.fc2)) {
            // GELU'd fc1 output goes straight to bf16 for fc2.
            kernels::Bf16Out o1;
            o1.ybf = ffnb;
            o1.ldy = FF;
            o1.bias = L.fc1.biasOrNull();
            o1.gelu = true;
            gemm(*L.fc1.bf16, xb, D, o1);
            kernels::Bf16Out o2;
            o2.y = x;
            o2.ldy = D;
            o2.bias = L.fc2.biasOrNull();
            o2.accumulate = true;
            // fc2 reads the bf16 buffer that fc1 filled and adds its result to x, which completes
            // the layer; the code below the block is for layers with an fp32 part.
            gemm(*L.fc2.bf16, ffnb, FF, o2);
            continue;
        }
        product(L.fc1, att, ffn, true, false);
        if (packed(L.fc2))
            toBf16(ffn, FF);
        product(L.fc2, ffn, x, false, true);
    }
    const bool p1Bf16 = packed(m_proj1);
    // After the layers: a last norm, proj1 with GELU into q, then proj2 into the result. As
    // elsewhere, att or xb holds the input, depending on whether proj1 is packed.
    norm(x, m_lnPostG, m_lnPostB, p1Bf16 ? nullptr : att, p1Bf16 ? xb : nullptr);
    product(m_proj1, att, q, true, false);
    // Rows are outputDim wide. The engine copies them into the decoder's input as rows of
    // text.hidden floats, so the two widths have to agree.
    std::vector<float> out(size_t(N) * a.outputDim);
    if (packed(m_proj2))
        toBf16(q, D);
    product(m_proj2, q, out.data(), false, false);
    return out;
}

// Lists the memory that a decoding step reads, in the order of the layers with the head last. The
// ranges point into the model and are valid as long as it lives. A separate embedding table is not
// listed, since a step reads one row of it.
std::vector<Qwen3AsrModel::ByteRange> Qwen3AsrModel::decodeWeightRanges() const
{
    std::vector<ByteRange> out;
    auto add = [&out](const WeightMatrix &w) {
        out.push_back({w.data, size_t(w.rows) * w.rowBytes()});
        // The integer matvec reads the packed scale/bias words where they exist.
        if (!w.scaleBias.empty())
            out.push_back({w.scaleBias.data(), w.scaleBias.size() * sizeof(uint32_t)});
        else if (!w.scales.empty()) {
            out.push_back({w.scales.data(), w.scales.size() * sizeof(float)});
            out.push_back({w.biases.data(), w.biases.size() * sizeof(float)});
        }
    };
    for (const auto &L : m_decLayers)
        for (const Linear *l : {&L.q, &L.k, &L.v, &L.o, &L.gate, &L.up, &L.down})
            add(l->w);
    add(*m_head);
    return out;
}

void Qwen3AsrModel::embedToken(int token, float *out) const
{
    // An id outside the table takes the nearest row, so -1 reads row 0 and the lookup stays inside
    // the matrix.
    token = std::clamp(token, 0, m_embed.rows - 1);
    kernels::dequantRow(m_embed, token, out);
}

Qwen3AsrModel::KvCache Qwen3AsrModel::newCache(int capacity, compute::ThreadPool *pool) const
{
    // The fp32 copies of keys and values are kept when the integer kernels are off.
    return newCache(capacity, pool, kernels::activeIntDot() == kernels::IntDot::Off);
}

Qwen3AsrModel::KvCache Qwen3AsrModel::newCache(int capacity, compute::ThreadPool *pool, bool exact) const
{
    const auto &t = m_config.text;
    KvCache c;
    c.capacity = capacity;
    // Half floats in one layer's keys or values, laid out [head][position][headDim]. For 649
    // positions that is 8 * 649 * 128 = 664576. The stride between heads is the capacity, so rows
    // can be appended without moving others.
    const size_t each = size_t(t.kvHeads) * size_t(std::max(0, capacity)) * t.headDim;
    c.storage = std::make_shared<compute::ScratchBuffer>();
    // A fresh mapping reads as zeros.
    auto *base = static_cast<uint16_t *>(c.storage->reserve(std::max<size_t>(1, each * 2 * size_t(t.layers)) * sizeof(uint16_t), pool));
    c.k.resize(size_t(t.layers));
    c.v.resize(size_t(t.layers));
    // One mapping serves the whole cache: layer l has its keys at block 2 * l and its values at
    // block 2 * l + 1.
    for (int l = 0; l < t.layers; ++l) {
        c.k[size_t(l)] = {base + each * size_t(2 * l), each};
        c.v[size_t(l)] = {base + each * size_t(2 * l + 1), each};
    }
    // The exact rows repeat the layout in fp32, so one offset addresses both forms. The half-float
    // rows are still allocated and filled.
    if (exact) {
        c.exactStorage = std::make_shared<compute::ScratchBuffer>();
        auto *rows = static_cast<float *>(
            c.exactStorage->reserve(std::max<size_t>(1, each * 2 * size_t(t.layers)) * sizeof(float), pool));
        for (int l = 0; l < t.layers; ++l) {
            c.kExact.push_back(rows + each * size_t(2 * l));
            c.vExact.push_back(rows + each * size_t(2 * l + 1));
        }
    }
    return c;
}

void Qwen3AsrModel::reservePromptMemory(int positions)
{
    const auto &t = m_config.text;
    // Floats per position over decode's eight buffers: two of hidden, two of query width, two of
    // feed-forward width and two of key/value width, 14336 with the defaults. The spare 160 cover
    // rounding eight buffers up to 16 floats, at most 120. It has to follow the size list in
    // decode; decode reserves again for itself, so a longer prompt still gets its room.
    const size_t perRow = size_t(2) * t.hidden + size_t(4) * t.heads * t.headDim / 2 + size_t(2) * t.intermediate
        + size_t(2) * t.kvHeads * t.headDim;
    m_promptScratch->arena.reserve((perRow * size_t(positions) + 160) * sizeof(float)
                                   + kernels::codedRowsBytes(positions, std::max(t.hidden, t.intermediate)) + 64);
}

void Qwen3AsrModel::reserve(KvCache &cache, int positions, compute::ThreadPool *pool) const
{
    // positions is a total, while makeRoom wants the rows to be added, hence the subtraction.
    // Nothing happens when the capacity already suffices.
    if (positions > cache.capacity)
        makeRoom(cache, positions - cache.length, pool);
}

void Qwen3AsrModel::makeRoom(KvCache &cache, int T, compute::ThreadPool *pool) const
{
    const auto &t = m_config.text;
    const int hd = t.headDim, nkv = t.kvHeads;
    const int cap = cache.capacity, past = cache.length;
    // Growth at least doubles the capacity, so appending one row at a time does not copy at each
    // step. With capacity 649, 640 rows held and 20 to add, the new capacity is max(660, 1298) =
    // 1298.
    if (past + T > cap) {
        // Grow the cache, keeping what is there.
        const int newCap = std::max(past + T, cap * 2);
        // Takes exactness from the old cache and not from the active kernel, so a cache keeps its
        // form when it grows.
        KvCache grown = newCache(newCap, pool, cache.exact());
        // Copies one head of one layer. The heads start at multiples of the capacity, so a single
        // copy of the whole block would put all but the first head in the wrong place.
        auto copy = [&](int64_t i) {
            const size_t l = size_t(i / nkv), kv = size_t(i % nkv);
            std::memcpy(grown.k[l].data() + kv * newCap * hd, cache.k[l].data() + kv * cap * hd,
                        size_t(past) * hd * sizeof(uint16_t));
            std::memcpy(grown.v[l].data() + kv * newCap * hd, cache.v[l].data() + kv * cap * hd,
                        size_t(past) * hd * sizeof(uint16_t));
            if (cache.exact()) {
                std::memcpy(grown.kExact[l] + kv * newCap * hd, cache.kExact[l] + kv * cap * hd,
                            size_t(past) * hd * sizeof(float));
                std::memcpy(grown.vExact[l] + kv * newCap * hd, cache.vExact[l] + kv * cap * hd,
                            size_t(past) * hd * sizeof(float));
            }
        };
        const int64_t heads = int64_t(t.layers) * nkv;
        if (pool)
            pool->parallelFor(heads, copy);
        else
            for (int64_t i = 0; i < heads; ++i)
                copy(i);
        // The length is set on the new cache before the swap. Pointers taken from the old cache
        // are stale from here on, so decode reads its pointers and capacity after this call.
        grown.length = past;
        cache = std::move(grown);
    }
}

// Runs T new positions through all layers and appends their keys and values. A negative wanted
// asks for every final state, 0 for none and n for the last n. States are written at their own
// row, out + r * H, and rows that were not asked for are left untouched.
void Qwen3AsrModel::decode(compute::ThreadPool &pool, KvCache &cache, const float *input, int T, float *out, int wanted) const
{
    const auto &t = m_config.text;
    const int H = t.hidden, hd = t.headDim, nh = t.heads, nkv = t.kvHeads;
    const int qDim = nh * hd, kvDim = nkv * hd;
    if (T <= 0)
        return;
    makeRoom(cache, T, &pool);
    // A single row takes the step path. With wanted = 0 it stays here, where out is not written.
    if (T == 1 && wanted != 0) {
        decodeStep(pool, cache, input, out);
        return;
    }
    // The last layer's rows past its keys and values: those whose state is wanted.
    const int firstWanted = wanted < 0 ? 0 : T - std::min(wanted, T);
    // The attention's tasks end unevenly on cores that run at different
    // speeds, and a worker done early would sleep before the next product.
    const compute::ThreadPool::StayAwake awake(pool);
    const int past = cache.length;
    // Read after makeRoom, which may have changed it; the offsets below depend on it.
    const int capacity = cache.capacity;
    const float eps = float(t.rmsEps);
    const float scale = 1.0f / std::sqrt(float(hd));
    const int halfDim = hd / 2;
    // Working memory from the model's prompt arena (kept between prompts and
    // populated, so a prompt takes no page faults), or this call's own while
    // another prompt holds it.
    std::unique_lock<std::mutex> arenaLock;
    // Another prompt holding the arena does not block this one; the call then allocates an arena
    // that is freed with it.
    if (m_promptScratch)
        arenaLock = std::unique_lock<std::mutex>(m_promptScratch->busy, std::try_to_lock);
    std::unique_ptr<compute::ScratchBuffer> ownArena;
    compute::ScratchBuffer *arena = arenaLock.owns_lock() ? &m_promptScratch->arena : nullptr;
    if (!arena) {
        ownArena = std::make_unique<compute::ScratchBuffer>();
        arena = ownArena.get();
    }
    struct Buf {
        float *p;
        size_t n;
        float *data() const { return p; }
        size_t size() const { return n; }
        float &operator[](size_t i) const { return p[i]; }
    };
    // In the order in which the buffers are named below: x, h, q, k, v, att, g, u. Names and sizes
    // have to stay in step.
    const size_t sizes[] = {size_t(T) * H, size_t(T) * H, size_t(T) * qDim, size_t(T) * kvDim, size_t(T) * kvDim,
                            size_t(T) * qDim, size_t(T) * t.intermediate, size_t(T) * t.intermediate};
    constexpr int kBuffers = int(std::size(sizes));
    size_t need = 0;
    for (size_t n : sizes)
        need += (n + 15) / 16 * 16;
    // The rows coded for the next integer products, by the norm or SwiGLU
    // that makes them: one set at a time (each is used up before the next).
    const size_t codedBytes = kernels::codedRowsBytes(T, std::max(H, t.intermediate));
    // One reservation holds the eight float buffers, each rounded up to 16 floats so that it
    // starts at a multiple of 64 bytes, and then the coded rows. codedMemory is taken before the
    // loop advances the pointer.
    float *at = static_cast<float *>(arena->reserve(need * sizeof(float) + codedBytes + 64));
    void *codedMemory = reinterpret_cast<uint8_t *>(at) + need * sizeof(float);
    Buf bufs[kBuffers];
    for (int i = 0; i < kBuffers; ++i) {
        bufs[i] = {at, sizes[i]};
        at += (sizes[i] + 15) / 16 * 16;
    }
    const Buf x = bufs[0], h = bufs[1], q = bufs[2], k = bufs[3], v = bufs[4], att = bufs[5], g = bufs[6], u = bufs[7];
    std::memcpy(x.data(), input, size_t(T) * H * sizeof(float));
    // cos/sin per new position
    std::vector<float> cs(size_t(T) * halfDim), sn(size_t(T) * halfDim);
    // Angles use the absolute position past + i, so a prompt fed in pieces is rotated as it would
    // be in one run.
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < halfDim; ++j) {
            const double ang = double(past + i) * m_ropeInvFreq[size_t(j)];
            cs[size_t(i) * halfDim + j] = float(std::cos(ang));
            sn[size_t(i) * halfDim + j] = float(std::sin(ang));
        }
    // Rotates pairs that lie half a head apart: with a head of 128, value 0 pairs with 64 and 1
    // with 65. Both are read before either is written.
    auto rope = [&](float *vec, int i) {
        const float *c = cs.data() + size_t(i) * halfDim, *s = sn.data() + size_t(i) * halfDim;
        for (int j = 0; j < halfDim; ++j) {
            const float a = vec[j], b = vec[j + halfDim];
            vec[j] = a * c[j] - b * s[j];
            vec[j + halfDim] = b * c[j] + a * s[j];
        }
    };
    // x += h (when adding) and dst = rmsNorm(x), row by row across the
    // workers, for the rows from `from`; each row coded for the products that
    // take it when `coded` is active.
    auto addAndNorm = [&](bool add, const float *gamma, float *dst, int from = 0,
                          const kernels::CodedRows &coded = kernels::CodedRows{}) {
        pool.parallelRanges(T - from, 4, [&](int64_t r0, int64_t r1) {
            for (int64_t r = from + r0; r < from + r1; ++r) {
                float *xr = x.data() + size_t(r) * H;
                if (add) {
                    const float *hr = h.data() + size_t(r) * H;
                    for (int i = 0; i < H; ++i)
                        xr[i] += hr[i];
                }
                // The norm is taken from the updated residual row, so the addition has to come
                // first.
                ops::rmsNorm(xr, dst + size_t(r) * H, 1, H, gamma, eps);
                if (coded.active())
                    kernels::codeRow(coded, int(r), dst + size_t(r) * H);
            }
        });
    };
    // Products of M rows. A row's integer-form product is the same for any M,
    // but one or two rows would take the one-row form: the last layer's few
    // wanted rows keep the tiles, so their states are those of a full run.
    // X's rows coded already (`coded` from row `first`) are taken as they are.
    auto products = [&](const float *X, int M, std::initializer_list<ops::RowProduct> list,
                        const kernels::CodedRows &coded = kernels::CodedRows{}, int first = 0) {
        if (M <= 0)
            return;
        // The first attempt uses the coded rows, the second codes a short X itself; when a kernel
        // declines, the call goes on to the general product. X must hold valid floats even when
        // coded rows are given. The size test guards the four prepared slots.
        if ((M <= 2 || coded.active()) && list.size() <= 4) {
            kernels::AffineProduct prepared[4];
            int n = 0;
            for (const ops::RowProduct &p : list)
                prepared[n++] = {p.w, p.y, p.bias};
            if (coded.active() && kernels::affineGemmInt8(pool, coded, first, M, prepared, n))
                return;
            if (M <= 2 && kernels::affineGemmInt8(pool, X, M, prepared, n))
                return;
        }
        ops::linearMany(pool, X, M, list);
    };
    // Codes for the products of one layout (the rows of h, or of SwiGLU's output).
    auto codedFor = [&](const WeightMatrix &w) { return kernels::codedRowsFor(w, T, codedMemory); };
    // Coded for q_proj and passed to k_proj and v_proj as well, since the three read the same
    // normed rows.
    kernels::CodedRows coded = codedFor(m_decLayers[0].q.w);
    addAndNorm(false, m_decLayers[0].inNorm.data(), h.data(), 0, coded);
    for (int l = 0; l < t.layers; ++l) {
        const auto &L = m_decLayers[size_t(l)];
        // Rows from r0 go on past the keys and values (all but the last layer's unwanted ones).
        const int r0 = l + 1 < t.layers ? 0 : firstWanted, R = T - r0;
        // In the last layer the keys and values are still needed for all rows, as later positions
        // attend to them, but queries just for the wanted ones. With T = 200 and one wanted row,
        // r0 is 199 and q_proj runs on a single row.
        if (r0 == 0) {
            products(h.data(), T,
                     {{&L.q.w, q.data(), L.q.biasOrNull()}, {&L.k.w, k.data(), L.k.biasOrNull()},
                      {&L.v.w, v.data(), L.v.biasOrNull()}},
                     coded);
        } else {
            products(h.data(), T, {{&L.k.w, k.data(), L.k.biasOrNull()}, {&L.v.w, v.data(), L.v.biasOrNull()}},
                     coded);
            products(h.data() + size_t(r0) * H, R, {{&L.q.w, q.data() + size_t(r0) * qDim, L.q.biasOrNull()}},
                     coded, r0);
        }
        uint16_t *kc = cache.k[size_t(l)].data();
        uint16_t *vc = cache.v[size_t(l)].data();
        // Normalises and rotates each head of a row, then stores the keys and values. Values are
        // not rotated. Rows write separate cache positions, so they run in parallel, and the loop
        // must finish before the attention reads the cache.
        pool.parallelFor(T, [&](int64_t row) {
            const int i = int(row);
            // Query heads of rows before r0 were not computed, so they are skipped.
            for (int hh = 0; hh < nh && i >= r0; ++hh) {
                float *qh = q.data() + size_t(i) * qDim + hh * hd;
                ops::rmsNorm(qh, qh, 1, hd, L.qNorm.data(), eps);
                rope(qh, i);
            }
            for (int kv = 0; kv < nkv; ++kv) {
                float *kh = k.data() + size_t(i) * kvDim + kv * hd;
                ops::rmsNorm(kh, kh, 1, hd, L.kNorm.data(), eps);
                rope(kh, i);
                const float *vh = v.data() + size_t(i) * kvDim + kv * hd;
                // Offset of this head and position. With capacity 649, past = 0, head 1 and row 5
                // it is (649 + 5) * 128 = 83712.
                const size_t at = (size_t(kv) * capacity + past + i) * hd;
                kernels::storeHalf(kh, kc + at, hd);
                kernels::storeHalf(vh, vc + at, hd);
                if (cache.exact()) {
                    std::copy(kh, kh + hd, cache.kExact[size_t(l)] + at);
                    std::copy(vh, vh + hd, cache.vExact[size_t(l)] + at);
                }
            }
        });
        // The attention reads every position from the cache, this call's own
        // as well: a prompt run in pieces then sees the same keys and values
        // as one run at once (and as the decoding steps do). An exact cache's
        // rows are fp32, as the reference keeps them (its half floats moved
        // the first logits by up to 3e-4).
        if (R <= 0)
            break;
        // (A row's attention does not depend on the rows sharing its pass.)
        const size_t qAt = size_t(r0) * qDim, hAt = size_t(r0) * H, iAt = size_t(r0) * t.intermediate;
        // The first query stands at position past + r0, which tells the attention how far back it
        // may look. The offsets skip the unwanted rows, so the kernel sees just R of them.
        ops::causalAttention(pool, {R, past + r0, nh, nkv, hd, capacity, scale}, q.data() + qAt, kc, vc,
                             att.data() + qAt,
                             cache.exact() ? ops::ExactCache{cache.kExact[size_t(l)], cache.vExact[size_t(l)]}
                                           : ops::ExactCache{});
        products(att.data() + qAt, R, {{&L.o.w, h.data() + hAt, L.o.biasOrNull()}});
        // Replaces the previous codes in the same memory; the q, k and v products are through with
        // them.
        coded = codedFor(L.gate.w);
        // Adds the attention's output, still in h, to x and then overwrites h with the normed sum.
        addAndNorm(true, L.postNorm.data(), h.data(), r0, coded);
        products(h.data() + hAt, R, {{&L.gate.w, g.data() + iAt}, {&L.up.w, u.data() + iAt}}, coded, r0);
        coded = codedFor(L.down.w);
        if (coded.active()) {
            // SwiGLU row by row, each row coded while it is in this thread's cache.
            const int I = t.intermediate;
            // Work is handed out by rows of about 4096 values in all; with 3072 values per row
            // that is one row at a time. The float result stays in g for a product that declines
            // the codes.
            pool.parallelRanges(R, std::max(1, 4096 / I), [&](int64_t b, int64_t e) {
                for (int64_t r = r0 + b; r < r0 + e; ++r) {
                    float *gr = g.data() + size_t(r) * I;
                    kernels::swiglu(gr, u.data() + size_t(r) * I, gr, I);
                    kernels::codeRow(coded, int(r), gr);
                }
            });
        } else {
            // Without codes rows do not matter to this elementwise step, so it is split by values
            // and a single row can still be shared by several workers.
            pool.parallelRanges(int64_t(R) * t.intermediate, 4096, [&](int64_t b, int64_t e) {
                kernels::swiglu(g.data() + iAt + b, u.data() + iAt + b, g.data() + iAt + b, int(e - b));
            });
        }
        products(g.data() + iAt, R, {{&L.down.w, h.data() + hAt, nullptr}}, coded, r0);
        // The next layer's input norm, or the final one into the output.
        if (l + 1 < t.layers) {
            // Starts at row 0, which holds because r0 is above 0 in the last layer alone.
            coded = codedFor(m_decLayers[size_t(l) + 1].q.w);
            addAndNorm(true, m_decLayers[size_t(l) + 1].inNorm.data(), h.data(), 0, coded);
        } else {
            // The final norm writes straight into the caller's rows, from the first wanted one on.
            addAndNorm(true, m_finalNorm.data(), out, r0);
        }
    }
    // Advanced after the layers, so they all worked with the same past. When no state is wanted,
    // the loop leaves early in the last layer, after its keys and values are stored, and still
    // gets here.
    cache.length = past + T;
}

void Qwen3AsrModel::head(compute::ThreadPool &pool, const float *hidden, int rows, float *logits) const
{
    const WeightMatrix &w = *m_head;
    // The exact kernel handles the affine format and runs just when that precision is chosen;
    // other cases go through the general product.
    if (headPrecision() != HeadPrecision::exact || w.format != WeightMatrix::Format::Affine) {
        ops::linear(pool, w, hidden, rows, logits, nullptr);
        return;
    }
    std::vector<float> xp(size_t(w.cols)), xs(size_t(w.groups()));
    for (int r = 0; r < rows; ++r) {
        // Prepared once per hidden row, then read by all workers. The two buffers are reused for
        // the next row, which starts after the parallel loop has ended.
        kernels::prepareAffineInputExact(hidden + size_t(r) * w.cols, w.cols, w.groupSize, w.bits, xp.data(), xs.data());
        float *y = logits + size_t(r) * w.rows;
        pool.parallelRanges(w.rows, 64, [&](int64_t r0, int64_t r1) {
            // The output pointer is moved to the range's first row, so workers write separate
            // parts of one logits row.
            kernels::matvecRowsExact(w, xp.data(), xs.data(), int(r0), int(r1), y + r0);
        });
    }
}

} // namespace brintovale::qwen3
