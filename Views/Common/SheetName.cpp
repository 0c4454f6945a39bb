#include "Views/Common/SheetName.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>

namespace brintovale {

void SheetName::setSheet(QObject *sheet)
{
    if (m_sheet == sheet)
        return;
    if (m_sheet)
        disconnect(m_sheet, nullptr, this, nullptr);
    m_sheet = sheet;
    // The sheet's content item may come after the sheet; its parent is the sheet's own item.
    if (m_sheet) {
        const QMetaObject *meta = m_sheet->metaObject();
        if (const int signal = meta->indexOfSignal("contentItemChanged()"); signal >= 0)
            connect(m_sheet, meta->method(signal), this, metaObject()->method(metaObject()->indexOfSlot("apply()")));
    }
    QMetaObject::invokeMethod(this, &SheetName::apply, Qt::QueuedConnection);
    apply();
    Q_EMIT sheetChanged();
}

void SheetName::setName(const QString &name)
{
    if (m_name == name)
        return;
    m_name = name;
    apply();
    Q_EMIT nameChanged();
}

void SheetName::apply()
{
    if (!m_sheet)
        return;
    auto *content = m_sheet->property("contentItem").value<QQuickItem *>();
    QQuickItem *item = content ? content->parentItem() : nullptr;
    QQmlContext *context = qmlContext(m_sheet);
    if (!item || !context)
        return;
    QQmlProperty(item, QStringLiteral("Accessible.name"), context).write(m_name);
}

} // namespace brintovale
