#pragma once
#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace brintovale {

// One entry of the portal's a(sa{sv}) shortcut lists: an id and its properties.
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcutEntry>;

QDBusArgument &operator<<(QDBusArgument &arg, const PortalShortcutEntry &entry);
const QDBusArgument &operator>>(const QDBusArgument &arg, PortalShortcutEntry &entry);
// Registers the types with Qt D-Bus (once).
void registerPortalShortcutTypes();
// A list as it arrives inside a variant (a results map, a signal argument).
PortalShortcutList portalShortcutsFrom(const QVariant &value);

} // namespace brintovale

Q_DECLARE_METATYPE(brintovale::PortalShortcutEntry)
Q_DECLARE_METATYPE(brintovale::PortalShortcutList)
