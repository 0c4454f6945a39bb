// Removable volumes from the kernel's mount table: the parser, the diff against
// a table a test writes, and a real tmpfs mounted below a media root.
#include "Platform/Volumes/VolumeMonitor.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

using namespace brintovale;

namespace {
// Unlike a plain count, both lists keep paths in the order they were reported, so the tests can
// check which volume came last.
struct Seen {
    QStringList attached;
    QList<std::optional<QString>> detached;
    void watch(VolumeMonitor &m)
    {
        m.onDeviceAttached = [this](const QString &p) { attached << p; };
        m.onDeviceDetached = [this](const std::optional<QString> &p) { detached << p; };
    }
};

// Truncation drops the earlier rows, so each call gives the complete new state of the table and a
// volume left out counts as unmounted.
void writeTable(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}
} // namespace

TEST(VolumeMonitor, MountPointsAreDecodedFromTheTable)
{
    const QByteArray table = "22 1 0:21 / /proc rw - proc proc rw\n"
                             "45 27 8:17 / /run/media/ann/DJI\\040MIC rw - vfat /dev/sdb1 rw\n"
                             "short line\n";
    // The parser returns /proc too: it does not filter by media root, which is left to the
    // monitor.
    EXPECT_EQ(MountTableVolumeMonitor::mountPoints(table),
              (QStringList{QStringLiteral("/proc"), QStringLiteral("/run/media/ann/DJI MIC")}));
}

TEST(VolumeMonitor, ReportsMountedVolumesAtStartThenChangesOnlyBelowTheMediaRoots)
{
    QTemporaryDir dir;
    const QString table = dir.filePath(QStringLiteral("mountinfo"));
    writeTable(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / /media/ann/A rw - vfat /dev/sdb1 rw\n");
    MountTableVolumeMonitor monitor(table, {QStringLiteral("/media")});
    Seen seen;
    seen.watch(monitor);
    // startMonitoring() returns an optional error, so false here means that it started.
    ASSERT_FALSE(monitor.startMonitoring());
    // A volume that is already mounted is reported before startMonitoring() returns; no wait is
    // needed.
    EXPECT_EQ(seen.attached, QStringList{QStringLiteral("/media/ann/A")});

    writeTable(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n3 1 8:33 / /media/ann/B rw - vfat /dev/sdc1 rw\n"
                      "4 1 0:50 / /mnt/other rw - tmpfs tmpfs rw\n");
    // The list already holds A from the start, so B makes it 2. The /mnt/other row would make it 3
    // if it were not ignored.
    ASSERT_TRUE(test::waitUntil([&] { return seen.attached.size() == 2; }));
    EXPECT_EQ(seen.attached.last(), QStringLiteral("/media/ann/B"));
    EXPECT_EQ(seen.detached, (QList<std::optional<QString>>{QStringLiteral("/media/ann/A")}));

    MountTableVolumeMonitor missing(dir.filePath(QStringLiteral("none")), {QStringLiteral("/media")});
    // A table that does not exist gives an error value.
    EXPECT_TRUE(missing.startMonitoring().has_value());
}

TEST(VolumeMonitor, TheKernelTableReportsARealMountAndItsRemoval)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    QTemporaryDir root;
    const QString point = root.filePath(QStringLiteral("VOLUME"));
    ASSERT_TRUE(QDir().mkpath(point));
    MountTableVolumeMonitor monitor(QStringLiteral("/proc/self/mountinfo"), {root.path()});
    Seen seen;
    seen.watch(monitor);
    ASSERT_FALSE(monitor.startMonitoring());
    // The folder exists below the root but nothing is mounted on it yet, and a plain folder is not
    // a volume.
    EXPECT_TRUE(seen.attached.isEmpty());
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(point).constData(), "tmpfs", 0, "size=1m"), 0);
    // The outcome is stored and asserted only after the unmount, so the mount is taken down even
    // when the wait times out.
    const bool attached = test::waitUntil([&] { return !seen.attached.isEmpty(); });
    ::umount(QFile::encodeName(point).constData());
    ASSERT_TRUE(attached);
    // The expected path is resolved first, because the mount table holds the path without symbolic
    // links. The folder itself still exists after the unmount, so it can be resolved here.
    EXPECT_EQ(seen.attached.first(), QDir(point).canonicalPath());
    // The removal arrives later than umount() returns, so it needs a wait of its own.
    ASSERT_TRUE(test::waitUntil([&] { return !seen.detached.isEmpty(); }));
}
