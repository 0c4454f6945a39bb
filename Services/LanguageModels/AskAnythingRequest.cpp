#include "Services/LanguageModels/AskAnythingRequest.h"

#include "Platform/Core/UnicodeText.h"

#include <QRegularExpression>

namespace brintovale {

namespace {

using UT = UnicodeText;

QString lower(const QString &s) { return UT::lowercased(s); }

bool containsAny(const QString &text, std::initializer_list<const char *> phrases)
{
    for (const char *p : phrases)
        if (text.contains(QString::fromUtf8(p)))
            return true;
    return false;
}

// ICU-style semantics on UTF-16: Unicode \b, \s, \d.
bool matches(const QString &text, const QString &pattern)
{
    const QRegularExpression re(pattern, QRegularExpression::UseUnicodePropertiesOption);
    return re.match(text).hasMatch();
}

QString afterFirst(const QString &text, const QString &marker)
{
    const qsizetype at = text.indexOf(marker, 0, Qt::CaseInsensitive);
    if (at < 0)
        return QString();
    return text.mid(at + marker.size());
}

bool endsWithCI(const QString &text, const QString &suffix)
{
    return text.endsWith(suffix, Qt::CaseInsensitive);
}

struct LanguageGroup {
    const char *name;
    std::vector<const char *> cjk;
    std::vector<const char *> latin;
};

bool containsAnyOf(const QString &text, const std::vector<const char *> &phrases)
{
    for (const char *p : phrases)
        if (text.contains(QString::fromUtf8(p)))
            return true;
    return false;
}

} // namespace

QString AskAnythingRequest::effectiveInstruction() const
{
    const QString t = UT::trimmedWhitespaceAndNewlines(instruction);
    return t.isEmpty() ? QStringLiteral("请根据上下文回答。") : t;
}

std::optional<QString> AskAnythingRequest::normalizedSelectedText() const
{
    if (!selectedText)
        return std::nullopt;
    const QString t = UT::trimmedWhitespaceAndNewlines(*selectedText);
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

std::optional<QString> AskAnythingRequest::normalizedAppName() const
{
    if (!appName)
        return std::nullopt;
    const QString t = UT::trimmedWhitespaceAndNewlines(*appName);
    if (t.isEmpty() || t == u"Brintovale")
        return std::nullopt;
    return t;
}

bool AskAnythingRequest::isTranslationIntent() const
{
    const QString i = effectiveInstruction();
    return containsAny(i, {"翻译", "译成", "译为", "翻成"}) || lower(i).contains(u"translate");
}

bool AskAnythingRequest::containsNegatedTranslationIntent() const
{
    return containsAny(lower(effectiveInstruction()), {"不要翻译", "别翻译", "不翻译", "无需翻译", "不用翻译", "do not translate",
                                                       "don't translate", "dont translate", "not translate", "without translating"});
}

bool AskAnythingRequest::containsMixedTaskIntent() const
{
    return containsAny(lower(effectiveInstruction()),
                       {"总结", "概括", "摘要", "分析", "解释", "说明", "改写", "重写", "格式", "summarize", "summary", "analyze",
                        "analyse", "explain", "interpret", "rewrite", "reformat", "format", "bullet", "checklist"});
}

bool AskAnythingRequest::containsPartialSelectionTranslationIntent() const
{
    const QString l = lower(effectiveInstruction());
    if (containsAny(l, {"只翻译第", "仅翻译第", "只翻译最后", "仅翻译最后", "只翻译末", "仅翻译末", "翻译第", "翻译最后", "翻译末",
                        "最后一段", "末段", "开头段", "结尾段", "第一段", "第二段", "第三段", "第四段", "第五段", "第1段",
                        "第2段", "第3段", "第4段", "第5段", "first paragraph", "second paragraph", "third paragraph",
                        "fourth paragraph", "fifth paragraph", "final paragraph", "last paragraph", "paragraph 1",
                        "paragraph 2", "paragraph 3", "paragraph 4", "paragraph 5"}))
        return true;
    const QString unit = QStringLiteral("(paragraph|section|sentence|line|bullet|part)");
    const QString ordinal = QStringLiteral("(first|second|third|fourth|fifth|last|final|opening|closing)");
    return matches(l, QStringLiteral("\\b") + ordinal + QStringLiteral("\\s+") + unit + QStringLiteral("\\b"))
        || matches(l, QStringLiteral("\\b") + unit + QStringLiteral("\\s+\\d+\\b"))
        || matches(l, QStringLiteral("\\b\\d+(st|nd|rd|th)\\s+") + unit + QStringLiteral("\\b"))
        || matches(l, QStringLiteral("\\b(only|just)\\b.{0,80}\\b(first|second|third|fourth|fifth|last|final|opening|closing|"
                                     "paragraph|section|sentence|line|bullet|part)\\b"));
}

bool AskAnythingRequest::containsTaskConnector(const QString &text)
{
    return containsAny(lower(text), {";", " and ", " then ", " and then ", "并", "然后", "再"});
}

QString AskAnythingRequest::translationIntentInstruction() const
{
    QString t = effectiveInstruction();
    static const QString enders = QStringLiteral(".!?。！？");
    while (!t.isEmpty() && enders.contains(t.back())) {
        t.chop(1);
        t = UT::trimmedWhitespaceAndNewlines(t);
    }
    return t;
}

namespace {
bool containsClauseBreak(const QString &t)
{
    for (const QChar c : {u'，', u'。', u'；', u';', u'\n', u'\r'})
        if (t.contains(c))
            return true;
    return false;
}
} // namespace

bool AskAnythingRequest::isPlainWholeSelectionTranslationCommand() const
{
    const QString i = translationIntentInstruction();
    if (containsTaskConnector(i))
        return false;
    const QString l = lower(i);
    if (matches(l, QStringLiteral("^(please\\s+)?translate\\s+(this|it)?\\s*(to|into)\\s+[^,.;\\n\\r]+$"))
        || matches(l, QStringLiteral("^(please\\s+)?translate\\s+(this|it)$"))
        || matches(l, QStringLiteral("^(please\\s+)?translate\\s+[^,.;\\n\\r]+\\s+(to|into)\\s+[^,.;\\n\\r]+$")))
        return true;
    if (containsClauseBreak(i))
        return false;
    if (matches(i, QStringLiteral("^(请)?(翻译|译成|译为|翻成).+$")))
        return true;
    if (!matches(i, QStringLiteral("^把.+翻译(成|为|到).+$")))
        return false;
    const qsizetype at = i.indexOf(QStringLiteral("翻译"), 0, Qt::CaseInsensitive);
    return languageName(i.left(at)).has_value();
}

bool AskAnythingRequest::isExplicitWholeSelectionTranslationCommand() const
{
    const QString i = translationIntentInstruction();
    if (containsTaskConnector(i))
        return false;
    if (matches(lower(i), QStringLiteral("^(please\\s+)?translate\\s+(the\\s+)?(selected\\s+text|selected\\s+content|selection|"
                                         "this\\s+text|the\\s+text|this\\s+article|the\\s+article|whole\\s+text|entire\\s+text|"
                                         "all\\s+of\\s+this)\\s+(to|into)\\s+[^,.;\\n\\r]+$")))
        return true;
    if (containsClauseBreak(i))
        return false;
    return matches(i, QStringLiteral("^(请)?(把|将)(我)?(选中|所选|选择的|全文|全部|整篇|整段|整个|这段|这篇|内容|文章).*(翻译(成|为|到)|"
                                     "译成|译为|翻成).+$"))
        || matches(i, QStringLiteral("^(请)?(把|将).*(选中|所选|选择的|全文|全部|整篇|整段|整个|这段|这篇|内容|文章).*(翻译(成|为|到)|"
                                     "译成|译为|翻成).+$"));
}

bool AskAnythingRequest::isWholeSelectionTranslationRequest() const
{
    if (!isTranslationIntent() || containsNegatedTranslationIntent() || containsMixedTaskIntent()
        || containsPartialSelectionTranslationIntent())
        return false;
    return isPlainWholeSelectionTranslationCommand() || isExplicitWholeSelectionTranslationCommand();
}

std::optional<QString> AskAnythingRequest::languageName(const QString &text)
{
    static const std::vector<LanguageGroup> groups = {
        {"繁體中文", {"繁體中文", "繁体中文", "正體中文", "正体中文"}, {"traditional chinese", "chinese traditional"}},
        {"简体中文", {"简体中文", "簡體中文"}, {"simplified chinese", "chinese simplified"}},
        {"中文", {"中文", "汉语"}, {"chinese"}},
        {"English", {"英文", "英语"}, {"english"}},
        {"日本語", {"日文", "日语"}, {"japanese"}},
        {"한국어", {"韩文", "韩语"}, {"korean"}},
        {"Français", {"法文", "法语"}, {"french"}},
        {"Deutsch", {"德文", "德语"}, {"german"}},
        {"Español", {"西班牙文", "西班牙语"}, {"spanish"}},
    };
    const QString l = lower(text);
    for (const auto &g : groups) {
        if (containsAnyOf(text, g.cjk) || containsAnyOf(l, g.latin))
            return QString::fromUtf8(g.name);
    }
    return std::nullopt;
}

QString AskAnythingRequest::trimLanguageCandidate(const QString &text)
{
    auto trims = [](char32_t c) {
        if (UT::isWhitespaceOrNewline(c))
            return true;
        const auto cat = QChar::category(c);
        return (cat >= QChar::Punctuation_Connector && cat <= QChar::Punctuation_Other)
            || (cat >= QChar::Symbol_Math && cat <= QChar::Symbol_Other);
    };
    const QList<uint> s = text.toUcs4();
    qsizetype b = 0, e = s.size();
    while (b < e && trims(s[b]))
        ++b;
    while (e > b && trims(s[e - 1]))
        --e;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(s.constData()) + b, e - b);
}

std::optional<QString> AskAnythingRequest::exactLanguageName(const QString &text)
{
    static const std::vector<std::pair<const char *, std::vector<const char *>>> table = {
        {"繁體中文", {"traditional chinese", "chinese traditional", "繁體中文", "繁体中文", "正體中文", "正体中文"}},
        {"简体中文", {"simplified chinese", "chinese simplified", "简体中文", "簡體中文"}},
        {"中文", {"chinese", "中文", "汉语", "漢語"}},
        {"English", {"english", "英文", "英语", "英語"}},
        {"日本語", {"japanese", "日文", "日语", "日語"}},
        {"한국어", {"korean", "韩文", "韩语", "韓文", "韓語"}},
        {"Français", {"french", "法文", "法语", "法語"}},
        {"Deutsch", {"german", "德文", "德语", "德語"}},
        {"Español", {"spanish", "西班牙文", "西班牙语", "西班牙語"}},
    };
    const QString t = trimLanguageCandidate(text);
    for (const auto &entry : table)
        for (const char *key : entry.second)
            if (t.compare(QString::fromUtf8(key), Qt::CaseInsensitive) == 0)
                return QString::fromUtf8(entry.first);
    return std::nullopt;
}

std::optional<QString> AskAnythingRequest::destinationLanguageCandidate(const QString &text)
{
    for (const char *marker : {"翻译成", "翻译为", "翻译到", "译成", "译为", "翻成", "translate into", "translate to", " into ", " to "}) {
        const QString m = QString::fromUtf8(marker);
        if (text.indexOf(m, 0, Qt::CaseInsensitive) < 0)
            continue;
        const QString after = UT::trimmedWhitespaceAndNewlines(afterFirst(text, m));
        if (!after.isEmpty())
            return after;
    }
    for (const char *marker : {"翻译", "translate"}) {
        const QString m = QString::fromUtf8(marker);
        if (text.indexOf(m, 0, Qt::CaseInsensitive) < 0)
            continue;
        const QString rest = afterFirst(text, m);
        for (const QString &word : {QStringLiteral("为"), QStringLiteral("成")}) {
            const qsizetype at = rest.indexOf(word);
            if (at < 0)
                continue;
            const QString after = UT::trimmedWhitespaceAndNewlines(rest.mid(at + 1));
            if (!after.isEmpty())
                return after;
        }
    }
    return std::nullopt;
}

QString AskAnythingRequest::trimPoliteSuffixes(const QString &text)
{
    static const QStringList suffixes{QStringLiteral(" please"), QStringLiteral(" pls"), QStringLiteral(" thank you"),
                                      QStringLiteral(" thanks"), QStringLiteral("谢谢"), QStringLiteral("謝謝"),
                                      QStringLiteral("感谢"), QStringLiteral("感謝")};
    QString t = text;
    for (;;) {
        bool removed = false;
        for (const QString &s : suffixes) {
            if (endsWithCI(t, s)) {
                t = UT::trimmedWhitespaceAndNewlines(t.left(t.size() - s.size()));
                removed = true;
            }
        }
        if (!removed)
            return t;
    }
}

std::optional<QString> AskAnythingRequest::cleanedLanguageCandidate(const QString &text)
{
    QString t = text;
    qsizetype cut = t.size();
    for (const QChar c : {u'，', u',', u'。', u'.', u';', u'；', u'\n', u'\r'}) {
        const qsizetype at = t.indexOf(c);
        if (at >= 0)
            cut = std::min(cut, at);
    }
    t = trimPoliteSuffixes(UT::trimmedWhitespaceAndNewlines(t.left(cut)));
    if (t.isEmpty())
        return std::nullopt;
    const qsizetype andAt = t.indexOf(QStringLiteral(" and "), 0, Qt::CaseInsensitive);
    if (andAt >= 0) {
        const QString before = UT::trimmedWhitespaceAndNewlines(t.left(andAt));
        if (!before.isEmpty())
            return before;
    }
    return t;
}

std::optional<QString> AskAnythingRequest::requestedTargetLanguage() const
{
    const QString i = effectiveInstruction();
    if (const auto candidate = destinationLanguageCandidate(i)) {
        if (const auto cleaned = cleanedLanguageCandidate(*candidate)) {
            if (const auto exact = exactLanguageName(*cleaned))
                return exact;
            return cleaned;
        }
    }
    return languageName(i);
}

} // namespace brintovale
