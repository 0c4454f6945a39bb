#include "Platform/Portal/PortalShortcutList.h"

#include <QDBusMetaType>

namespace brintovale {

QDBusArgument &operator<<(QDBusArgument &arg, const PortalShortcutEntry &entry)
{
    arg.beginStructure();
    arg << entry.id << entry.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, PortalShortcutEntry &entry)
{
    arg.beginStructure();
    arg >> entry.id >> entry.properties;
    arg.endStructure();
    return arg;
}

void registerPortalShortcutTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<PortalShortcutList>();
        return true;
    }();
    (void)registered;
}

PortalShortcutList portalShortcutsFrom(const QVariant &value)
{
    registerPortalShortcutTypes();
    if (value.canConvert<PortalShortcutList>() && value.metaType() == QMetaType::fromType<PortalShortcutList>())
        return value.value<PortalShortcutList>();
    PortalShortcutList out;
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return out;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(sa{sv})"))
        return out;
    arg >> out;
    return out;
}

} // namespace brintovale
