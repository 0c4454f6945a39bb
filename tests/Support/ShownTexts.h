#pragma once
// For view tests of Qt Quick scenes (the test links Qt Quick): the texts a scene
// shows, to check that a view reads in the interface language.
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStringList>
#include <QVariant>

namespace brintovale::test {

// The text, placeholder and title of every visible item under root.
inline QStringList shownTexts(QQuickItem *root)
{
    QStringList out;
    if (!root || !root->isVisible() || root->opacity() <= 0)
        return out;
    for (const char *property : {"text", "placeholderText", "title"}) {
        const QVariant value = root->property(property);
        if (value.metaType().id() == QMetaType::QString && !value.toString().trimmed().isEmpty())
            out << value.toString();
    }
    for (QQuickItem *child : root->childItems())
        out << shownTexts(child);
    return out;
}

// The whole window, its pop-ups' layer included.
inline QStringList shownTexts(QQuickWindow *window)
{
    QQuickItem *root = window->contentItem();
    return shownTexts(root->parentItem() ? root->parentItem() : root);
}

// The shown texts that hold a Chinese character: in English, there should be none.
template <typename Scene>
QStringList chineseShown(Scene *scene)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    QStringList out;
    for (const QString &text : shownTexts(scene))
        if (text.contains(han))
            out << text;
    return out;
}

} // namespace brintovale::test
