#include "Models/L10n.h"

#include <mutex>
#include <optional>

namespace brintovale {

namespace {
std::mutex g_mutex;

QString &currentLanguage()
{
    static QString code = QStringLiteral("zh");
    return code;
}

QHash<QString, QString> &englishTable()
{
    static QHash<QString, QString> table{
        {QStringLiteral("Apple 语音分析器"), QStringLiteral("Apple Speech Analyzer")},
        {QStringLiteral("豆包一句话识别"), QStringLiteral("Doubao Sentence Recognition")},
        {QStringLiteral("自动"), QStringLiteral("Auto")},
        {QStringLiteral("中文"), QStringLiteral("Chinese")},
        {QStringLiteral("日本語"), QStringLiteral("Japanese")},
        {QStringLiteral("轻量（quantized）"), QStringLiteral("Light (quantized)")},
        {QStringLiteral("默认（fp16）"), QStringLiteral("Default (fp16)")},
        {QStringLiteral("更轻量，启动与下载成本更低，适合日常录音与语音输入。"),
         QStringLiteral("Lighter, cheaper to start and download; suits everyday recording and voice input.")},
        {QStringLiteral("更高精度，适合长音频、专有名词和更复杂的多语言场景。"),
         QStringLiteral("Higher accuracy for long audio, proper nouns and complex multilingual speech.")},
        {QStringLiteral("为文件转录补充说话人区分。"), QStringLiteral("Adds speaker separation to file transcription.")},
        {QStringLiteral("为 Qwen3-ASR 结果补充更稳的时间锚点。"),
         QStringLiteral("Adds steadier timestamps to Qwen3-ASR results.")},
        {QStringLiteral("智谱 AI"), QStringLiteral("Zhipu AI")},
        {QStringLiteral("豆包"), QStringLiteral("Doubao")},
        {QStringLiteral("通义千问"), QStringLiteral("Tongyi Qianwen")},
        {QStringLiteral("OpenAI 兼容格式"), QStringLiteral("OpenAI-compatible")},
        {QStringLiteral("GPT-5.4 ⭐ 最强"), QStringLiteral("GPT-5.4 ⭐ Most capable")},
        {QStringLiteral("GPT-5.4 Mini — 推荐日常"), QStringLiteral("GPT-5.4 Mini — Recommended for daily use")},
        {QStringLiteral("o3 — 推理"), QStringLiteral("o3 — Reasoning")},
        {QStringLiteral("o3-mini — 推理"), QStringLiteral("o3-mini — Reasoning")},
        {QStringLiteral("o4-mini — 推理"), QStringLiteral("o4-mini — Reasoning")},
        {QStringLiteral("刚刚"), QStringLiteral("Just now")},
        {QStringLiteral("{0}分钟前"), QStringLiteral("{0} min ago")},
        {QStringLiteral("{0}小时前"), QStringLiteral("{0} h ago")},
        {QStringLiteral("最适合内存较小或需要极速出稿的场景，准确率一般。"),
         QStringLiteral("Best for little memory or the fastest drafts; modest accuracy.")},
        {QStringLiteral("速度与准确率的基础平衡，适合日常对话。"),
         QStringLiteral("A basic balance of speed and accuracy for everyday conversation.")},
        {QStringLiteral("较好的准确率表现，适合有一定口音的录音。"),
         QStringLiteral("Good accuracy; suits recordings with some accent.")},
        {QStringLiteral("最适合任何语言的长音频转录。压缩模型提供出色的精准度，同时比全尺寸模型使用更少的内存。"),
         QStringLiteral("Best for long audio in any language. The compressed model is very accurate and uses less "
                        "memory than the full-size one.")},
        {QStringLiteral("最高准度，但处理速度最慢，适合对错别字零容忍的场景。"),
         QStringLiteral("Highest accuracy but slowest; for zero tolerance of typos.")},
        {QStringLiteral("新一代设备端语音识别。需要 macOS 14+，速度极快，自带标点。"),
         QStringLiteral("Next-generation on-device recognition; very fast, with punctuation.")},
        {QStringLiteral("火山引擎云端一句话识别，适合快捷录音转写与点击测试，不参与文件导入转录。"),
         QStringLiteral("Cloud one-sentence recognition for quick recordings and tests; not used for file "
                        "transcription.")},
    };
    return table;
}
} // namespace

QString L10n::language()
{
    std::lock_guard lock(g_mutex);
    return currentLanguage();
}

void L10n::setLanguage(const QString &code)
{
    std::lock_guard lock(g_mutex);
    currentLanguage() = code;
}

QString L10n::translated(const QString &key)
{
    return translated(key, language());
}

QString L10n::translated(const QString &key, const QString &lang)
{
    if (!isEnglish(lang))
        return key;
    std::lock_guard lock(g_mutex);
    return englishTable().value(key, key);
}

QString L10n::render(const QString &key, const QStringList &args)
{
    return fill(translated(key), args);
}

QString L10n::render(const QString &key, const QStringList &args, const QString &lang)
{
    return fill(translated(key, lang), args);
}

QString L10n::text(const QString &display, const QString &key)
{
    const QString lang = language();
    if (!isEnglish(lang))
        return display;
    const QString entry = translated(key, lang);
    return entry == key ? display : entry;
}

namespace {
// A decimal index: optional sign, then ASCII digits only, within 64 bits.
std::optional<qint64> placeholderIndex(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype start = 0;
    if (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))
        start = 1;
    if (start == text.size())
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i)
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}
} // namespace

QString L10n::fill(const QString &text, const QStringList &args)
{
    const QList<QStringView> pieces = QStringView(text).split(QLatin1Char('{'));
    QString out;
    out.reserve(text.size());
    out += pieces.first();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QStringView piece = pieces.at(i);
        const qsizetype close = piece.indexOf(QLatin1Char('}'));
        const std::optional<qint64> index = close < 0 ? std::nullopt : placeholderIndex(piece.left(close));
        if (!index || *index < 0 || *index >= args.size()) {
            out += QLatin1Char('{');
            out += piece;
            continue;
        }
        out += args.at(qsizetype(*index));
        out += piece.mid(close + 1);
    }
    return out;
}

void L10n::addEnglish(const QHash<QString, QString> &entries)
{
    std::lock_guard lock(g_mutex);
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        englishTable().insert(it.key(), it.value());
}

} // namespace brintovale
