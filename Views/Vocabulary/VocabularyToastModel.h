#pragma once
#include "Services/Vocabulary/VocabularyLearner.h"

#include <QObject>
#include <QStringList>
#include <functional>

namespace brintovale {

// What the learned-rule toast shows: the listed rules, its title, the hover
// state and the fade. Main thread.
class VocabularyToastModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList displays READ displays NOTIFY itemsChanged)
    Q_PROPERTY(QString title READ title NOTIFY itemsChanged)
    Q_PROPERTY(bool isHovered READ isHovered NOTIFY isHoveredChanged)
    Q_PROPERTY(qreal panelOpacity READ panelOpacity WRITE setPanelOpacity NOTIFY panelOpacityChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY textsChanged)
    Q_PROPERTY(QString closeLabel READ closeLabel NOTIFY textsChanged)
    // The tile's glyph: a letter of the interface's language.
    Q_PROPERTY(QString glyph READ glyph NOTIFY textsChanged)
    Q_PROPERTY(QString undoLabel READ undoLabel NOTIFY textsChanged)
public:
    using QObject::QObject;

    const QList<VocabularyToastItem> &items() const { return m_items; }
    void setItems(QList<VocabularyToastItem> items);
    QStringList displays() const;
    QString title() const { return titleFor(m_items); }
    bool isHovered() const { return m_isHovered; }
    void setHovered(bool hovered);
    qreal panelOpacity() const { return m_opacity; }
    void setPanelOpacity(qreal opacity);

    QString hint() const;
    QString closeLabel() const;
    QString glyph() const;
    QString undoLabel() const;

    std::function<void()> onUndo;
    std::function<void()> onDismiss;

    Q_INVOKABLE void undo();
    Q_INVOKABLE void dismiss();

    // The title by the kinds of rule listed.
    static QString titleFor(const QList<VocabularyToastItem> &items);

Q_SIGNALS:
    void itemsChanged();
    void isHoveredChanged();
    void panelOpacityChanged();
    void textsChanged();

private:
    QList<VocabularyToastItem> m_items;
    bool m_isHovered = false;
    qreal m_opacity = 0;
};

} // namespace brintovale
