#pragma once
#include "Views/AskAnything/MarkdownBlocks.h"

#include <QSize>
#include <functional>
#include <optional>

namespace brintovale {

// Turns text runs into the rich text of one selectable text view. Inline Markdown
// (emphasis, strong emphasis, code spans, links) goes through md4c with raw HTML
// switched off; every character of the answer is escaped, so answer text can
// never add markup, images or fetches of its own.
class MarkdownRenderer {
public:
    struct Style {
        QString mutedColor = QStringLiteral("#8e8e93");
        QString accentColor = QStringLiteral("#0a84ff");
        int baseFontPixels = 15;
    };
    // An arrived image: the source the view loads it from and its natural size.
    struct ShownImage {
        QString source;
        QSize size;
    };
    using ImageLookup = std::function<std::optional<ShownImage>(const QUrl &)>;

    static QString inlineHTML(const QString &markdown);
    static QString blockHTML(const MarkdownBlock &block, const Style &style, const ImageLookup &images);
    static QString runHTML(const QList<MarkdownBlock> &run, const Style &style, const ImageLookup &images);
    // Wide images are shown 300 wide, height scaled alike; never taller limits.
    static QSize shownSize(QSize natural);
};

} // namespace brintovale
