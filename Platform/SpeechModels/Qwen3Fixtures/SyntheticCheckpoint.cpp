/*
 * Writes a small checkpoint folder filled with reproducible random weights: config, tensor file,
 * vocabulary and merges. write first queues one Entry per tensor with its name, shape and byte
 * size, then writes the header from those sizes, and only then runs the emit functions, which make
 * the values and stream them out. Dense tensors go out as bf16; quantised ones pass through
 * quantize and become three tensors. With keepWeights set, emission also stores in m_weights the
 * values as a reader of the file would decode them. All tensors draw from one generator, so their
 * order decides their values.
 */
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstring>
#include <random>

namespace brintovale::qwen3 {

// Adds just under half a step, or exactly half when the last kept bit is 1, then keeps the top 16
// bits. A tie thus goes to the even neighbour: 0x3F808000 gives 0x3F80 and 0x3F818000 gives
// 0x3F82.
uint16_t SyntheticCheckpoint::toBf16(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    u += 0x7FFF + ((u >> 16) & 1); // round to nearest even
    return uint16_t(u >> 16);
}

float SyntheticCheckpoint::fromBf16(uint16_t h)
{
    const uint32_t u = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Each group of groupSize columns gets its own scale and bias from its min and max. cols must be a
// multiple of groupSize, cols * bits a multiple of 32, and bits must divide 32, because a code is
// written into a single word.
void SyntheticCheckpoint::quantize(const float *w, int rows, int cols, int bits, int groupSize,
                                   std::vector<uint32_t> *packed, std::vector<float> *scales,
                                   std::vector<float> *biases)
{
    const int levels = (1 << bits) - 1;
    const int groups = cols / groupSize;
    const int words = cols * bits / 32;
    packed->assign(size_t(rows) * words, 0u);
    scales->resize(size_t(rows) * groups);
    biases->resize(size_t(rows) * groups);
    for (int r = 0; r < rows; ++r)
        for (int g = 0; g < groups; ++g) {
            const float *v = w + size_t(r) * cols + size_t(g) * groupSize;
            float mn = v[0], mx = v[0];
            for (int i = 1; i < groupSize; ++i) {
                mn = std::min(mn, v[i]);
                mx = std::max(mx, v[i]);
            }
            // Plain min/max affine codes; the loader only cares about the storage format.
            const float scale = std::max((mx - mn) / levels, 1e-7f);
            // The floor on scale keeps the division below finite when a group holds one value
            // throughout and mx - mn is 0.
            const float bias = mn;
            // Stored as bf16, as the converter stores them; codes use the stored values.
            const float s = fromBf16(toBf16(scale)), b = fromBf16(toBf16(bias));
            (*scales)[size_t(r) * groups + g] = s;
            (*biases)[size_t(r) * groups + g] = b;
            for (int i = 0; i < groupSize; ++i) {
                // Rounding scale and bias to bf16 can push the result a little below 0 or above
                // levels; without the clamp such a code would spill into neighbouring bits.
                const int q = int(std::clamp(std::round((v[i] - b) / s), 0.0f, float(levels)));
                const int col = g * groupSize + i;
                // Column 9 at 4 bits starts at bit 36, so its code lands in word 1, shifted by 4.
                const int bit = col * bits;
                (*packed)[size_t(r) * words + bit / 32] |= uint32_t(q) << (bit % 32);
            }
        }
}

// Describes the same shapes that write turns into tensors, so a change to either has to be matched
// in the other. output_dim equals the text hidden_size because proj2 maps the encoder's output to
// that width.
QString SyntheticCheckpoint::configJson(const SyntheticSpec &s)
{
    QJsonObject audio{{QStringLiteral("d_model"), s.audioDModel},
                      {QStringLiteral("encoder_layers"), s.audioLayers},
                      {QStringLiteral("encoder_attention_heads"), s.audioHeads},
                      {QStringLiteral("encoder_ffn_dim"), s.audioFfn},
                      {QStringLiteral("num_mel_bins"), s.melBins},
                      {QStringLiteral("output_dim"), s.hidden},
                      {QStringLiteral("downsample_hidden_size"), s.convChannels},
                      {QStringLiteral("n_window"), s.nWindow},
                      {QStringLiteral("n_window_infer"), s.nWindowInfer},
                      {QStringLiteral("max_source_positions"), 1500}};
    QJsonObject text{{QStringLiteral("hidden_size"), s.hidden},
                     {QStringLiteral("num_hidden_layers"), s.textLayers},
                     {QStringLiteral("intermediate_size"), s.intermediate},
                     {QStringLiteral("num_attention_heads"), s.heads},
                     {QStringLiteral("num_key_value_heads"), s.kvHeads},
                     {QStringLiteral("head_dim"), s.headDim},
                     {QStringLiteral("vocab_size"), s.vocab},
                     {QStringLiteral("rms_norm_eps"), 1e-6},
                     {QStringLiteral("rope_theta"), 1000000.0},
                     {QStringLiteral("tie_word_embeddings"), !s.aligner},
                     {QStringLiteral("rope_scaling"),
                      QJsonObject{{QStringLiteral("mrope_section"), QJsonArray{24, 20, 20}},
                                  {QStringLiteral("mrope_interleaved"), true}}}};
    QJsonObject thinker{{QStringLiteral("audio_config"), audio},
                        {QStringLiteral("text_config"), text},
                        {QStringLiteral("audio_token_id"), 151676},
                        {QStringLiteral("audio_start_token_id"), 151669},
                        {QStringLiteral("audio_end_token_id"), 151670}};
    QJsonObject root{{QStringLiteral("model_type"), QStringLiteral("qwen3_asr")},
                     {QStringLiteral("support_languages"), QJsonArray{QStringLiteral("English")}}};
    // Matches the aligner branch in write, which adds an lm_head of classifyNum rows.
    // tie_word_embeddings is off in this case only, so extraLmHead adds an lm_head while the
    // config still says tied.
    if (s.aligner) {
        thinker.insert(QStringLiteral("model_type"), QStringLiteral("qwen3_forced_aligner"));
        thinker.insert(QStringLiteral("classify_num"), s.classifyNum);
        root.insert(QStringLiteral("timestamp_token_id"), 151705);
        root.insert(QStringLiteral("timestamp_segment_time"), 80);
    }
    root.insert(QStringLiteral("thinker_config"), thinker);
    if (s.bits) {
        QJsonObject q{{QStringLiteral("group_size"), s.groupSize}, {QStringLiteral("bits"), s.bits},
                      {QStringLiteral("mode"), QStringLiteral("affine")}};
        root.insert(QStringLiteral("quantization"), q);
        root.insert(QStringLiteral("quantization_config"), q);
    }
    return QString::fromUtf8(QJsonDocument(root).toJson());
}

namespace {

// One tensor waiting to be written. bytes must be exactly what emit writes, since the header
// offsets are summed from it before any emit has run; a mismatch would shift every later tensor.
struct Entry {
    std::string name;
    const char *dtype;
    std::vector<int64_t> shape;
    size_t bytes;
    std::function<void(QFile &)> emit;
};

} // namespace

bool SyntheticCheckpoint::write(const QString &dirPath, const SyntheticSpec &s, QString *error)
{
    m_weights.clear();
    QDir().mkpath(dirPath);
    const QDir dir(dirPath);
    std::vector<Entry> entries;
    std::mt19937 rng(s.seed);
    // Shared by the copies of randomValues held in the emit closures, so that they advance one
    // sequence instead of each replaying it from the seed.
    auto gen = std::make_shared<std::mt19937>(s.seed);
    const bool keep = s.keepWeights;

    auto randomValues = [gen, &s](size_t n, float scale) {
        std::vector<float> v(n);
        std::uniform_real_distribution<float> d(-scale, scale);
        for (auto &x : v)
            x = d(*gen);
        return v;
    };
    auto bf16Bytes = [](const std::vector<float> &v) {
        auto out = std::make_shared<std::vector<uint16_t>>(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            (*out)[i] = toBf16(v[i]);
        return out;
    };
    // Each tensor is generated when written, so big checkpoints need little memory.
    auto addDense = [&](const std::string &name, std::vector<int64_t> shape, float scale, float offset = 0.f) {
        size_t n = 1;
        for (auto d : shape)
            n *= size_t(d);
        const auto filled = s.fill.find(name);
        const bool constant = filled != s.fill.end();
        const float value = constant ? filled->second : 0.f;
        entries.push_back({name, "BF16", shape, n * 2, [=, this](QFile &f) {
                               // Draws even when the tensor is filled with a constant, so that
                               // setting fill leaves the values of the other tensors unchanged.
                               auto v = randomValues(n, scale);
                               for (auto &x : v)
                                   x = constant ? value : x + offset;
                               auto b = bf16Bytes(v);
                               f.write(reinterpret_cast<const char *>(b->data()), qint64(n * 2));
                               if (keep) {
                                   for (size_t i = 0; i < n; ++i)
                                       v[i] = fromBf16((*b)[i]);
                                   m_weights[name] = std::move(v);
                               }
                           }});
    };
    // A quantised matrix is three tensors; its values are made once and shared.
    auto addQuant = [&](const std::string &base, int rows, int cols, float scale) {
        struct Q {
            std::vector<uint32_t> packed;
            std::vector<float> scales, biases;
            bool done = false;
        };
        auto q = std::make_shared<Q>();
        const int bits = s.bits, G = s.groupSize;
        // The first of the three emits does the work and the other two return at once, so the
        // matrix draws from the generator a single time.
        auto make = [=, this]() {
            if (q->done)
                return;
            auto v = randomValues(size_t(rows) * cols, scale);
            quantize(v.data(), rows, cols, bits, G, &q->packed, &q->scales, &q->biases);
            if (keep) {
                // Decode the codes back with the plainest arithmetic.
                const int groups = cols / G, words = cols * bits / 32;
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) {
                        const uint32_t word = q->packed[size_t(r) * words + (c * bits) / 32];
                        // Undoes the packing in quantize. Column 35 at 4 bits starts at bit 140,
                        // so it reads word 4 and shifts by 12; with groups of 32 it takes the
                        // scale and bias of group 1.
                        const uint32_t code = (word >> ((c * bits) % 32)) & ((1u << bits) - 1);
                        v[size_t(r) * cols + c] = q->scales[size_t(r) * groups + c / G] * float(code)
                            + q->biases[size_t(r) * groups + c / G];
                    }
                m_weights[base + ".weight"] = std::move(v);
            }
            q->done = true;
        };
        entries.push_back({base + ".weight", "U32", {rows, cols * bits / 32}, size_t(rows) * cols * bits / 8,
                           [=](QFile &f) {
                               make();
                               f.write(reinterpret_cast<const char *>(q->packed.data()), qint64(q->packed.size() * 4));
                               // The codes are the bulk of the data and the next two entries need
                               // just the scales and biases. Because done stays true the codes are
                               // not made again, so this emit is good for one run.
                               q->packed.clear();
                               q->packed.shrink_to_fit();
                           }});
        for (const char *which : {"scales", "biases"}) {
            const bool isScales = std::strcmp(which, "scales") == 0;
            entries.push_back({base + "." + which, "BF16", {rows, cols / G}, size_t(rows) * (cols / G) * 2,
                               [=](QFile &f) {
                                   make();
                                   auto b = bf16Bytes(isScales ? q->scales : q->biases);
                                   f.write(reinterpret_cast<const char *>(b->data()), qint64(b->size() * 2));
                               }});
        }
    };
    auto addLinear = [&](const std::string &base, int rows, int cols, bool quantized, bool bias) {
        // Shrinks the weights as the input widens, so that a sum over cols random terms keeps
        // about the same spread: with weightScale 0.08, 64 inputs give 0.08 and 256 give 0.04.
        const float scale = s.weightScale * std::sqrt(64.0f / float(cols));
        // The converter quantises only layers whose input splits into whole groups.
        if (quantized && s.bits && cols % s.groupSize == 0)
            addQuant(base, rows, cols, scale);
        else
            addDense(base + ".weight", {rows, cols}, scale);
        if (bias)
            addDense(base + ".bias", {rows}, 0.02f);
    };
    auto addNorm = [&](const std::string &name, int n, bool withBias) {
        addDense(name + ".weight", {n}, 0.1f, 1.0f);
        if (withBias)
            addDense(name + ".bias", {n}, 0.05f);
    };

    const int C = s.convChannels, D = s.audioDModel;
    addDense("audio_tower.conv2d1.weight", {C, 3, 3, 1}, 0.3f);
    addDense("audio_tower.conv2d1.bias", {C}, 0.05f);
    addDense("audio_tower.conv2d2.weight", {C, 3, 3, C}, 0.3f / std::sqrt(float(C)));
    addDense("audio_tower.conv2d2.bias", {C}, 0.05f);
    addDense("audio_tower.conv2d3.weight", {C, 3, 3, C}, 0.3f / std::sqrt(float(C)));
    addDense("audio_tower.conv2d3.bias", {C}, 0.05f);
    // By default this has 8 * (16 / 8) = 16 inputs, which is no multiple of the group size 32, so
    // it stays dense even with quantizeAudio set.
    addLinear("audio_tower.conv_out", D, C * (s.melBins / 8), s.quantizeAudio, false);
    for (int i = 0; i < s.audioLayers; ++i) {
        const std::string p = "audio_tower.layers." + std::to_string(i) + ".";
        for (const char *proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
            addLinear(p + "self_attn." + proj, D, D, s.quantizeAudio, true);
        addNorm(p + "self_attn_layer_norm", D, true);
        addNorm(p + "final_layer_norm", D, true);
        addLinear(p + "fc1", s.audioFfn, D, s.quantizeAudio, true);
        addLinear(p + "fc2", D, s.audioFfn, s.quantizeAudio, true);
    }
    addNorm("audio_tower.ln_post", D, true);
    addLinear("audio_tower.proj1", D, D, s.quantizeAudio, true);
    addLinear("audio_tower.proj2", s.hidden, D, s.quantizeAudio, true);

    // Calls addQuant directly, without the whole-group test in addLinear, so s.hidden has to be a
    // multiple of s.groupSize whenever s.bits is set.
    if (s.bits)
        addQuant("model.embed_tokens", s.vocab, s.hidden, 0.5f);
    else
        addDense("model.embed_tokens.weight", {s.vocab, s.hidden}, 0.5f);
    for (int i = 0; i < s.textLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        // heads * headDim need not equal hidden: by default the queries are 4 * 16 = 64 wide on 32
        // inputs, keys and values 2 * 16 = 32, and o_proj maps 64 back to 32.
        addLinear(p + "self_attn.q_proj", s.heads * s.headDim, s.hidden, true, false);
        addLinear(p + "self_attn.k_proj", s.kvHeads * s.headDim, s.hidden, true, false);
        addLinear(p + "self_attn.v_proj", s.kvHeads * s.headDim, s.hidden, true, false);
        addLinear(p + "self_attn.o_proj", s.hidden, s.heads * s.headDim, true, false);
        addNorm(p + "self_attn.q_norm", s.headDim, false);
        addNorm(p + "self_attn.k_norm", s.headDim, false);
        addNorm(p + "input_layernorm", s.hidden, false);
        addNorm(p + "post_attention_layernorm", s.hidden, false);
        addLinear(p + "mlp.gate_proj", s.intermediate, s.hidden, true, false);
        addLinear(p + "mlp.up_proj", s.intermediate, s.hidden, true, false);
        addLinear(p + "mlp.down_proj", s.hidden, s.intermediate, true, false);
    }
    addNorm("model.norm", s.hidden, false);
    // If both flags are set the aligner head wins, since the two would share the name lm_head.
    if (s.aligner)
        addLinear("lm_head", s.classifyNum, s.hidden, true, false);
    else if (s.extraLmHead)
        addLinear("lm_head", s.vocab, s.hidden, true, false);

    // Header, padded to 8 bytes as the reference writer does.
    QJsonObject header{{QStringLiteral("__metadata__"), QJsonObject{{QStringLiteral("format"), QStringLiteral("mlx")}}}};
    // Offsets count from the end of the header. By default the first kernel holds 8 * 3 * 3 * 1 =
    // 72 values and takes [0, 144), and its bias of 8 values takes [144, 160).
    size_t offset = 0;
    for (const auto &e : entries) {
        QJsonArray shape;
        for (auto d : e.shape)
            shape.append(qint64(d));
        header.insert(QString::fromStdString(e.name),
                      QJsonObject{{QStringLiteral("dtype"), QLatin1String(e.dtype)},
                                  {QStringLiteral("shape"), shape},
                                  {QStringLiteral("data_offsets"), QJsonArray{qint64(offset), qint64(offset + e.bytes)}}});
        offset += e.bytes;
    }
    QByteArray h = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // JSON ignores trailing spaces. The length written below includes them, so the tensor data
    // starts on a multiple of 8.
    while (h.size() % 8)
        h.append(' ');
    QFile f(dir.filePath(QStringLiteral("model.safetensors")));
    // On this early return no emit has run, so weights() stays empty, and neither the config nor
    // the vocabulary is written.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    const uint64_t len = uint64_t(h.size());
    f.write(reinterpret_cast<const char *>(&len), 8);
    f.write(h);
    // Emit in header order (QJsonObject sorts keys, but offsets follow `entries`).
    for (auto &e : entries)
        e.emit(f);
    f.close();

    QFile cfg(dir.filePath(QStringLiteral("config.json")));
    cfg.open(QIODevice::WriteOnly | QIODevice::Truncate);
    cfg.write(configJson(s).toUtf8());
    cfg.close();

    // A byte-level vocabulary: the 256 byte characters and a few merges.
    QJsonObject vocab;
    // Bytes with a printable character stand for themselves, 188 in all; the other 68 take code
    // points from 256 up in byte order. Space, byte 32, is the 33rd of those and becomes 256 + 32
    // = 288, the Ġ seen in the merges.
    std::vector<int> bs;
    for (int b = 33; b <= 126; ++b)
        bs.push_back(b);
    for (int b = 161; b <= 172; ++b)
        bs.push_back(b);
    for (int b = 174; b <= 255; ++b)
        bs.push_back(b);
    int extra = 0;
    QString chars[256];
    for (int b = 0; b < 256; ++b) {
        const bool direct = std::find(bs.begin(), bs.end(), b) != bs.end();
        chars[b] = QString(QChar(char16_t(direct ? b : 256 + extra++)));
        vocab.insert(chars[b], b);
    }
    // Order matters: the third merge joins what the first two produce.
    QStringList merges = {QStringLiteral("Ġ t"), QStringLiteral("h e"), QStringLiteral("Ġt he")};
    if (s.chatWords) {
        // Each word merged letter by letter from its start.
        for (const char *word : {"system", "user", "assistant"}) {
            const QString w = QLatin1String(word);
            for (int n = 1; n < w.size(); ++n) {
                // For system this gives s y, sy s, sys t, syst e and syste m, so the full word
                // appears after the last merge.
                const QString m = w.left(n) + QLatin1Char(' ') + w.at(n);
                if (!merges.contains(m))
                    merges.append(m);
            }
        }
    }
    // The bytes hold ids 0 to 255 and merges follow in list order: Ġt, he and Ġthe get 256 to 258.
    // With chatWords the five steps of system get 259 to 263, the last being the whole word.
    int id = 256;
    for (const auto &m : merges)
        vocab.insert(QString(m).remove(QLatin1Char(' ')), id++);
    QFile vf(dir.filePath(QStringLiteral("vocab.json")));
    vf.open(QIODevice::WriteOnly | QIODevice::Truncate);
    vf.write(QJsonDocument(vocab).toJson(QJsonDocument::Compact));
    vf.close();
    QFile mf(dir.filePath(QStringLiteral("merges.txt")));
    mf.open(QIODevice::WriteOnly | QIODevice::Truncate);
    mf.write("#version: 0.2\n" + merges.join(QLatin1Char('\n')).toUtf8() + "\n");
    mf.close();
    (void)rng;
    return true;
}

} // namespace brintovale::qwen3
