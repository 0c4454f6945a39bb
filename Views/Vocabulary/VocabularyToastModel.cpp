/*
 * Holds the state the toast's QML binds to and signals its changes, while the window that owns it
 * decides when to show, fade and hide. Clicks go out through the onUndo and onDismiss callbacks,
 * and labels are translated anew at each read.
 */
#include "Views/Vocabulary/VocabularyToastModel.h"

#include "Models/L10n.h"

#include <QSet>

namespace brintovale {

void VocabularyToastModel::setItems(QList<VocabularyToastItem> items)
{
    m_items = std::move(items);
    Q_EMIT itemsChanged();
}

QStringList VocabularyToastModel::displays() const
{
    QStringList out;
    for (const VocabularyToastItem &i : m_items)
        out << i.display;
    return out;
}

void VocabularyToastModel::setHovered(bool hovered)
{
    if (m_isHovered == hovered)
        return;
    m_isHovered = hovered;
    Q_EMIT isHoveredChanged();
}

void VocabularyToastModel::setPanelOpacity(qreal opacity)
{
    // The comparison is relative, so 0 equals only 0: the first small step of a fade-in still gets
    // through.
    if (qFuzzyCompare(m_opacity, opacity))
        return;
    m_opacity = opacity;
    Q_EMIT panelOpacityChanged();
}

QString VocabularyToastModel::hint() const { return L10n::translated(QStringLiteral("术语已加入上下文，仅在语境匹配时参考：")); }
QString VocabularyToastModel::closeLabel() const { return L10n::translated(QStringLiteral("关闭")); }

QString VocabularyToastModel::glyph() const { return L10n::translated(QStringLiteral("词")); }
QString VocabularyToastModel::undoLabel() const { return L10n::translated(QStringLiteral("撤销")); }

void VocabularyToastModel::undo()
{
    // Calling an empty std::function would throw, so an unset callback makes the click do nothing.
    if (onUndo)
        onUndo();
}

void VocabularyToastModel::dismiss()
{
    if (onDismiss)
        onDismiss();
}

QString VocabularyToastModel::titleFor(const QList<VocabularyToastItem> &items)
{
    using T = VocabularyEntry::EntryType;
    // Two substitutions leave one type and get its specific title; a substitution with a pronoun
    // rule, or an empty list, keeps the general one.
    QSet<int> types;
    for (const VocabularyToastItem &i : items)
        types.insert(int(i.type));
    QString key = QStringLiteral("个性化规则已更新");
    if (types.size() == 1) {
        switch (T(*types.begin())) {
        case T::vocabSubstitution: key = QStringLiteral("词典已更新"); break;
        case T::pronounMapping: key = QStringLiteral("代词规则已学习"); break;
        case T::formatPreference: key = QStringLiteral("格式偏好已学习"); break;
        case T::boilerplate: key = QStringLiteral("常用短语已学习"); break;
        }
    }
    return L10n::translated(key);
}

} // namespace brintovale
