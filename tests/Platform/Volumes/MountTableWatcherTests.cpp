// Removable volumes from the kernel's mount table: the parser, the diff against a
// table a test writes, and a real tmpfs mounted below a media root.
#include "Platform/Volumes/UDisks2VolumeWatcher.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

using namespace brintovale;

namespace {
// Collects what a watcher reports. The callbacks hold this object's address, so it must stay where
// it is once watch() has been called.
struct Seen {
    // The appearance callback carries no path, so this is a bare count and the tests read the
    // paths from mountedVolumes().
    int appeared = 0;
    QList<std::optional<QString>> gone;
    void watch(VolumeWatcher &w)
    {
        w.onDiskAppeared = [this] { ++appeared; };
        w.onDiskDisappeared = [this](const std::optional<QString> &p) { gone << p; };
    }
};

// Replaces the whole table. The file is closed, and so flushed, when the function returns. A
// failed ASSERT leaves this helper but not the test that called it.
void writeTable(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

QStringList paths(const QList<MountedVolume> &volumes)
{
    QStringList out;
    for (const auto &v : volumes)
        out << v.mountPath;
    // Sorted so that comparisons do not depend on the order in which the watcher lists its
    // volumes.
    out.sort();
    return out;
}
} // namespace

TEST(MountTable, MountPointsAreDecodedFromTheTable)
{
    // The kernel writes a space in a path as the octal escape \040. The second row also has the
    // optional field "shared:1", which the first lacks, so the type and source must be found from
    // the "-" separator and not by a fixed column. The short line yields no row.
    const QByteArray table = "22 1 0:21 / /proc rw - proc proc rw\n"
                             "45 27 8:17 / /run/media/ann/DJI\\040MIC rw shared:1 - vfat /dev/sdb1 rw\n"
                             "short line\n";
    const auto rows = MountTable::parse(table);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].mountPath, QStringLiteral("/run/media/ann/DJI MIC"));
    EXPECT_EQ(rows[1].source, QStringLiteral("/dev/sdb1"));
    EXPECT_EQ(rows[1].fileSystem, QStringLiteral("vfat"));
}

TEST(MountTable, ReportsChangesOnlyBelowTheMediaRoots)
{
    QTemporaryDir dir;
    const QString table = dir.filePath(QStringLiteral("mountinfo"));
    writeTable(table, "1 0 0:1 / / rw - ext4 /dev/root rw\n2 1 0:2 / /media/ann/A rw - vfat /dev/x1 rw\n");
    MountInfoVolumeWatcher watcher({table, {QStringLiteral("/media")}});
    Seen seen;
    seen.watch(watcher);
    ASSERT_TRUE(watcher.start());
    EXPECT_EQ(paths(watcher.mountedVolumes()), QStringList{QStringLiteral("/media/ann/A")});

    // One write removes A, adds B and adds a mount outside /media, which must be left out.
    writeTable(table, "1 0 0:1 / / rw - ext4 /dev/root rw\n3 1 0:3 / /media/ann/B rw - vfat /dev/x2 rw\n"
                      "4 1 0:50 / /mnt/other rw - tmpfs tmpfs rw\n");
    // A count of 1 also shows that A, already mounted at the start, was not announced as an
    // appearance.
    ASSERT_TRUE(test::waitUntil([&] { return seen.appeared == 1; }));
    EXPECT_EQ(paths(watcher.mountedVolumes()), QStringList{QStringLiteral("/media/ann/B")});
    EXPECT_EQ(seen.gone, (QList<std::optional<QString>>{QStringLiteral("/media/ann/A")}));

    watcher.stop();
    // A table that cannot be opened makes start() return false.
    MountInfoVolumeWatcher missing({dir.filePath(QStringLiteral("none")), {QStringLiteral("/media")}});
    EXPECT_FALSE(missing.start());
}

TEST(MountTable, TheKernelTableReportsARealMountAndItsRemoval)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    QTemporaryDir root;
    // The kernel lists resolved paths, so a temporary folder reached through a symbolic link would
    // otherwise never match.
    const QString point = QDir(root.path()).canonicalPath() + QStringLiteral("/VOLUME");
    ASSERT_TRUE(QDir().mkpath(point));
    MountInfoVolumeWatcher watcher({QStringLiteral("/proc/self/mountinfo"), {QDir(root.path()).canonicalPath()}});
    Seen seen;
    seen.watch(watcher);
    ASSERT_TRUE(watcher.start());
    EXPECT_EQ(seen.appeared, 0);
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(point).constData(), "tmpfs", 0, "size=1m"), 0);
    // Seen from the kernel's change notice, not a poll.
    const bool appeared = test::waitUntil([&] { return seen.appeared == 1; });
    // The result is kept and checked after the unmount, so a failed assertion cannot leave the
    // tmpfs mounted.
    const QStringList mounted = paths(watcher.mountedVolumes());
    ::umount(QFile::encodeName(point).constData());
    ASSERT_TRUE(appeared);
    EXPECT_EQ(mounted, QStringList{point});
    ASSERT_TRUE(test::waitUntil([&] { return !seen.gone.isEmpty(); }));
    EXPECT_EQ(seen.gone.first(), std::optional<QString>(point));
}
