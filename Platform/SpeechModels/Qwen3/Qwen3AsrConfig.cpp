#include "Platform/SpeechModels/Qwen3/Qwen3AsrConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale::qwen3 {

namespace {
int intOr(const QJsonObject &o, const char *key, int fallback)
{
    const auto v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toInt(fallback) : fallback;
}
double doubleOr(const QJsonObject &o, const char *key, double fallback)
{
    const auto v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toDouble() : fallback;
}
bool validSpec(const QuantizationSpec &q)
{
    return (q.bits == 4 || q.bits == 8) && (q.groupSize == 32 || q.groupSize == 64 || q.groupSize == 128);
}
} // namespace

QuantizationSpec Qwen3AsrConfig::quantizationFor(const std::string &module) const
{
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
    const QJsonObject thinker = root.value(QLatin1String("thinker_config")).toObject();
    if (thinker.isEmpty())
        return fail(QStringLiteral("no thinker_config (not a Qwen3-ASR model)"));
    const QJsonObject audio = thinker.value(QLatin1String("audio_config")).toObject();
    const QJsonObject text = thinker.value(QLatin1String("text_config")).toObject();
    if (audio.isEmpty() || text.isEmpty())
        return fail(QStringLiteral("thinker_config lacks audio_config or text_config"));
    const QString thinkerType = thinker.value(QLatin1String("model_type")).toString();
    c.forcedAligner = thinkerType.contains(QLatin1String("forced_aligner"))
        || c.modelType.contains(QLatin1String("forced_aligner"));

    auto &a = c.audio;
    a.dModel = intOr(audio, "d_model", a.dModel);
    a.layers = intOr(audio, "encoder_layers", a.layers);
    a.heads = intOr(audio, "encoder_attention_heads", a.heads);
    a.ffnDim = intOr(audio, "encoder_ffn_dim", a.ffnDim);
    a.melBins = intOr(audio, "num_mel_bins", a.melBins);
    a.outputDim = intOr(audio, "output_dim", a.outputDim);
    a.convChannels = intOr(audio, "downsample_hidden_size", a.convChannels);
    a.nWindow = intOr(audio, "n_window", a.nWindow);
    a.nWindowInfer = intOr(audio, "n_window_infer", a.nWindowInfer);
    a.maxSourcePositions = intOr(audio, "max_source_positions", a.maxSourcePositions);

    auto &t = c.text;
    t.hidden = intOr(text, "hidden_size", t.hidden);
    t.layers = intOr(text, "num_hidden_layers", t.layers);
    t.intermediate = intOr(text, "intermediate_size", t.intermediate);
    t.heads = intOr(text, "num_attention_heads", t.heads);
    t.kvHeads = intOr(text, "num_key_value_heads", t.kvHeads);
    t.headDim = intOr(text, "head_dim", t.hidden / std::max(1, t.heads));
    t.vocabSize = intOr(text, "vocab_size", t.vocabSize);
    t.rmsEps = doubleOr(text, "rms_norm_eps", t.rmsEps);
    t.ropeTheta = doubleOr(text, "rope_theta", t.ropeTheta);
    const auto tie = text.contains(QLatin1String("tie_word_embeddings"))
        ? text.value(QLatin1String("tie_word_embeddings"))
        : (thinker.contains(QLatin1String("tie_word_embeddings"))
                  ? thinker.value(QLatin1String("tie_word_embeddings"))
                  : root.value(QLatin1String("tie_word_embeddings")));
    t.tieEmbeddings = tie.isBool() ? tie.toBool() : !c.forcedAligner;

    c.audioTokenId = intOr(thinker, "audio_token_id", c.audioTokenId);
    c.audioStartTokenId = intOr(thinker, "audio_start_token_id", c.audioStartTokenId);
    c.audioEndTokenId = intOr(thinker, "audio_end_token_id", c.audioEndTokenId);
    c.classifyNum = intOr(thinker, "classify_num", intOr(root, "classify_num", 0));
    c.timestampTokenId = intOr(root, "timestamp_token_id", intOr(thinker, "timestamp_token_id", c.timestampTokenId));
    c.timestampSegmentTimeMs = intOr(root, "timestamp_segment_time", c.timestampSegmentTimeMs);

    const bool dimsOk = a.dModel > 0 && a.layers > 0 && a.heads > 0 && a.dModel % a.heads == 0 && a.ffnDim > 0
        && a.melBins > 0 && a.melBins % 8 == 0 && a.outputDim > 0 && a.convChannels > 0 && a.nWindow > 0
        && a.nWindowInfer >= 2 * a.nWindow && t.hidden > 0 && t.layers > 0 && t.intermediate > 0 && t.heads > 0
        && t.kvHeads > 0 && t.heads % t.kvHeads == 0 && t.headDim > 0 && t.headDim % 2 == 0 && t.vocabSize > 0
        && a.outputDim == t.hidden;
    if (!dimsOk)
        return fail(QStringLiteral("inconsistent model dimensions"));

    QJsonObject q = root.value(QLatin1String("quantization")).toObject();
    if (q.isEmpty())
        q = root.value(QLatin1String("quantization_config")).toObject();
    if (!q.isEmpty()) {
        c.quantization.bits = intOr(q, "bits", 0);
        c.quantization.groupSize = intOr(q, "group_size", 64);
        const QString mode = q.value(QLatin1String("mode")).toString(QStringLiteral("affine"));
        if (mode != QLatin1String("affine"))
            return fail(QStringLiteral("quantization mode \"%1\" is not supported").arg(mode));
        if (!validSpec(c.quantization))
            return fail(QStringLiteral("unsupported quantization (%1 bits, group %2)")
                            .arg(c.quantization.bits)
                            .arg(c.quantization.groupSize));
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (!it.value().isObject())
                continue; // a per-module override is an object; booleans mean "left as is"
            const QJsonObject o = it.value().toObject();
            QuantizationSpec s{intOr(o, "bits", c.quantization.bits), intOr(o, "group_size", c.quantization.groupSize)};
            if (!validSpec(s))
                return fail(QStringLiteral("unsupported quantization for %1").arg(it.key()));
            c.quantizationOverrides[it.key().toStdString()] = s;
        }
    }
    *out = std::move(c);
    return true;
}

} // namespace brintovale::qwen3
