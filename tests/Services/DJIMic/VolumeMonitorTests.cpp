/*
 * Checks the mount table parser on literal text, then the device monitor against a fake disk
 * service on the session bus. There, a volume published by FakeUDisks2 travels through
 * UDisks2VolumeWatcher to DeviceMonitor, whose callbacks collect mount paths. The reports arrive
 * through the event loop, so an expected one is waited for, while an absent one is checked after
 * the loop has been drained. The last test needs the service name to be free on the same bus, so
 * no fake may still be registered when it runs.
 */
#include "DJIMicFixtures.h"
#include "FakeUDisks2.h"
#include "Platform/Volumes/UDisks2VolumeWatcher.h"
#include "Errors/DeviceError.h"
#include "Services/DJIMic/DeviceMonitor.h"
#include <QDBusConnectionInterface>

using namespace brintovale;
using namespace brintovale::test;

TEST(MountTable, parsesEscapedMountPathsAndTheSourceAfterTheSeparator)
{
    // The first row has an optional field (shared:1) before the lone dash and the second has none,
    // so the file system and source must be counted from the dash, not from the start. \040 is the
    // octal escape for a space.
    const QByteArray info =
        "36 25 8:17 / /media/user/NO\\040NAME rw,nosuid shared:1 - vfat /dev/sdb1 rw,uid=1000\n"
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "garbage line\n";
    const auto rows = MountTable::parse(info);
    // Three lines go in and two rows come out: a malformed line is skipped without losing the
    // others.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].mountPath, QStringLiteral("/media/user/NO NAME"));
    EXPECT_EQ(rows[0].source, QStringLiteral("/dev/sdb1"));
    EXPECT_EQ(rows[0].fileSystem, QStringLiteral("vfat"));
    EXPECT_EQ(rows[0].majorMinor, QStringLiteral("8:17"));
    EXPECT_TRUE(MountTable::isRemovableRow(rows[0]));
}

TEST(VolumeMonitor, reportsMountedRemovableVolumesFromTheDiskServiceAndTheirRemoval)
{
    const bool bus = QDBusConnection::sessionBus().isConnected();
    BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", bus);
    FakeUDisks2 fake;
    ASSERT_TRUE(fake.registered());
    const QString media = makeTempDir(QStringLiteral("media"));
    const QString system = QDir(media).filePath(QStringLiteral("system"));
    const QString dji = QDir(media).filePath(QStringLiteral("DJI_MIC3"));
    fake.addVolume(QStringLiteral("sda1"), QStringLiteral("SYS-UUID"), QStringLiteral("root"), system, false);

    auto watcher = std::make_shared<UDisks2VolumeWatcher>(QDBusConnection::sessionBus());
    DeviceMonitor monitor(watcher, 20);
    QStringList attached;
    QList<std::optional<QString>> detached;
    monitor.onDeviceAttached = [&](const QString &p) { attached << p; };
    monitor.onDeviceDetached = [&](const std::optional<QString> &p) { detached << p; };
    monitor.startMonitoring();
    drainEvents();
    EXPECT_TRUE(attached.isEmpty()); // the start-up disk is never reported

    // The volume appears unmounted and is mounted in a second step, so the path in the report can
    // only come from the later change.
    fake.addVolume(QStringLiteral("sdb1"), QStringLiteral("1A2B-3C4D"), QStringLiteral("DJI_MIC3"), QString());
    fake.setMountPath(QStringLiteral("sdb1"), dji);
    ASSERT_TRUE(waitUntil([&] { return attached.contains(dji); }));
    EXPECT_EQ(watcher->uuidForMountPath(dji), QStringLiteral("1A2B-3C4D"));

    fake.removeVolume(QStringLiteral("sdb1"));
    ASSERT_TRUE(waitUntil([&] { return detached.contains(std::optional<QString>(dji)); }));

    monitor.stopMonitoring();
    const int before = int(attached.size());
    fake.addVolume(QStringLiteral("sdc1"), QStringLiteral("X"), QStringLiteral("X"), QDir(media).filePath("X"));
    drainEvents();
    EXPECT_EQ(attached.size(), before); // nothing after a stop
}

TEST(VolumeMonitor, startFailsWithNotFoundWithoutADiskService)
{
    const bool bus = QDBusConnection::sessionBus().isConnected();
    BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", bus);
    // A disk service on this bus would let the start succeed and void the test.
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(udisks2::service));
    DeviceMonitor monitor(std::make_shared<UDisks2VolumeWatcher>(QDBusConnection::sessionBus()));
    try {
        monitor.startMonitoring();
        FAIL() << "expected notFound";
    } catch (const DeviceError &e) {
        EXPECT_EQ(e.kind(), DeviceErrorKind::notFound);
    }
}
