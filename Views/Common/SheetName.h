#pragma once
#include <QObject>
#include <QPointer>
#include <QString>

namespace brintovale {

// The accessible name of a pop-up sheet (a Popup): assistive tools see the sheet as
// a dialog, and a dialog needs a name. A Popup is no Item, so QML cannot attach the
// name to it; this writes it on the item that stands for the sheet. Declared inside
// the sheet: `SheetName { sheet: root; name: root.title }`.
class SheetName : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *sheet READ sheet WRITE setSheet NOTIFY sheetChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
public:
    using QObject::QObject;

    QObject *sheet() const { return m_sheet; }
    void setSheet(QObject *sheet);
    QString name() const { return m_name; }
    void setName(const QString &name);

Q_SIGNALS:
    void sheetChanged();
    void nameChanged();

private Q_SLOTS:
    void apply();

private:

    QPointer<QObject> m_sheet;
    QString m_name;
};

} // namespace brintovale
