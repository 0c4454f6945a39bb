/*
 * Names the UDisks2 service, its paths and interfaces, and gives the nested dictionaries of its
 * object listing C++ types that Qt D-Bus can decode.
 */
#pragma once
#include <QDBusObjectPath>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace brintovale::udisks2 {

inline const QString service = QStringLiteral("org.freedesktop.UDisks2");
inline const QString managerPath = QStringLiteral("/org/freedesktop/UDisks2");
inline const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString blockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
inline const QString filesystemInterface = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
inline const QString driveInterface = QStringLiteral("org.freedesktop.UDisks2.Drive");

// a{sa{sv}} and a{oa{sa{sv}}} of the object manager.
using InterfaceProperties = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceProperties>;

// Needed before a reply with these maps is read; repeated calls do nothing more.
void registerTypes();

} // namespace brintovale::udisks2

// The macro specializes a Qt template, so it stands outside the namespace.
Q_DECLARE_METATYPE(brintovale::udisks2::InterfaceProperties)
Q_DECLARE_METATYPE(brintovale::udisks2::ManagedObjects)
