/*
 * Sets up a plain text edit as a wrapped, selectable viewer and swaps its text while keeping the
 * selection. A string equal to the last one shown is ignored, so a repeated refresh leaves cursor
 * and scrolling alone.
 */
#include "Views/RetainedText/RetainedTextReadOnlyView.h"

#include "Models/L10n.h"

#include <QFontDatabase>
#include <QTextCursor>
#include <algorithm>

namespace brintovale {

RetainedTextReadOnlyView::RetainedTextReadOnlyView(QWidget *parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // No background of its own: the window shows through.
    viewport()->setAutoFillBackground(false);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);

    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(13);
    font.setWeight(QFont::Normal);
    setFont(font);
    setViewportMargins(4, 6, 4, 6);
    setAccessibleName(L10n::translated(QStringLiteral("找回文字")));
}

void RetainedTextReadOnlyView::showText(const QString &text)
{
    if (text == m_text)
        return;
    // Has to be read before setPlainText, which resets the cursor.
    const QTextCursor before = textCursor();
    const int start = before.selectionStart();
    const int length = before.selectionEnd() - before.selectionStart();

    m_text = text;
    setPlainText(text);

    const int newLength = int(text.size());
    const int newStart = std::min(start, newLength);
    // Selection 10–30 in a text cut to 15 units: start 10, length min(20, 5) = 5, so 10–15 stays
    // selected. Cut to 4, it becomes an empty selection at 4.
    const int newSelection = std::min(length, newLength - newStart);
    QTextCursor cursor(document());
    cursor.setPosition(newStart);
    cursor.setPosition(newStart + newSelection, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

} // namespace brintovale
