// The checkpoint reader: bounds, shapes and the quantisation format.
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrConfig.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/SafetensorsFile.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <random>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

QString writeRaw(const QString &name, const QByteArray &header, qint64 dataBytes)
{
    const QString path = QDir(brintovale::test::makeTempDir(QStringLiteral("st"))).filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    const quint64 len = quint64(header.size());
    f.write(reinterpret_cast<const char *>(&len), 8);
    f.write(header);
    f.write(QByteArray(dataBytes, '\0'));
    return path;
}

TEST(Safetensors, RejectsFilesThatDoNotHoldWhatTheyClaim)
{
    struct Case {
        const char *why;
        QByteArray header;
        qint64 data;
        bool ok;
    } cases[] = {
        {"valid", R"({"a":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]}})", 12, true},
        {"truncated data", R"({"a":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]}})", 8, false},
        {"offsets disagree with shape", R"({"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,12]}})", 24, false},
        {"end before begin", R"({"a":{"dtype":"U32","shape":[1],"data_offsets":[8,4]}})", 16, false},
        {"unknown dtype", R"({"a":{"dtype":"Q4","shape":[1],"data_offsets":[0,1]}})", 1, false},
        {"negative dimension", R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", 1, false},
        {"not JSON", "{nope", 0, false},
        // Element counts that wrap in 64 bits: to zero, and to 6 (2 * 2^64 + 6).
        {"count wraps to zero", R"({"a":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0,
         false},
        {"count wraps to a small view", R"({"a":{"dtype":"BF16","shape":[934887374,39463029637],"data_offsets":[0,12]}})",
         12, false},
        {"fractional offset", R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0.5,2.5]}})", 4, false},
        {"empty tensor", R"({"a":{"dtype":"F32","shape":[0,7],"data_offsets":[0,0]}})", 0, true},
        {"every dtype of the format", R"({"a":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U64","shape":[1],"data_offsets":[2,10]}})", 10, true},
    };
    for (const auto &c : cases) {
        SafetensorsFile f;
        QString error;
        EXPECT_EQ(f.open(writeRaw(QStringLiteral("m.safetensors"), c.header, c.data), &error), c.ok) << c.why;
        if (!c.ok) {
            EXPECT_FALSE(error.isEmpty()) << c.why;
        }
    }
    // A header length pointing past the end of the file.
    const QString path = QDir(brintovale::test::makeTempDir(QStringLiteral("st"))).filePath(QStringLiteral("x"));
    QFile raw(path);
    raw.open(QIODevice::WriteOnly);
    const quint64 huge = 1u << 30;
    raw.write(reinterpret_cast<const char *>(&huge), 8);
    raw.write("{}");
    raw.close();
    SafetensorsFile f;
    QString error;
    EXPECT_FALSE(f.open(path, &error));
    EXPECT_FALSE(f.open(path + QStringLiteral(".missing"), &error));
}

TEST(Loader, RejectsWrongShapesTruncationAndMissingTensors)
{
    SyntheticSpec dims;
    dims.vocab = 256;
    dims.keepWeights = false;
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("ckpt"));
    SyntheticCheckpoint ckpt;
    QString error;
    ASSERT_TRUE(ckpt.write(dir, dims, &error));
    ASSERT_TRUE(Qwen3AsrModel::load(dir, &error)) << error.toStdString();

    // Truncated file: the last tensors now lie outside it.
    const QString st = QDir(dir).filePath(QStringLiteral("model.safetensors"));
    QFile f(st);
    const qint64 full = f.size();
    ASSERT_TRUE(f.resize(full - 100));
    EXPECT_FALSE(Qwen3AsrModel::load(dir, &error));
    EXPECT_TRUE(error.contains(QLatin1String("outside"))) << error.toStdString();

    // A config whose dimensions disagree with the tensors.
    ASSERT_TRUE(ckpt.write(dir, dims, &error));
    SyntheticSpec other = dims;
    other.intermediate = 96;
    QFile cfg(QDir(dir).filePath(QStringLiteral("config.json")));
    cfg.open(QIODevice::WriteOnly | QIODevice::Truncate);
    cfg.write(SyntheticCheckpoint::configJson(other).toUtf8());
    cfg.close();
    EXPECT_FALSE(Qwen3AsrModel::load(dir, &error));
    EXPECT_TRUE(error.contains(QLatin1String("mlp"))) << error.toStdString();

    // No thinker config at all.
    cfg.open(QIODevice::WriteOnly | QIODevice::Truncate);
    cfg.write(R"({"model_type":"whisper"})");
    cfg.close();
    EXPECT_FALSE(Qwen3AsrModel::load(dir, &error));
    EXPECT_FALSE(Qwen3AsrModel::load(brintovale::test::makeTempDir(QStringLiteral("empty")), &error));
}

// Renames a tensor in a written checkpoint's header (same length, so every
// offset stays right): the file then lacks it.
void hideTensor(const QString &dir, const QByteArray &name)
{
    QFile f(QDir(dir).filePath(QStringLiteral("model.safetensors")));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray head = f.read(8);
    quint64 len = 0;
    std::memcpy(&len, head.constData(), 8);
    QByteArray header = f.read(qint64(len));
    const qsizetype at = header.indexOf(QByteArray('"' + name + '"'));
    ASSERT_GE(at, 0) << name.toStdString();
    header[at + name.size()] = '~';
    ASSERT_TRUE(f.seek(8));
    f.write(header);
}

void rewriteConfig(const QString &dir, const std::function<void(QJsonObject &thinker)> &edit)
{
    QFile cfg(QDir(dir).filePath(QStringLiteral("config.json")));
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(cfg.readAll()).object();
    cfg.close();
    QJsonObject thinker = root.value(QStringLiteral("thinker_config")).toObject();
    edit(thinker);
    root.insert(QStringLiteral("thinker_config"), thinker);
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cfg.write(QJsonDocument(root).toJson());
}

void setIn(QJsonObject &thinker, const char *section, const char *key, const QJsonValue &value)
{
    QJsonObject o = thinker.value(QLatin1String(section)).toObject();
    o.insert(QLatin1String(key), value);
    thinker.insert(QLatin1String(section), o);
}

TEST(Loader, ACheckpointMissingATensorTheArchitectureNeedsFailsNamingIt)
{
    SyntheticSpec dims;
    dims.vocab = 256;
    dims.keepWeights = false;
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("strict"));
    SyntheticCheckpoint ckpt;
    QString error;
    // The encoder's biases are part of the network, not optional extras.
    for (const char *name : {"audio_tower.layers.0.self_attn.q_proj.bias", "audio_tower.layers.0.self_attn.k_proj.bias",
                             "audio_tower.layers.1.self_attn.out_proj.bias", "audio_tower.layers.1.fc1.bias",
                             "audio_tower.layers.0.fc2.bias", "audio_tower.proj1.bias", "audio_tower.proj2.bias",
                             "audio_tower.conv2d2.bias", "model.layers.1.self_attn.k_norm.weight"}) {
        ASSERT_TRUE(ckpt.write(dir, dims, &error));
        hideTensor(dir, name);
        EXPECT_FALSE(Qwen3AsrModel::load(dir, &error)) << name;
        EXPECT_TRUE(error.contains(QLatin1String(name))) << error.toStdString();
    }
    // Untied embeddings need their lm_head.
    ASSERT_TRUE(ckpt.write(dir, dims, &error));
    rewriteConfig(dir, [](QJsonObject &t) { setIn(t, "text_config", "tie_word_embeddings", false); });
    EXPECT_FALSE(Qwen3AsrModel::load(dir, &error));
    EXPECT_TRUE(error.contains(QLatin1String("lm_head.weight"))) << error.toStdString();
}

TEST(Loader, TiedEmbeddingsIgnoreAnLmHeadInTheFile)
{
    SyntheticSpec dims;
    dims.vocab = 256;
    dims.keepWeights = false;
    SyntheticCheckpoint ckpt;
    QString error;
    const QString plainDir = brintovale::test::makeTempDir(QStringLiteral("tied"));
    ASSERT_TRUE(ckpt.write(plainDir, dims, &error));
    dims.extraLmHead = true; // written last: every other tensor is the same
    const QString extraDir = brintovale::test::makeTempDir(QStringLiteral("tied-extra"));
    ASSERT_TRUE(ckpt.write(extraDir, dims, &error));
    auto plain = Qwen3AsrModel::load(plainDir, &error);
    auto extra = Qwen3AsrModel::load(extraDir, &error);
    ASSERT_TRUE(plain && extra) << error.toStdString();
    std::vector<float> h(size_t(dims.hidden));
    std::mt19937 rng(4);
    std::normal_distribution<float> d;
    for (auto &v : h)
        v = d(rng);
    std::vector<float> a(256), b(256);
    plain->head(ThreadPool::shared(), h.data(), 1, a.data());
    extra->head(ThreadPool::shared(), h.data(), 1, b.data());
    EXPECT_EQ(a, b);
}

TEST(Loader, ConfigLayerCountsMustMatchTheTensorsPresent)
{
    SyntheticSpec dims; // two encoder and two decoder layers
    dims.vocab = 256;
    dims.keepWeights = false;
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("layers"));
    SyntheticCheckpoint ckpt;
    QString error;
    struct Case {
        const char *section, *key;
        int layers;
        const char *mentions;
    } cases[] = {
        {"audio_config", "encoder_layers", 3, "audio_tower.layers.2."},
        {"audio_config", "encoder_layers", 1, "encoder_layers"},
        {"text_config", "num_hidden_layers", 400, "model.layers.2."},
        {"text_config", "num_hidden_layers", 1, "num_hidden_layers"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(ckpt.write(dir, dims, &error));
        rewriteConfig(dir, [&](QJsonObject &t) { setIn(t, c.section, c.key, c.layers); });
        EXPECT_FALSE(Qwen3AsrModel::load(dir, &error)) << c.key << " " << c.layers;
        EXPECT_TRUE(error.contains(QLatin1String(c.mentions))) << error.toStdString();
    }
}

TEST(Loader, AShardIndexThatIsNotJsonIsReportedAsSuch)
{
    SyntheticSpec dims;
    dims.vocab = 256;
    dims.keepWeights = false;
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("index"));
    SyntheticCheckpoint ckpt;
    QString error;
    ASSERT_TRUE(ckpt.write(dir, dims, &error));
    const QDir d(dir);
    ASSERT_TRUE(QFile::rename(d.filePath(QStringLiteral("model.safetensors")), d.filePath(QStringLiteral("part-1.safetensors"))));
    QFile index(d.filePath(QStringLiteral("model.safetensors.index.json")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("{\"weight_map\": {\"a\": ");
    index.close();
    EXPECT_FALSE(Qwen3AsrModel::load(dir, &error));
    EXPECT_TRUE(error.contains(QLatin1String("not JSON"))) << error.toStdString();
    // A well-formed index naming the shard loads.
    ASSERT_TRUE(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
    index.write(R"({"weight_map":{"model.norm.weight":"part-1.safetensors"}})");
    index.close();
    EXPECT_TRUE(Qwen3AsrModel::load(dir, &error)) << error.toStdString();
    ASSERT_TRUE(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
    index.write(R"({"weight_map":{"model.norm.weight":"../part-1.safetensors"}})");
    index.close();
    EXPECT_FALSE(Qwen3AsrModel::load(dir, &error));
    EXPECT_TRUE(error.contains(QLatin1String("bad shard name"))) << error.toStdString();
}

TEST(Config, RejectsZeroNegativeAndHugeDimensions)
{
    SyntheticSpec dims;
    const QJsonObject good = QJsonDocument::fromJson(SyntheticCheckpoint::configJson(dims).toUtf8()).object();
    Qwen3AsrConfig c;
    QString error;
    ASSERT_TRUE(Qwen3AsrConfig::parse(QJsonDocument(good).toJson(), &c, &error)) << error.toStdString();
    // The fuzz-found values first.
    struct Case {
        const char *section, *key;
        double value;
    } cases[] = {
        {"audio_config", "encoder_layers", 1e9}, {"text_config", "num_hidden_layers", 1e9},
        {"audio_config", "max_source_positions", 0}, {"audio_config", "max_source_positions", -1},
        {"audio_config", "max_source_positions", 1}, {"audio_config", "max_source_positions", 2e9},
        {"audio_config", "n_window", 1.5e9}, {"audio_config", "n_window", 2.5},
        {"audio_config", "d_model", 0}, {"audio_config", "encoder_attention_heads", -4},
        {"audio_config", "num_mel_bins", 12}, {"text_config", "hidden_size", -32},
        {"text_config", "vocab_size", 1e12}, {"text_config", "head_dim", 15},
        {"text_config", "num_key_value_heads", 0}, {"text_config", "num_attention_heads", 3},
        {"text_config", "intermediate_size", 1e300},
    };
    for (const auto &k : cases) {
        QJsonObject root = good;
        QJsonObject thinker = root.value(QStringLiteral("thinker_config")).toObject();
        setIn(thinker, k.section, k.key, k.value);
        root.insert(QStringLiteral("thinker_config"), thinker);
        error.clear();
        EXPECT_FALSE(Qwen3AsrConfig::parse(QJsonDocument(root).toJson(), &c, &error)) << k.key << " = " << k.value;
        EXPECT_FALSE(error.isEmpty()) << k.key;
    }
    // A value of the wrong kind is refused, not replaced by a default.
    QJsonObject root = good;
    QJsonObject thinker = root.value(QStringLiteral("thinker_config")).toObject();
    setIn(thinker, "text_config", "hidden_size", QStringLiteral("1024"));
    root.insert(QStringLiteral("thinker_config"), thinker);
    EXPECT_FALSE(Qwen3AsrConfig::parse(QJsonDocument(root).toJson(), &c, &error));
    EXPECT_TRUE(error.contains(QLatin1String("hidden_size"))) << error.toStdString();
}

TEST(Config, ReadsTheQuantizationBlockAndOverrides)
{
    SyntheticSpec dims;
    QJsonObject root = QJsonDocument::fromJson(SyntheticCheckpoint::configJson(dims).toUtf8()).object();
    QJsonObject q{{QStringLiteral("group_size"), 64}, {QStringLiteral("bits"), 4},
                  {QStringLiteral("model.layers.0.mlp.down_proj"), QJsonObject{{QStringLiteral("bits"), 8}}}};
    root.insert(QStringLiteral("quantization"), q);
    Qwen3AsrConfig c;
    QString error;
    ASSERT_TRUE(Qwen3AsrConfig::parse(QJsonDocument(root).toJson(), &c, &error)) << error.toStdString();
    EXPECT_EQ(c.quantization.bits, 4);
    EXPECT_EQ(c.quantization.groupSize, 64);
    EXPECT_EQ(c.quantizationFor("model.layers.0.mlp.down_proj").bits, 8);
    EXPECT_EQ(c.quantizationFor("model.layers.1.mlp.down_proj").bits, 4);
    EXPECT_EQ(c.audio.melBins, dims.melBins);
    EXPECT_EQ(c.text.kvHeads, dims.kvHeads);
    q.insert(QStringLiteral("bits"), 3);
    root.insert(QStringLiteral("quantization"), q);
    EXPECT_FALSE(Qwen3AsrConfig::parse(QJsonDocument(root).toJson(), &c, &error));
}

WeightMatrix affine(const std::vector<uint32_t> &words, int cols, int bits, int group, std::vector<float> s,
                    std::vector<float> b)
{
    WeightMatrix w;
    w.format = WeightMatrix::Format::Affine;
    w.rows = int(words.size() * 32 / bits / cols);
    w.cols = cols;
    w.bits = bits;
    w.groupSize = group;
    w.data = reinterpret_cast<const uint8_t *>(words.data());
    w.scales = std::move(s);
    w.biases = std::move(b);
    return w;
}

TEST(Dequantization, HandMadeWordsDecodeLowestBitsFirst)
{
    for (auto isa : {compute::Isa::Scalar, compute::Isa::Avx2, compute::Isa::Avx512}) {
        if (!compute::setIsa(isa))
            continue;
        SCOPED_TRACE(compute::isaName(isa));
        // 4 bits: 0x76543210 repeated -> codes 0..7, 32 columns, one group.
        std::vector<uint32_t> w4(4, 0x76543210u);
        auto m4 = affine(w4, 32, 4, 32, {2.0f}, {-1.0f});
        std::vector<float> row(32);
        kernels::dequantRow(m4, 0, row.data());
        for (int i = 0; i < 32; ++i)
            EXPECT_FLOAT_EQ(row[size_t(i)], 2.0f * (i % 8) - 1.0f) << i;
        // 8 bits: 0x04030201 -> 1, 2, 3, 4.
        std::vector<uint32_t> w8(8, 0x04030201u);
        auto m8 = affine(w8, 32, 8, 32, {0.5f}, {0.25f});
        kernels::dequantRow(m8, 0, row.data());
        for (int i = 0; i < 32; ++i)
            EXPECT_FLOAT_EQ(row[size_t(i)], 0.5f * (i % 4 + 1) + 0.25f) << i;
    }
}

TEST(Dequantization, QuantizeRoundTripAndFusedProductsAgree)
{
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.f, 1.f);
    for (int bits : {4, 8})
        for (int group : {32, 64, 128}) {
            const int rows = 7, cols = 256;
            std::vector<float> w(size_t(rows) * cols), x(static_cast<size_t>(cols));
            for (auto &v : w)
                v = d(rng);
            for (auto &v : x)
                v = d(rng);
            std::vector<uint32_t> packed;
            std::vector<float> s, b;
            SyntheticCheckpoint::quantize(w.data(), rows, cols, bits, group, &packed, &s, &b);
            auto m = affine(packed, cols, bits, group, s, b);
            for (auto isa : {compute::Isa::Scalar, compute::Isa::Avx2, compute::Isa::Avx512}) {
                if (!compute::setIsa(isa))
                    continue;
                kernels::setIntDot(kernels::IntDot::Off); // the exact products; the integer ones are below
                std::vector<float> deq(static_cast<size_t>(cols)), xp(static_cast<size_t>(cols)), xs(static_cast<size_t>(cols / group)), y(static_cast<size_t>(rows));
                kernels::prepareAffineInput(x.data(), cols, group, bits, xp.data(), xs.data());
                kernels::matvecRows(m, xp.data(), xs.data(), 0, rows, y.data());
                for (int r = 0; r < rows; ++r) {
                    kernels::dequantRow(m, r, deq.data());
                    double ref = 0;
                    for (int c = 0; c < cols; ++c) {
                        const float scale = std::abs(s[size_t(r * (cols / group) + c / group)]);
                        // Within half a step (plus the bf16 rounding of scale and bias).
                        EXPECT_LE(std::abs(deq[size_t(c)] - w[size_t(r * cols + c)]), scale * 0.5f + 0.02f)
                            << bits << "/" << group;
                        ref += double(deq[size_t(c)]) * x[size_t(c)];
                    }
                    EXPECT_NEAR(y[size_t(r)], ref, 1e-3 * (1 + std::abs(ref))) << compute::isaName(isa);
                }
            }
        }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// Every (instruction set, integer form) pair this CPU can run, exact forms included.
template <class Fn>
void forEachKernelPath(Fn fn)
{
    using kernels::IntDot;
    for (auto isa : {compute::Isa::Scalar, compute::Isa::Avx2, compute::Isa::Avx512})
        for (auto dot : {IntDot::Off, IntDot::Avx2, IntDot::AvxVnni, IntDot::Avx512Vnni, IntDot::Avx512Bw}) {
            if (!compute::setIsa(isa) || !kernels::setIntDot(dot))
                continue;
            fn(std::string(compute::isaName(isa)) + "/" + kernels::intDotName(dot), dot != IntDot::Off);
        }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// Inputs meant to break a quantiser: a zero block, an all-equal block, a lone
// outlier, tiny values next to large ones, and widths that leave half a chunk.
std::vector<float> awkwardInput(int cols, std::mt19937 &rng)
{
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> x(static_cast<size_t>(cols));
    for (auto &v : x)
        v = d(rng);
    for (int u = 0; u * 32 < cols; ++u) {
        float *b = x.data() + u * 32;
        switch (u % 5) {
        case 0: std::fill(b, b + 32, 0.f); break;
        case 1: std::fill(b, b + 32, -0.37f); break;
        case 2: b[u % 32] = 300.f; break;
        case 3: for (int i = 0; i < 32; i += 2) b[i] *= 1e-4f; break;
        default: break;
        }
    }
    return x;
}

// The exact product of the stored weights with x, and the error the input
// rounding allows: half a step (max|x| / 127 over its 32-value block) per
// value, times |scale * code| (the bias term uses exact sums).
// The exact forms only round in fp32: their tolerance follows the size of the terms.
struct ExactProduct {
    std::vector<double> value, bound, fp32Bound;
};
ExactProduct exactProduct(const WeightMatrix &m, const std::vector<float> &b, const float *x)
{
    const auto rows = size_t(m.rows);
    ExactProduct out{std::vector<double>(rows), std::vector<double>(rows), std::vector<double>(rows)};
    std::vector<float> deq(static_cast<size_t>(m.cols));
    const auto isa = compute::activeIsa();
    compute::setIsa(compute::Isa::Scalar);
    for (int r = 0; r < m.rows; ++r) {
        kernels::dequantRow(m, r, deq.data());
        double magnitude = 0;
        for (int i = 0; i < m.cols; ++i) {
            float amax = 0;
            for (int j = i / 32 * 32; j < i / 32 * 32 + 32; ++j)
                amax = std::max(amax, std::abs(x[j]));
            const double bias = b[size_t(r * m.groups() + i / m.groupSize)];
            const double sq = std::abs(double(deq[size_t(i)]) - bias);
            out.value[size_t(r)] += double(deq[size_t(i)]) * x[i];
            out.bound[size_t(r)] += sq * amax / 127.0 / 2.0;
            // Scale and bias terms are summed apart and may cancel.
            magnitude += (sq + std::abs(bias)) * std::abs(x[i]);
        }
        out.bound[size_t(r)] = out.bound[size_t(r)] * 1.001 + 2e-6 * magnitude + 1e-6;
        out.fp32Bound[size_t(r)] = 2e-6 * magnitude + 1e-6;
    }
    compute::setIsa(isa);
    return out;
}

struct IntCase {
    int bits, group, cols;
};
// 1024 and 2048 inputs in groups of 64: the decoder's widths, which the one-row kernels unroll;
// 640 leaves groups over after the blocks of groups those kernels fold.
const IntCase kIntCases[] = {{4, 32, 32},  {4, 32, 96},  {4, 64, 192}, {4, 64, 640},  {4, 64, 1024},
                             {4, 128, 256}, {8, 32, 96},  {8, 64, 128}, {8, 64, 2048}, {8, 128, 384}};

struct RandomAffine {
    std::vector<uint32_t> packed;
    std::vector<float> s, b;
    WeightMatrix m;
};
// bf16Scales: scales and biases rounded to bf16 and packed into the words the
// integer matvec prefers, as the loader does for real checkpoints.
RandomAffine randomAffine(int rows, const IntCase &c, std::mt19937 &rng, bool bf16Scales = false)
{
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> w(size_t(rows) * c.cols);
    for (auto &v : w)
        v = d(rng);
    std::fill(w.begin() + c.cols, w.begin() + c.cols + c.group, 0.25f); // an all-equal group
    w[size_t(2 * c.cols + 3)] = 40.f;                                  // a weight outlier
    RandomAffine out;
    SyntheticCheckpoint::quantize(w.data(), rows, c.cols, c.bits, c.group, &out.packed, &out.s, &out.b);
    if (bf16Scales)
        for (auto *v : {&out.s, &out.b})
            for (float &f : *v)
                f = SyntheticCheckpoint::fromBf16(SyntheticCheckpoint::toBf16(f));
    out.m = affine(out.packed, c.cols, c.bits, c.group, out.s, out.b);
    if (bf16Scales) {
        kernels::packScaleBias(out.m);
        EXPECT_EQ(out.m.scaleBias.size(), out.s.size());
    }
    return out;
}

std::string caseName(const std::string &path, const IntCase &c)
{
    return path + " bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " cols "
        + std::to_string(c.cols);
}

TEST(IntegerProducts, MatvecStaysWithinHalfAnInputStepOfTheExactProduct)
{
    std::mt19937 rng(5);
    const int rows = 7;
    for (const IntCase &c : kIntCases)
        for (bool bf16Scales : {false, true}) {
            const RandomAffine a = randomAffine(rows, c, rng, bf16Scales);
            const auto x = awkwardInput(c.cols, rng);
            const ExactProduct exact = exactProduct(a.m, a.b, x.data());
            forEachKernelPath([&](const std::string &path, bool integer) {
                SCOPED_TRACE(caseName(path, c) + (bf16Scales ? " bf16 scales" : ""));
                std::vector<float> xp(static_cast<size_t>(c.cols)), xs(static_cast<size_t>(c.cols / c.group)), y(rows);
                kernels::prepareAffineInput(x.data(), c.cols, c.group, c.bits, xp.data(), xs.data());
                // A range that starts inside the matrix, then the row before it.
                kernels::matvecRows(a.m, xp.data(), xs.data(), 1, rows, y.data() + 1);
                kernels::matvecRows(a.m, xp.data(), xs.data(), 0, 1, y.data());
                for (int r = 0; r < rows; ++r) {
                    const double v = exact.value[size_t(r)];
                    EXPECT_NEAR(y[size_t(r)], v, (integer ? exact.bound : exact.fp32Bound)[size_t(r)]) << "row " << r;
                }
                // Integer rows taken several to a call sum as a row on its own does.
                for (int r = 0; integer && r < rows; ++r) {
                    float one = 0;
                    kernels::matvecRows(a.m, xp.data(), xs.data(), r, r + 1, &one);
                    EXPECT_EQ(std::memcmp(&one, &y[size_t(r)], 4), 0) << "row " << r;
                }
            });
        }
}

// Decoding prepares a product's input in pieces on several threads as the
// pieces are produced: in any order they must give the whole row's bits,
// including a last piece that ends in half a chunk.
TEST(IntegerProducts, InputsPreparedInPiecesAreTheWholeRowsBitForBit)
{
    std::mt19937 rng(6);
    for (const IntCase &c : kIntCases) {
        const int piece = std::max(64, c.group);
        const auto x = awkwardInput(c.cols, rng);
        forEachKernelPath([&](const std::string &path, bool integer) {
            SCOPED_TRACE(caseName(path, c));
            if (!integer || !kernels::preparesInPieces(c.cols, c.group, c.bits, piece)) {
                EXPECT_FALSE(integer && c.cols >= piece) << "a layout the pieces should take";
                return;
            }
            const size_t n = static_cast<size_t>(c.cols), groups = n / static_cast<size_t>(c.group);
            // Both start alike, so every byte of the prepared input counts, the
            // forms' extra arrangements of the codes and scales included.
            std::vector<float> whole(n, -1.f), wholeSums(groups, -1.f), pieces(n, -1.f), pieceSums(groups, -2.f);
            kernels::prepareInt8Input(x.data(), c.cols, c.group, c.bits, whole.data(), wholeSums.data());
            for (int end = c.cols; end > 0;) { // last piece first
                const int begin = (end - 1) / piece * piece;
                kernels::prepareInt8InputPiece(x.data(), c.cols, c.group, c.bits, pieces.data(), pieceSums.data(),
                                               begin, end);
                end = begin;
            }
            EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), n * 4), 0);
            EXPECT_EQ(std::memcmp(wholeSums.data(), pieceSums.data(), groups * 4), 0);
        });
    }
}

TEST(IntegerProducts, GemmStaysWithinTheSameBoundForEveryRowAndColumn)
{
    std::mt19937 rng(9);
    ThreadPool pool(3);
    const int rows = 37; // one full panel of weight rows and a ragged one
    for (const IntCase &c : kIntCases) {
        const RandomAffine a = randomAffine(rows, c, rng);
        std::vector<float> bias(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r)
            bias[size_t(r)] = 0.1f * float(r);
        for (int M : {3, 6, 11}) { // tiles of four rows, with and without a remainder
            std::vector<float> X;
            for (int m = 0; m < M; ++m) {
                const auto x = awkwardInput(c.cols, rng);
                X.insert(X.end(), x.begin(), x.end());
            }
            std::vector<ExactProduct> exact;
            for (int m = 0; m < M; ++m)
                exact.push_back(exactProduct(a.m, a.b, X.data() + size_t(m) * c.cols));
            forEachKernelPath([&](const std::string &path, bool integer) {
                SCOPED_TRACE(caseName(path, c) + " M " + std::to_string(M));
                std::vector<float> Y(size_t(M) * rows, -1.f);
                ops::linear(pool, a.m, X.data(), M, Y.data(), bias.data());
                for (int m = 0; m < M; ++m)
                    for (int r = 0; r < rows; ++r) {
                        const double v = exact[size_t(m)].value[size_t(r)] + bias[size_t(r)];
                        const auto &e = exact[size_t(m)];
                        const double tol = (integer ? e.bound : e.fp32Bound)[size_t(r)] + 1e-6 * std::abs(v);
                        ASSERT_NEAR(Y[size_t(m) * rows + r], v, tol) << "m " << m << " row " << r;
                    }
            });
        }
    }
}


// The prompt's products round each row's inputs at one scale per 64 (per 32
// where the weights' groups are 32): against the products of those rounded
// inputs themselves, in fp32's precision, with every 32 inputs of another
// magnitude, so that a block's sums met with another block's or group's
// scales, or a block cut at 32 where its scale spans 64, show. Rows in tiles
// of four or six and a remainder, a full panel of columns and a ragged one.
TEST(IntegerProducts, GemmScalesEachBlocksSumByItsOwnScales)
{
    std::mt19937 rng(17);
    std::normal_distribution<float> d(0.f, 1.f);
    ThreadPool pool(3);
    const int rows = 37, M = 7;
    for (const IntCase &c : {IntCase{4, 32, 96}, IntCase{4, 64, 192}, IntCase{4, 128, 256}, IntCase{8, 64, 128},
                             IntCase{8, 128, 384}}) {
        const RandomAffine a = randomAffine(rows, c, rng);
        const int block = std::min(c.group, 64), groups = c.cols / c.group;
        std::vector<float> X(size_t(M) * c.cols), rounded(X.size());
        for (int m = 0; m < M; ++m)
            for (int i = 0; i < c.cols; ++i)
                X[size_t(m) * c.cols + i] = d(rng) * std::ldexp(1.f, (i / 32 * 5 + m) % 11 - 5);
        for (int b = 0; b < M * c.cols / block; ++b) {
            float amax = 0;
            for (int i = b * block; i < (b + 1) * block; ++i)
                amax = std::max(amax, std::abs(X[size_t(i)]));
            const float inv = 127.f / amax;
            for (int i = b * block; i < (b + 1) * block; ++i)
                rounded[size_t(i)] = std::nearbyint(X[size_t(i)] * inv) * (amax / 127.f);
        }
        std::vector<double> want(size_t(M) * rows, 0.0), size(want.size(), 0.0);
        std::vector<float> deq(static_cast<size_t>(c.cols));
        const auto isa = compute::activeIsa();
        compute::setIsa(compute::Isa::Scalar);
        for (int r = 0; r < rows; ++r) {
            kernels::dequantRow(a.m, r, deq.data());
            for (int m = 0; m < M; ++m)
                for (int i = 0; i < c.cols; ++i) {
                    // The bias term takes the exact inputs' sums, the scale term the rounded inputs.
                    const double bias = a.b[size_t(r) * groups + size_t(i / c.group)];
                    const size_t at = size_t(m) * c.cols + i, out = size_t(m) * rows + r;
                    want[out] += (double(deq[size_t(i)]) - bias) * rounded[at] + bias * X[at];
                    size[out] += std::abs((double(deq[size_t(i)]) - bias) * rounded[at]) + std::abs(bias * X[at]);
                }
        }
        compute::setIsa(isa);
        forEachKernelPath([&](const std::string &path, bool integer) {
            if (!integer)
                return;
            SCOPED_TRACE(caseName(path, c));
            std::vector<float> Y(size_t(M) * rows, -1.f);
            ops::linear(pool, a.m, X.data(), M, Y.data());
            for (size_t o = 0; o < Y.size(); ++o)
                ASSERT_NEAR(Y[o], want[o], 4e-6 * size[o] + 1e-6) << "m " << o / rows << " row " << o % rows;
        });
    }
}

// The float product widens and transposes each panel of weight rows before
// its tiles: a full panel and a ragged one, inputs as wide as whole blocks of
// the transposition and not, against plain sums on every form.
TEST(FloatProducts, PanelProductMatchesPlainSums)
{
    std::mt19937 rng(14);
    std::normal_distribution<float> d(0.f, 1.f);
    ThreadPool pool(2);
    const int rows = 21, M = 5;
    for (int K : {32, 45}) {
        std::vector<float> w(size_t(rows) * K), x(size_t(M) * K), bias(static_cast<size_t>(rows));
        for (auto *v : {&w, &x, &bias})
            for (auto &f : *v)
                f = d(rng);
        WeightMatrix m;
        m.format = WeightMatrix::Format::F32;
        m.rows = rows;
        m.cols = K;
        m.data = reinterpret_cast<const uint8_t *>(w.data());
        for (auto isa : {compute::Isa::Scalar, compute::Isa::Avx2, compute::Isa::Avx512}) {
            if (!compute::setIsa(isa))
                continue;
            SCOPED_TRACE(std::string(compute::isaName(isa)) + " K " + std::to_string(K));
            std::vector<float> y(size_t(M) * rows, NAN);
            ops::linear(pool, m, x.data(), M, y.data(), bias.data());
            for (int i = 0; i < M; ++i)
                for (int n = 0; n < rows; ++n) {
                    double want = bias[size_t(n)];
                    for (int k = 0; k < K; ++k)
                        want += double(x[size_t(i) * K + k]) * w[size_t(n) * K + k];
                    EXPECT_NEAR(y[size_t(i) * rows + n], want, 1e-4) << "row " << i << " column " << n;
                }
        }
    }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// The largest sums a block can hold: every weight code at its top (15 or 255)
// against inputs whose codes are all +127 or all -127, so 16-bit partial sums
// that saturated would show. Every integer form gives the same bits: their
// integer sums are exact and their float steps the same.
TEST(IntegerProducts, GemmOfTheLargestCodesIsExactAndTheSameOnEveryIntegerForm)
{
    ThreadPool pool(2);
    for (const IntCase &c : {IntCase{4, 64, 192}, IntCase{4, 32, 96}, IntCase{8, 64, 128}}) {
        const int rows = 13, M = 7;
        std::vector<uint32_t> words(size_t(rows) * c.cols * c.bits / 32, 0xFFFFFFFFu);
        std::vector<float> s(size_t(rows) * (c.cols / c.group)), b(s.size());
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = 0.5f + float(i % 3), b[i] = -float(i % 5);
        const WeightMatrix m = affine(words, c.cols, c.bits, c.group, s, b);
        std::vector<float> X(size_t(M) * c.cols);
        for (int r = 0; r < M; ++r)
            for (int i = 0; i < c.cols; ++i) // blocks of +v and -v, a power of two so the codes are exact
                X[size_t(r) * c.cols + i] = ((i / 32 + r) % 2 ? -1.f : 1.f) * float(1 << (r % 3));
        std::vector<float> first;
        std::string firstPath;
        forEachKernelPath([&](const std::string &path, bool integer) {
            SCOPED_TRACE(caseName(path, c));
            std::vector<float> Y(size_t(M) * rows, -1.f);
            ops::linear(pool, m, X.data(), M, Y.data());
            for (int r = 0; r < M; ++r) {
                const ExactProduct e = exactProduct(m, b, X.data() + size_t(r) * c.cols);
                for (int n = 0; n < rows; ++n)
                    ASSERT_NEAR(Y[size_t(r) * rows + n], e.value[size_t(n)], e.fp32Bound[size_t(n)])
                        << "m " << r << " row " << n;
            }
            if (!integer)
                return;
            if (first.empty()) {
                first = Y, firstPath = path;
                return;
            }
            EXPECT_EQ(std::memcmp(first.data(), Y.data(), Y.size() * 4), 0) << "against " << firstPath;
        });
    }
}

// The one-row products fold several groups' integer sums through int16 before
// their float steps: the largest codes against the largest input codes of
// either sign must not saturate on the way, in blocks of groups and after them.
TEST(IntegerProducts, MatvecOfTheLargestCodesKeepsItsIntegerSums)
{
    for (int cols : {640, 1024})
        for (bool bf16Scales : {false, true}) {
            const int rows = 6, groups = cols / 64;
            std::vector<uint32_t> words(size_t(rows) * cols / 8, 0xFFFFFFFFu);
            std::vector<float> s(size_t(rows) * groups), b(s.size());
            for (size_t i = 0; i < s.size(); ++i) // bf16 values, so both ways of holding them agree
                s[i] = 0.5f + float(i % 3), b[i] = -float(i % 5);
            WeightMatrix m = affine(words, cols, 4, 64, s, b);
            if (bf16Scales)
                kernels::packScaleBias(m);
            std::vector<float> x(static_cast<size_t>(cols));
            for (int i = 0; i < cols; ++i) // whole groups of +2, of -2, and groups of both
                x[size_t(i)] = (i / 64 % 3 == 0 || (i / 64 % 3 == 2 && i % 64 >= 32)) ? 2.f : -2.f;
            const ExactProduct e = exactProduct(m, b, x.data());
            forEachKernelPath([&](const std::string &path, bool) {
                SCOPED_TRACE(path + " cols " + std::to_string(cols) + (bf16Scales ? " bf16 scales" : ""));
                std::vector<float> xp(static_cast<size_t>(cols)), xs(static_cast<size_t>(groups)), y(size_t(rows), -1.f);
                kernels::prepareAffineInput(x.data(), cols, 64, 4, xp.data(), xs.data());
                kernels::matvecRows(m, xp.data(), xs.data(), 0, rows, y.data());
                for (int r = 0; r < rows; ++r)
                    EXPECT_NEAR(y[size_t(r)], e.value[size_t(r)], e.fp32Bound[size_t(r)]) << "row " << r;
            });
        }
}

// The one-row products of the decoder's layout gather several groups' and
// units' integer sums into shared vectors before scaling them: each unit's
// sum must meet its own input scale and its group's weight scale. Against the
// products of the rounded inputs themselves (each 32-input unit's codes at
// max|x| / 127 a step), in fp32's precision, with every unit of another
// magnitude so that a scale taken from the wrong unit or group shows.
TEST(IntegerProducts, MatvecScalesEachUnitsSumByItsOwnScales)
{
    std::mt19937 rng(8);
    std::normal_distribution<float> d(0.f, 1.f);
    for (int cols : {640, 1024, 3072})
        for (bool bf16Scales : {false, true}) {
            const int rows = 9, groups = cols / 64; // rows in fours, a pair and one alone
            const RandomAffine a = randomAffine(rows, IntCase{4, 64, cols}, rng, bf16Scales);
            std::vector<float> x(static_cast<size_t>(cols)), rounded(x.size());
            for (int i = 0; i < cols; ++i)
                x[size_t(i)] = d(rng) * std::ldexp(1.f, (i / 32 * 5) % 11 - 5);
            for (int u = 0; u < cols / 32; ++u) {
                float amax = 0;
                for (int i = u * 32; i < u * 32 + 32; ++i)
                    amax = std::max(amax, std::abs(x[size_t(i)]));
                const float inv = 127.f / amax;
                for (int i = u * 32; i < u * 32 + 32; ++i)
                    rounded[size_t(i)] = std::nearbyint(x[size_t(i)] * inv) * (amax / 127.f);
            }
            std::vector<float> deq(static_cast<size_t>(cols));
            std::vector<double> want(size_t(rows), 0.0), size(size_t(rows), 0.0);
            const auto isa = compute::activeIsa();
            compute::setIsa(compute::Isa::Scalar);
            for (int r = 0; r < rows; ++r) {
                kernels::dequantRow(a.m, r, deq.data());
                for (int i = 0; i < cols; ++i) {
                    // The bias term takes the exact inputs' sums, the scale term the rounded inputs.
                    const double bias = a.b[size_t(r) * groups + size_t(i / 64)];
                    want[size_t(r)] += (double(deq[size_t(i)]) - bias) * rounded[size_t(i)] + bias * x[size_t(i)];
                    size[size_t(r)] += std::abs((double(deq[size_t(i)]) - bias) * rounded[size_t(i)])
                        + std::abs(bias * x[size_t(i)]);
                }
            }
            compute::setIsa(isa);
            forEachKernelPath([&](const std::string &path, bool integer) {
                if (!integer)
                    return;
                SCOPED_TRACE(path + " cols " + std::to_string(cols) + (bf16Scales ? " bf16 scales" : ""));
                std::vector<float> xp(static_cast<size_t>(cols)), xs(static_cast<size_t>(groups)), y(size_t(rows), -1.f);
                kernels::prepareAffineInput(x.data(), cols, 64, 4, xp.data(), xs.data());
                kernels::matvecRows(a.m, xp.data(), xs.data(), 0, rows, y.data());
                for (int r = 0; r < rows; ++r)
                    EXPECT_NEAR(y[size_t(r)], want[size_t(r)], 4e-6 * size[size_t(r)] + 1e-6) << "row " << r;
            });
        }
}

// AVX-512 without VNNI sums a chunk's 4-bit products as maddubs pairs widened
// by madd, the integer sums vpdpbusd gives: on random codes and awkward inputs
// its one-row products (the decoder's groups of 64) and its GEMM (every layout)
// must be the VNNI form's bit for bit, that form with GFNI's unpacking and, as
// on Cascade Lake (the avx512-vnni tier), without.
TEST(IntegerProducts, AvxFiveTwelveWithoutVnniGivesTheVnniFormsBits)
{
    if (!compute::tierSupported(compute::Tier::Avx512Vnni))
        GTEST_SKIP() << "this CPU lacks AVX-512 VNNI, the form to compare with";
    std::mt19937 rng(21);
    ThreadPool pool(3);
    for (bool cascadeLake : {false, true}) {
        if (cascadeLake)
            ASSERT_TRUE(compute::setTier(compute::Tier::Avx512Vnni));
        else
            compute::resetTier();
        SCOPED_TRACE(cascadeLake ? "without GFNI" : "as the CPU is");
        for (const IntCase &c : kIntCases)
            for (bool bf16Scales : {false, true}) {
                const int rows = 37, M = 7;
                const RandomAffine a = randomAffine(rows, c, rng, bf16Scales);
                std::vector<float> X;
                for (int m = 0; m < M; ++m) {
                    const auto x = awkwardInput(c.cols, rng);
                    X.insert(X.end(), x.begin(), x.end());
                }
                SCOPED_TRACE(caseName("", c) + (bf16Scales ? " bf16 scales" : ""));
                std::vector<float> gemm[2], rowsOut[2];
                int i = 0;
                for (auto dot : {kernels::IntDot::Avx512Vnni, kernels::IntDot::Avx512Bw}) {
                    ASSERT_TRUE(kernels::setIntDot(dot));
                    gemm[i].assign(size_t(M) * rows, -1.f);
                    ops::linear(pool, a.m, X.data(), M, gemm[i].data());
                    std::vector<float> xp(size_t(c.cols)), xs(size_t(c.cols / c.group));
                    kernels::prepareAffineInput(X.data(), c.cols, c.group, c.bits, xp.data(), xs.data());
                    rowsOut[i].assign(size_t(rows), -1.f);
                    kernels::matvecRows(a.m, xp.data(), xs.data(), 0, rows, rowsOut[i].data());
                    ++i;
                }
                EXPECT_EQ(std::memcmp(gemm[0].data(), gemm[1].data(), gemm[0].size() * 4), 0);
                if (c.bits == 4 && c.group == 64) { // other layouts' one-row products take the 256-bit forms
                    EXPECT_EQ(std::memcmp(rowsOut[0].data(), rowsOut[1].data(), rowsOut[0].size() * 4), 0);
                }
            }
    }
    compute::resetTier();
}

// A streamed recording and the whole clip put a row through different tiles
// (row counts, column slices, rows split over workers): its product must not
// depend on which rows run with it.
TEST(IntegerProducts, GemmRowGetsTheSameBitsWhateverRowsRunWithIt)
{
    std::mt19937 rng(21);
    ThreadPool pool(3);
    const int rows = 45, maxM = 13; // a full panel and a ragged one of an odd slice count
    for (const IntCase &c : {kIntCases[1], kIntCases[3], kIntCases[6]}) {
        const RandomAffine a = randomAffine(rows, c, rng);
        std::vector<float> X;
        for (int m = 0; m < maxM; ++m) {
            const auto x = awkwardInput(c.cols, rng);
            X.insert(X.end(), x.begin(), x.end());
        }
        forEachKernelPath([&](const std::string &path, bool) {
            SCOPED_TRACE(caseName(path, c));
            std::vector<float> all(size_t(maxM) * rows);
            ops::linear(pool, a.m, X.data(), maxM, all.data());
            for (int M = 3; M < maxM; ++M) { // one or two rows take the one-row products
                std::vector<float> Y(size_t(M) * rows);
                ops::linear(pool, a.m, X.data() + size_t(maxM - M) * c.cols, M, Y.data());
                EXPECT_EQ(std::memcmp(Y.data(), all.data() + size_t(maxM - M) * rows, Y.size() * 4), 0) << "M " << M;
            }
        });
    }
}

// The prompt codes its rows ahead, in the loop that makes them, and on many
// threads splits the rows of a product with few panels, its panels packed once
// and shared: both must give one thread's products of the floats bit for bit.
TEST(IntegerProducts, GemmOfRowsCodedAheadOrSplitOverThreadsGetsTheSameBits)
{
    std::mt19937 rng(29);
    ThreadPool one(1), many(4);
    const int rows = 70, M = 100, first = 7; // three panels, the last ragged; rows split on four threads
    for (const IntCase &c : {kIntCases[2], kIntCases[5], kIntCases[7]}) {
        const RandomAffine a = randomAffine(rows, c, rng, true), b = randomAffine(32, c, rng);
        std::vector<float> X, bias(size_t(rows), 0.25f);
        for (int m = 0; m < M; ++m) {
            const auto x = awkwardInput(c.cols, rng);
            X.insert(X.end(), x.begin(), x.end());
        }
        forEachKernelPath([&](const std::string &path, bool integer) {
            SCOPED_TRACE(caseName(path, c));
            const int R = M - first;
            std::vector<float> wantA(size_t(R) * rows), wantB(size_t(R) * 32);
            const kernels::AffineProduct onFloats[] = {{&a.m, wantA.data(), bias.data()}, {&b.m, wantB.data(), nullptr}};
            ASSERT_EQ(kernels::affineGemmInt8(one, X.data() + size_t(first) * c.cols, R, onFloats, 2), integer);
            std::vector<unsigned char> memory(kernels::codedRowsBytes(M, c.cols) + 64);
            auto *aligned = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(memory.data()) + 63) & ~uintptr_t(63));
            const kernels::CodedRows coded = kernels::codedRowsFor(a.m, M, aligned);
            ASSERT_EQ(coded.active(), integer);
            if (!integer)
                return;
            many.parallelFor(M, [&](int64_t m) { kernels::codeRow(coded, int(m), X.data() + size_t(m) * c.cols); });
            for (ThreadPool *pool : {&one, &many}) {
                std::vector<float> ya(wantA.size(), -1.f), yb(wantB.size(), -1.f);
                const kernels::AffineProduct products[] = {{&a.m, ya.data(), bias.data()}, {&b.m, yb.data(), nullptr}};
                ASSERT_TRUE(kernels::affineGemmInt8(*pool, coded, first, R, products, 2));
                EXPECT_EQ(std::memcmp(ya.data(), wantA.data(), ya.size() * 4), 0) << pool->size() << " threads";
                EXPECT_EQ(std::memcmp(yb.data(), wantB.data(), yb.size() * 4), 0) << pool->size() << " threads";
                std::fill(ya.begin(), ya.end(), -1.f);
                ASSERT_TRUE(kernels::affineGemmInt8(*pool, a.m, X.data() + size_t(first) * c.cols, R, ya.data(), bias.data()));
                EXPECT_EQ(std::memcmp(ya.data(), wantA.data(), ya.size() * 4), 0) << pool->size() << " threads, floats";
            }
            // Products of another width are refused, not read past the codes.
            const RandomAffine wider = randomAffine(8, {c.bits, c.group, 2 * c.cols}, rng);
            std::vector<float> y(size_t(R) * 8);
            const kernels::AffineProduct mismatched{&wider.m, y.data(), nullptr};
            EXPECT_FALSE(kernels::affineGemmInt8(many, coded, first, R, &mismatched, 1));
        });
    }
}

TEST(IntegerProducts, SeveralProductsOfOneInputMatchSingleProducts)
{
    std::mt19937 rng(13);
    ThreadPool pool(3);
    for (const IntCase &c : {kIntCases[2], kIntCases[5]}) {
        // A ragged panel in the first matrix, a matrix smaller than one panel, a bias on the last.
        RandomAffine a = randomAffine(37, c, rng), b = randomAffine(5, c, rng), d = randomAffine(64, c, rng, true);
        std::vector<float> bias(64, 0.5f);
        const int M = 9;
        std::vector<float> X;
        for (int m = 0; m < M; ++m) {
            const auto x = awkwardInput(c.cols, rng);
            X.insert(X.end(), x.begin(), x.end());
        }
        forEachKernelPath([&](const std::string &path, bool) {
            SCOPED_TRACE(caseName(path, c));
            std::vector<float> ya(size_t(M) * 37), yb(size_t(M) * 5), yd(size_t(M) * 64);
            ops::linearMany(pool, X.data(), M, {{&a.m, ya.data()}, {&b.m, yb.data()}, {&d.m, yd.data(), bias.data()}});
            std::vector<float> wa(ya.size()), wb(yb.size()), wd(yd.size());
            ops::linear(pool, a.m, X.data(), M, wa.data());
            ops::linear(pool, b.m, X.data(), M, wb.data());
            ops::linear(pool, d.m, X.data(), M, wd.data(), bias.data());
            EXPECT_EQ(ya, wa);
            EXPECT_EQ(yb, wb);
            EXPECT_EQ(yd, wd);
        });
    }
}

} // namespace
