#include "Views/AskAnything/MarkdownRenderer.h"

#include <QRegularExpression>
#include <md4c.h>

namespace brintovale {

namespace {

struct InlineState {
    QString html;
    QList<QByteArray> openLinks; // whether each open <a> was written
    int imageDepth = 0;
};

bool safeHref(const QString &href)
{
    const QString scheme = QUrl(href).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

int enterSpan(MD_SPANTYPE type, void *detail, void *user)
{
    auto *s = static_cast<InlineState *>(user);
    switch (type) {
    case MD_SPAN_EM: s->html += QStringLiteral("<i>"); break;
    case MD_SPAN_STRONG: s->html += QStringLiteral("<b>"); break;
    case MD_SPAN_CODE: s->html += QStringLiteral("<code>"); break;
    case MD_SPAN_A: {
        const auto *a = static_cast<const MD_SPAN_A_DETAIL *>(detail);
        const QString href = QString::fromUtf8(a->href.text, int(a->href.size));
        if (safeHref(href)) {
            s->html += QStringLiteral("<a href=\"") + href.toHtmlEscaped() + QStringLiteral("\">");
            s->openLinks.append("a");
        } else {
            s->openLinks.append(QByteArray());
        }
        break;
    }
    case MD_SPAN_IMG: ++s->imageDepth; break; // only its alternative text shows
    default: break;
    }
    return 0;
}

int leaveSpan(MD_SPANTYPE type, void *, void *user)
{
    auto *s = static_cast<InlineState *>(user);
    switch (type) {
    case MD_SPAN_EM: s->html += QStringLiteral("</i>"); break;
    case MD_SPAN_STRONG: s->html += QStringLiteral("</b>"); break;
    case MD_SPAN_CODE: s->html += QStringLiteral("</code>"); break;
    case MD_SPAN_A:
        if (!s->openLinks.isEmpty() && !s->openLinks.takeLast().isEmpty())
            s->html += QStringLiteral("</a>");
        break;
    case MD_SPAN_IMG: --s->imageDepth; break;
    default: break;
    }
    return 0;
}

int onText(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *user)
{
    auto *s = static_cast<InlineState *>(user);
    const QString t = QString::fromUtf8(text, int(size));
    switch (type) {
    case MD_TEXT_NULLCHAR: s->html += QChar(0xFFFD); break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: s->html += QStringLiteral("<br>"); break;
    case MD_TEXT_ENTITY: {
        static const QRegularExpression entity(QStringLiteral("^&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});$"));
        s->html += entity.match(t).hasMatch() ? t : t.toHtmlEscaped();
        break;
    }
    default: s->html += t.toHtmlEscaped(); break;
    }
    return 0;
}

int noBlock(MD_BLOCKTYPE, void *, void *) { return 0; }

// A run of text is given to md4c as inline text only: a leading character that
// would open a block (a quote, a list, a rule, a fence, a heading) is escaped.
QString escapeLeadingBlockSyntax(const QString &s)
{
    static const QRegularExpression rule(QStringLiteral("^([-*_])(\\s*\\1){2,}\\s*$"));
    static const QRegularExpression ordered(QStringLiteral("^(\\d{1,9})([.)])(\\s|$)"));
    static const QRegularExpression marker(QStringLiteral("^([#>+\\-*])(\\s|$)"));
    static const QRegularExpression fence(QStringLiteral("^(```|~~~)"));
    if (rule.match(s).hasMatch() || marker.match(s).hasMatch() || fence.match(s).hasMatch())
        return QLatin1Char('\\') + s;
    if (s.startsWith(QLatin1Char('>')))
        return QLatin1Char('\\') + s;
    if (const QRegularExpressionMatch m = ordered.match(s); m.hasMatch())
        return m.captured(1) + QLatin1Char('\\') + s.mid(m.capturedLength(1));
    return s;
}

QString span(const QString &color, const QString &html) { return QStringLiteral("<span style=\"color:") + color + QStringLiteral("\">") + html + QStringLiteral("</span>"); }

QString spaces(int n) { return QString(n, QLatin1Char(' ')); }

} // namespace

QString MarkdownRenderer::inlineHTML(const QString &markdown)
{
    // Image references never show inside inline text.
    QString cleaned = markdown;
    cleaned.remove(MarkdownBlocks::inlineImageRegex());
    cleaned = cleaned.trimmed();
    const QString source = cleaned.isEmpty() ? markdown : cleaned;

    const QByteArray utf8 = escapeLeadingBlockSyntax(source).toUtf8();
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_NOHTML;
    parser.enter_block = noBlock;
    parser.leave_block = noBlock;
    parser.enter_span = enterSpan;
    parser.leave_span = leaveSpan;
    parser.text = onText;
    InlineState state;
    if (md_parse(utf8.constData(), MD_SIZE(utf8.size()), &parser, &state) != 0)
        return source.toHtmlEscaped();
    return state.html;
}

QSize MarkdownRenderer::shownSize(QSize natural)
{
    if (natural.width() <= 300)
        return natural;
    return QSize(300, qRound(natural.height() * (300.0 / natural.width())));
}

QString MarkdownRenderer::blockHTML(const MarkdownBlock &block, const Style &style, const ImageLookup &images)
{
    using K = MarkdownBlock::Kind;
    switch (block.kind) {
    case K::heading: {
        static const int sizes[] = {22, 19, 17, 15, 15, 15};
        const int px = sizes[qBound(1, block.level, 6) - 1] * style.baseFontPixels / 15;
        return QStringLiteral("<span style=\"font-size:%1px; font-weight:600\">").arg(px) + inlineHTML(block.text)
            + QStringLiteral("</span>");
    }
    case K::unorderedListItem:
        return span(style.mutedColor, spaces(4 * block.indent) + QStringLiteral("• ")) + inlineHTML(block.text);
    case K::orderedListItem:
        return span(style.mutedColor, spaces(4 * block.indent) + block.number.toHtmlEscaped() + QStringLiteral(". "))
            + inlineHTML(block.text);
    case K::image:
        if (const auto shown = images ? images(block.url) : std::nullopt) {
            const QSize size = shownSize(shown->size);
            return QStringLiteral("<br><img src=\"%1\" width=\"%2\" height=\"%3\"><br>")
                .arg(shown->source.toHtmlEscaped())
                .arg(size.width())
                .arg(size.height());
        }
        return span(style.mutedColor, QStringLiteral("🖼 "))
            + span(style.accentColor, (block.alt.isEmpty() ? QStringLiteral("image") : block.alt).toHtmlEscaped());
    case K::paragraph: return inlineHTML(block.text);
    case K::codeBlock: return {};
    }
    return {};
}

QString MarkdownRenderer::runHTML(const QList<MarkdownBlock> &run, const Style &style, const ImageLookup &images)
{
    if (run.isEmpty())
        return {};
    QString html = QStringLiteral("<div style=\"white-space:pre-wrap\">") + blockHTML(run.first(), style, images);
    for (qsizetype i = 1; i < run.size(); ++i) {
        html += (run.at(i - 1).isListItem() && run.at(i).isListItem()) ? QStringLiteral("<br>") : QStringLiteral("<br><br>");
        html += blockHTML(run.at(i), style, images);
    }
    return html + QStringLiteral("</div>");
}

} // namespace brintovale
