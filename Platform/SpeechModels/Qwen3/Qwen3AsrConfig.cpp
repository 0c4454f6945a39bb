/*
 * Reads a model's config.json into a Qwen3AsrConfig and refuses values the engine could not run
 * with. Fields are first read one by one through Reader, which checks each range and remembers the
 * first failure; then parse() checks the relations between fields, and last the quantization
 * settings. Everything is gathered in a local config that reaches the caller after the final
 * check, so a failed load or parse leaves *out as it was. The error pointer may be null
 * throughout.
 */
#include "Platform/SpeechModels/Qwen3/Qwen3AsrConfig.h"
#include "Platform/Core/JsonInteger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace brintovale::qwen3 {

namespace {
// Each dimension is read as an integer within a range a real checkpoint could
// have, before anything is sized from it: a hostile config must fail here, not
// in an allocation of billions of layers or a position table of 2e9 rows.
class Reader {
public:
    // Reading goes on after a failure, with the fallback standing in for the bad value, so callers
    // must test ok() before relying on what was read.
    explicit Reader(QString *error) : m_error(error) {}
    bool ok() const { return m_ok; }
    int integer(const QJsonObject &o, const char *key, int fallback, int lo, int hi)
    {
        const auto v = o.value(QLatin1String(key));
        // A missing key and an explicit null both mean the fallback, which is returned without a
        // range check; a default that depends on other fields needs its own check later.
        if (v.isUndefined() || v.isNull())
            return fallback;
        const auto n = jsonInteger(v, lo, hi);
        if (!n) {
            fail(QStringLiteral("%1 = %2 is not a whole number from %3 to %4")
                     .arg(QLatin1String(key),
                          v.isDouble() ? QString::number(v.toDouble(), 'g', 10) : QStringLiteral("(not a number)"))
                     .arg(lo)
                     .arg(hi));
            return fallback;
        }
        return int(*n);
    }
    double number(const QJsonObject &o, const char *key, double fallback, double lo, double hi)
    {
        const auto v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return fallback;
        // A value of another type becomes NaN, and the range test is written as a negated "inside"
        // so that NaN fails it too.
        const double d = v.toDouble(std::nan(""));
        if (!v.isDouble() || !(d >= lo && d <= hi)) {
            fail(QStringLiteral("%1 is not a number from %2 to %3").arg(QLatin1String(key)).arg(lo).arg(hi));
            return fallback;
        }
        return d;
    }
    bool fail(const QString &why)
    {
        // Just the first failure writes the message; later ones may merely follow from it.
        if (m_ok && m_error)
            *m_error = QStringLiteral("config.json: %1").arg(why);
        m_ok = false;
        return false;
    }

private:
    QString *m_error;
    bool m_ok = true;
};

// Bounds far above the published models (at most 32 layers, 4096 wide, a
// 152k vocabulary) and far below what would exhaust memory before a tensor is read.
constexpr int kMaxLayers = 512;
constexpr int kMaxWidth = 1 << 16;
constexpr int kMaxVocab = 1 << 20;
constexpr int kMaxTokenId = kMaxVocab;
constexpr int kMaxPositions = 1 << 16;

// Rows the three stride-2 convolutions leave of a full chunk of 2 * nWindow frames.
int audioRowsPerChunk(int nWindow)
{
    // Each pass halves and rounds up. With nWindow = 50 the 100 frames become 50, then 25, then 13
    // rows.
    int len = 2 * nWindow;
    for (int i = 0; i < 3; ++i)
        len = (len - 1) / 2 + 1;
    return len;
}

bool validSpec(const QuantizationSpec &q)
{
    return (q.bits == 4 || q.bits == 8) && (q.groupSize == 32 || q.groupSize == 64 || q.groupSize == 128);
}
} // namespace

QuantizationSpec Qwen3AsrConfig::quantizationFor(const std::string &module) const
{
    // Module names must match a config key exactly. An override replaces the whole spec, as
    // parse() has already filled its absent fields from the global one.
    auto it = quantizationOverrides.find(module);
    return it == quantizationOverrides.end() ? quantization : it->second;
}

bool Qwen3AsrConfig::load(const QString &path, Qwen3AsrConfig *out, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: cannot read (%2)").arg(path, f.errorString());
        return false;
    }
    return parse(f.readAll(), out, error);
}

bool Qwen3AsrConfig::parse(const QByteArray &json, Qwen3AsrConfig *out, QString *error)
{
    // Unlike Reader::fail, this overwrites any message already set, so a failed rd.ok() is
    // normally returned directly to keep the reader's more precise text.
    auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("config.json: %1").arg(why);
        return false;
    };
    QJsonParseError perr;
    const auto doc = QJsonDocument::fromJson(json, &perr);
    if (!doc.isObject())
        return fail(QStringLiteral("not a JSON object (%1)").arg(perr.errorString()));
    const QJsonObject root = doc.object();
    Qwen3AsrConfig c;
    c.modelType = root.value(QLatin1String("model_type")).toString();
    // toObject() yields an empty object for a missing key or one of another type, so the isEmpty()
    // test covers both.
    const QJsonObject thinker = root.value(QLatin1String("thinker_config")).toObject();
    if (thinker.isEmpty())
        return fail(QStringLiteral("no thinker_config (not a Qwen3-ASR model)"));
    const QJsonObject audio = thinker.value(QLatin1String("audio_config")).toObject();
    const QJsonObject text = thinker.value(QLatin1String("text_config")).toObject();
    if (audio.isEmpty() || text.isEmpty())
        return fail(QStringLiteral("thinker_config lacks audio_config or text_config"));
    const QString thinkerType = thinker.value(QLatin1String("model_type")).toString();
    // Settled before the fields are read, because the default for tied embeddings depends on it.
    // Either model_type may mark the aligner.
    c.forcedAligner = thinkerType.contains(QLatin1String("forced_aligner"))
        || c.modelType.contains(QLatin1String("forced_aligner"));

    Reader rd(error);
    auto &a = c.audio;
    a.dModel = rd.integer(audio, "d_model", a.dModel, 1, kMaxWidth);
    a.layers = rd.integer(audio, "encoder_layers", a.layers, 1, kMaxLayers);
    a.heads = rd.integer(audio, "encoder_attention_heads", a.heads, 1, 1024);
    a.ffnDim = rd.integer(audio, "encoder_ffn_dim", a.ffnDim, 1, kMaxWidth * 4);
    a.melBins = rd.integer(audio, "num_mel_bins", a.melBins, 8, 1024);
    a.outputDim = rd.integer(audio, "output_dim", a.outputDim, 1, kMaxWidth);
    a.convChannels = rd.integer(audio, "downsample_hidden_size", a.convChannels, 1, 8192);
    a.nWindow = rd.integer(audio, "n_window", a.nWindow, 1, 4096);
    a.nWindowInfer = rd.integer(audio, "n_window_infer", a.nWindowInfer, 2, 1 << 20);
    a.maxSourcePositions = rd.integer(audio, "max_source_positions", a.maxSourcePositions, 1, kMaxPositions);

    auto &t = c.text;
    t.hidden = rd.integer(text, "hidden_size", t.hidden, 1, kMaxWidth);
    t.layers = rd.integer(text, "num_hidden_layers", t.layers, 1, kMaxLayers);
    t.intermediate = rd.integer(text, "intermediate_size", t.intermediate, 1, kMaxWidth * 4);
    t.heads = rd.integer(text, "num_attention_heads", t.heads, 1, 1024);
    t.kvHeads = rd.integer(text, "num_key_value_heads", t.kvHeads, 1, 1024);
    // The default needs hidden and heads, so both are read first, and the lower bound of 1 on
    // heads keeps the division defined. A hidden size of 1024 with 16 heads gives 64. If hidden is
    // smaller than heads the quotient is 0 and becomes 1, which the odd head_dim check below then
    // rejects.
    t.headDim = rd.integer(text, "head_dim", std::max(1, t.hidden / t.heads), 2, 4096);
    t.vocabSize = rd.integer(text, "vocab_size", t.vocabSize, 1, kMaxVocab);
    t.rmsEps = rd.number(text, "rms_norm_eps", t.rmsEps, 0.0, 1.0);
    t.ropeTheta = rd.number(text, "rope_theta", t.ropeTheta, 1.0, 1e12);
    // The innermost object that has the key decides: text, then thinker, then root. If the value
    // found is not a boolean, the outer objects are not consulted and the default applies: tied,
    // except for the forced aligner.
    const auto tie = text.contains(QLatin1String("tie_word_embeddings"))
        ? text.value(QLatin1String("tie_word_embeddings"))
        : (thinker.contains(QLatin1String("tie_word_embeddings"))
                  ? thinker.value(QLatin1String("tie_word_embeddings"))
                  : root.value(QLatin1String("tie_word_embeddings")));
    t.tieEmbeddings = tie.isBool() ? tie.toBool() : !c.forcedAligner;

    c.audioTokenId = rd.integer(thinker, "audio_token_id", c.audioTokenId, 0, kMaxTokenId);
    c.audioStartTokenId = rd.integer(thinker, "audio_start_token_id", c.audioStartTokenId, 0, kMaxTokenId);
    c.audioEndTokenId = rd.integer(thinker, "audio_end_token_id", c.audioEndTokenId, 0, kMaxTokenId);
    // The thinker's value wins and the root's is its fallback. The inner call runs first in any
    // case, so a bad root value fails the load even when the thinker has a good one.
    c.classifyNum = rd.integer(thinker, "classify_num", rd.integer(root, "classify_num", 0, 0, kMaxVocab), 0, kMaxVocab);
    // Here the order is the reverse: the root wins over the thinker.
    c.timestampTokenId = rd.integer(root, "timestamp_token_id",
                                    rd.integer(thinker, "timestamp_token_id", c.timestampTokenId, 0, kMaxTokenId), 0,
                                    kMaxTokenId);
    c.timestampSegmentTimeMs = rd.integer(root, "timestamp_segment_time", c.timestampSegmentTimeMs, 1, 60000);
    // Must come before the checks below: they would otherwise judge fallback values and could
    // replace the reader's message with a misleading one.
    if (!rd.ok())
        return false;

    // The rows one chunk of 2 * n_window frames yields must have positions.
    const int chunkRows = audioRowsPerChunk(a.nWindow);
    if (a.melBins % 8 != 0)
        return fail(QStringLiteral("num_mel_bins %1 is not a multiple of 8").arg(a.melBins));
    if (a.dModel % a.heads != 0)
        return fail(QStringLiteral("d_model %1 does not split into %2 heads").arg(a.dModel).arg(a.heads));
    // The inference window has to hold at least one whole chunk, which is 2 * n_window frames: 100
    // for an n_window of 50.
    if (a.nWindowInfer < 2 * a.nWindow)
        return fail(QStringLiteral("n_window_infer %1 is shorter than a chunk of %2 frames").arg(a.nWindowInfer).arg(2 * a.nWindow));
    if (a.maxSourcePositions < chunkRows)
        return fail(QStringLiteral("max_source_positions %1 is fewer than the %2 rows of one chunk")
                        .arg(a.maxSourcePositions)
                        .arg(chunkRows));
    // Each key/value head serves an equal group of attention heads: 16 heads over 8 are groups of
    // 2, while 16 over 6 is refused.
    if (t.heads % t.kvHeads != 0)
        return fail(QStringLiteral("%1 attention heads do not share %2 key/value heads").arg(t.heads).arg(t.kvHeads));
    // Rotary position embedding turns dimensions in pairs, so a head needs an even number of them.
    if (t.headDim % 2 != 0)
        return fail(QStringLiteral("head_dim %1 is odd").arg(t.headDim));
    // Each factor can be in range while the product is not: 64 heads of 4096 make 262144, just
    // allowed, and 128 of them are refused.
    if (int64_t(t.heads) * t.headDim > kMaxWidth * 4)
        return fail(QStringLiteral("%1 heads of %2 are implausibly wide").arg(t.heads).arg(t.headDim));
    if (a.outputDim != t.hidden)
        return fail(QStringLiteral("the audio output_dim %1 differs from the text hidden_size %2").arg(a.outputDim).arg(t.hidden));

    // The settings may sit under either key; quantization_config is read when the first is missing
    // or empty. With neither, the config keeps its default spec and has no overrides.
    QJsonObject q = root.value(QLatin1String("quantization")).toObject();
    if (q.isEmpty())
        q = root.value(QLatin1String("quantization_config")).toObject();
    if (!q.isEmpty()) {
        // The fallback of 0 is not a valid width, so a quantization block that omits bits is
        // rejected by validSpec. The reader's ranges are loose on purpose of that later check,
        // which names bits and group together.
        c.quantization.bits = rd.integer(q, "bits", 0, 0, 64);
        c.quantization.groupSize = rd.integer(q, "group_size", 64, 0, 1 << 16);
        if (!rd.ok())
            return false;
        const QString mode = q.value(QLatin1String("mode")).toString(QStringLiteral("affine"));
        if (mode != QLatin1String("affine"))
            return fail(QStringLiteral("quantization mode \"%1\" is not supported").arg(mode));
        if (!validSpec(c.quantization))
            return fail(QStringLiteral("unsupported quantization (%1 bits, group %2)")
                            .arg(c.quantization.bits)
                            .arg(c.quantization.groupSize));
        // Module overrides share this object with bits, group_size and mode, so being an object is
        // what tells them apart.
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (!it.value().isObject())
                continue; // a per-module override is an object; booleans mean "left as is"
            const QJsonObject o = it.value().toObject();
            // An override may give one field and inherit the other: {"bits": 8} under a global 4
            // bits with group 64 becomes 8 bits with group 64.
            QuantizationSpec s{rd.integer(o, "bits", c.quantization.bits, 0, 64),
                               rd.integer(o, "group_size", c.quantization.groupSize, 0, 1 << 16)};
            // A range failure is reported here with the module's name, which the reader's own
            // message lacks.
            if (!rd.ok() || !validSpec(s))
                return fail(QStringLiteral("unsupported quantization for %1").arg(it.key()));
            c.quantizationOverrides[it.key().toStdString()] = s;
        }
    }
    *out = std::move(c);
    return true;
}

} // namespace brintovale::qwen3
