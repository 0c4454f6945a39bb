#pragma once
#include <QPlainTextEdit>

namespace brintovale {

// The viewer's text area: read-only but selectable, plain text in a 13 pt
// monospaced font, wrapped to the view's width (never scrolling sideways).
class RetainedTextReadOnlyView : public QPlainTextEdit {
public:
    explicit RetainedTextReadOnlyView(QWidget *parent = nullptr);

    // Replaces the text unless it is already shown; the selection is kept,
    // clamped to the new length (UTF-16 code units).
    void showText(const QString &text);
    const QString &shownText() const { return m_text; }

private:
    QString m_text;
};

} // namespace brintovale
