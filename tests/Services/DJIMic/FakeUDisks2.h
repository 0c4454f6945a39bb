/*
 * Stands in for the UDisks2 service on a session bus, so that code watching volumes can be tested
 * without real drives. The service object keeps a map of drives and block devices, answers
 * GetManagedObjects from it, and signals each change after the map has been updated. A wrapper
 * owns that object and a thread whose event loop serves it. The test calls the wrapper, which runs
 * each change on that thread and returns when it is done.
 */
#pragma once
#include "Platform/Volumes/UDisks2Types.h"
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QThread>

namespace brintovale::test {

// A disk service on the test's private session bus: a drive and its file systems,
// added, mounted, unmounted and removed by the test, announced with the object
// manager's and the property interface's signals as the real service does.
class FakeUDisks2Service : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.ObjectManager")
public:
    // A named connection of its own keeps the fake apart from the process's shared session
    // connection. The object is registered before the service name, so a client that sees the name
    // appear can call it at once.
    FakeUDisks2Service()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-udisks2")))
    {
        m_bus.registerObject(udisks2::managerPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        m_registered = m_bus.registerService(udisks2::service);
    }
    ~FakeUDisks2Service() override
    {
        m_bus.unregisterService(udisks2::service);
        m_bus.unregisterObject(udisks2::managerPath);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-udisks2"));
    }
    // False when the name could not be taken, for example because no session bus is running or
    // another process owns it.
    bool registered() const { return m_registered; }

    // A removable drive with one file system, mounted at mountPath (empty: not mounted).
    void addVolume(const QString &name, const QString &uuid, const QString &label, const QString &mountPath,
                   bool removable = true)
    {
        // The name goes straight into D-Bus object paths, so it may hold only ASCII letters,
        // digits and underscores.
        const QDBusObjectPath drive(QStringLiteral("/org/freedesktop/UDisks2/drives/") + name);
        udisks2::InterfaceProperties driveProps{{udisks2::driveInterface, {{"Removable", removable}, {"MediaRemovable", removable}, {"Ejectable", removable}}}};
        m_objects.insert(drive, driveProps);
        // The drive is stored and announced before the block device that refers to it, so a
        // listener that follows the Drive property finds its target.
        Q_EMIT InterfacesAdded(drive, driveProps);
        const QDBusObjectPath block(QStringLiteral("/org/freedesktop/UDisks2/block_devices/") + name);
        udisks2::InterfaceProperties blockProps{
            {udisks2::blockInterface, {{"IdUUID", uuid}, {"IdLabel", label}, {"HintIgnore", false},
                                        {"HintSystem", !removable}, {"Drive", QVariant::fromValue(drive)}}},
            {udisks2::filesystemInterface, {{"MountPoints", QVariant::fromValue(points(mountPath))}}}};
        m_objects.insert(block, blockProps);
        Q_EMIT InterfacesAdded(block, blockProps);
    }
    void setMountPath(const QString &name, const QString &mountPath)
    {
        const QDBusObjectPath block(QStringLiteral("/org/freedesktop/UDisks2/block_devices/") + name);
        // The indexing creates whatever is absent, so the volume must have been added first; an
        // unknown name would leave a block device with mount points and no other properties.
        m_objects[block][udisks2::filesystemInterface][QStringLiteral("MountPoints")] = QVariant::fromValue(points(mountPath));
        // Built by hand because this object is exported at the manager's path, while a property
        // change has to come from the block device's own path. The empty list at the end is the
        // signal's set of invalidated properties.
        QDBusMessage signal = QDBusMessage::createSignal(block.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        signal << udisks2::filesystemInterface << QVariantMap{{"MountPoints", QVariant::fromValue(points(mountPath))}}
               << QStringList();
        m_bus.send(signal);
    }
    void removeVolume(const QString &name)
    {
        for (const QString &kind : {QStringLiteral("block_devices"), QStringLiteral("drives")}) {
            const QDBusObjectPath path(QStringLiteral("/org/freedesktop/UDisks2/%1/%2").arg(kind, name));
            // Read before the entry is removed, since the signal has to name the interfaces that
            // disappeared.
            const QStringList interfaces = m_objects.value(path).keys();
            m_objects.remove(path);
            Q_EMIT InterfacesRemoved(path, interfaces);
        }
    }

public Q_SLOTS:
    udisks2::ManagedObjects GetManagedObjects() { return m_objects; }

Q_SIGNALS:
    void InterfacesAdded(const QDBusObjectPath &path, const brintovale::udisks2::InterfaceProperties &interfaces);
    void InterfacesRemoved(const QDBusObjectPath &path, const QStringList &interfaces);

private:
    static QList<QByteArray> points(const QString &mountPath)
    {
        if (mountPath.isEmpty())
            return {};
        // UDisks2 passes mount points as byte strings that end in a zero byte, so the terminator
        // is part of the value. An unmounted file system has an empty list, not a list with an
        // empty path.
        return {mountPath.toUtf8() + '\0'};
    }
    QDBusConnection m_bus;
    bool m_registered = false;
    // Changes sent through run() and calls from the bus both reach this map on the serving thread,
    // so it needs no lock.
    udisks2::ManagedObjects m_objects;
};

// Serves the fake from a thread of its own, so the watcher's blocking calls on the
// main thread get their answers.
class FakeUDisks2 {
public:
    FakeUDisks2()
    {
        udisks2::registerTypes();
        m_thread.start();
        // Created on the serving thread because a QObject belongs to the thread that makes it, and
        // bus calls are delivered there.
        run([this] { m_service = new FakeUDisks2Service; });
    }
    ~FakeUDisks2()
    {
        // The service has to go while the event loop still runs: after quit() nothing would take
        // the queued call, and run() would wait forever.
        run([this] { delete m_service; });
        m_thread.quit();
        m_thread.wait();
    }
    bool registered() { bool r = false; run([&] { r = m_service->registered(); }); return r; }
    void addVolume(const QString &name, const QString &uuid, const QString &label, const QString &mountPath,
                   bool removable = true)
    {
        run([&] { m_service->addVolume(name, uuid, label, mountPath, removable); });
    }
    void setMountPath(const QString &name, const QString &mountPath) { run([&] { m_service->setMountPath(name, mountPath); }); }
    void removeVolume(const QString &name) { run([&] { m_service->removeVolume(name); }); }

private:
    // The context object lives on the serving thread, so the function is queued there while the
    // caller blocks until it has finished. That is why callers may capture locals by reference. A
    // call from the serving thread itself would deadlock.
    void run(const std::function<void()> &fn)
    {
        QObject context;
        context.moveToThread(&m_thread);
        QMetaObject::invokeMethod(&context, fn, Qt::BlockingQueuedConnection);
    }
    QThread m_thread;
    FakeUDisks2Service *m_service = nullptr;
};

} // namespace brintovale::test
