#include "Services/History/AudioArchive.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace brintovale;

namespace {

void put32(QByteArray &b, qint64 at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (8 * i) & 0xff);
}

quint32 get32(const QByteArray &b, qint64 at)
{
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v |= quint32(quint8(b[at + i])) << (8 * i);
    return v;
}

// The recorder's layout: fmt chunk, a filler chunk, the data chunk header at 4088.
QByteArray fixedLayout(qint64 length, quint32 riff, quint32 data)
{
    QByteArray b(length, '\0');
    b.replace(0, 4, "RIFF");
    put32(b, 4, riff);
    b.replace(8, 4, "WAVE");
    b.replace(12, 4, "fmt ");
    put32(b, 16, 16);
    b.replace(36, 4, "FLLR");
    put32(b, 40, 4088 - 44);
    b.replace(4088, 4, "data");
    put32(b, 4092, data);
    return b;
}

// The classic 44-byte header.
QByteArray shortLayout(qint64 length, quint32 riff, quint32 data)
{
    QByteArray b(length, '\0');
    b.replace(0, 4, "RIFF");
    put32(b, 4, riff);
    b.replace(8, 4, "WAVE");
    b.replace(12, 4, "fmt ");
    put32(b, 16, 16);
    b.replace(36, 4, "data");
    put32(b, 40, data);
    return b;
}

struct RepairFixture : ::testing::Test {
    QString dir = test::makeTempDir(QStringLiteral("wavrepair"));
    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("recording.wav"))
    {
        const QString path = dir + u'/' + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Runs the repair with a bound: a walk that never ends fails the test instead
    // of hanging the suite.
    static void repairBounded(const QString &path)
    {
        auto done = std::async(std::launch::async, [path] { AudioArchive::repairZeroLengthWAVHeaderIfNeeded(path); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "header repair did not finish on " << path.toStdString();
            std::fflush(nullptr);
            ::_exit(1);
        }
    }
};

} // namespace

TEST_F(RepairFixture, RepairsZeroSizesOfTheFixedLayout)
{
    // RIFF size 0 and data size 0, or a correct RIFF size with data size 0: both fields rewritten.
    for (quint32 riff : {0u, 999992u}) {
        const QString path = write(fixedLayout(1000000, riff, 0));
        repairBounded(path);
        const QByteArray after = read(path);
        EXPECT_EQ(get32(after, 4), 999992u) << riff;
        EXPECT_EQ(get32(after, 4092), 995904u) << riff;
        EXPECT_EQ(after.size(), 1000000);
    }
    // A zero RIFF size beside a sound data size: only the RIFF size is written.
    const QString path = write(fixedLayout(4096 + 400, 0, 400));
    repairBounded(path);
    EXPECT_EQ(get32(read(path), 4), 4096u + 400 - 8);
    EXPECT_EQ(get32(read(path), 4092), 400u);
}

TEST_F(RepairFixture, LeavesEverythingElseUntouched)
{
    const struct {
        const char *what;
        QByteArray bytes;
        QString name;
    } cases[] = {
        {"sound 44-byte header", shortLayout(44 + 800, 800 + 36, 800), QStringLiteral("a.wav")},
        {"data at 36 with size 0", shortLayout(44 + 800, 0, 0), QStringLiteral("a.wav")},
        {"samples not a multiple of 4", fixedLayout(4096 + 402, 0, 0), QStringLiteral("a.wav")},
        {"exactly 4096 bytes", fixedLayout(4096, 0, 0), QStringLiteral("a.wav")},
        {"extension wavx", fixedLayout(8192, 0, 0), QStringLiteral("a.wavx")},
        {"extension mp3", fixedLayout(8192, 0, 0), QStringLiteral("a.mp3")},
        {"data size beyond the file", fixedLayout(4096 + 400, 0, 800), QStringLiteral("a.wav")},
        {"cut off: empty", QByteArray(), QStringLiteral("a.wav")},
        {"cut off: 20 bytes", fixedLayout(8192, 0, 0).left(20), QStringLiteral("a.wav")},
        {"cut off: 43 bytes", shortLayout(44, 0, 0).left(43), QStringLiteral("a.wav")},
        {"cut off: 44 bytes", shortLayout(44, 0, 0), QStringLiteral("a.wav")},
        {"cut off: 4091 bytes", fixedLayout(8192, 0, 0).left(4091), QStringLiteral("a.wav")},
        {"cut off: 4095 bytes", fixedLayout(8192, 0, 0).left(4095), QStringLiteral("a.wav")},
        {"not RIFF", QByteArray("RIFX") + fixedLayout(8192, 0, 0).mid(4), QStringLiteral("a.wav")},
    };
    for (const auto &c : cases) {
        const QString path = write(c.bytes, c.name);
        repairBounded(path);
        EXPECT_EQ(read(path), c.bytes) << c.what;
        QFile::remove(path);
    }
}

TEST_F(RepairFixture, UpperCaseExtensionAndOddCutsAreRepairedOrLeftSound)
{
    QString path = write(fixedLayout(8192, 0, 0), QStringLiteral("recording.WAV"));
    repairBounded(path);
    EXPECT_EQ(get32(read(path), 4092), 8192u - 4096);

    // A file cut off at an odd length after the header: the sample count is not whole
    // frames of 32-bit floats, so it stays as it is.
    path = write(fixedLayout(4096 + 4001, 0, 0));
    repairBounded(path);
    EXPECT_EQ(get32(read(path), 4), 0u);
}

// A chunk whose size is close to 2^32 used to wrap the walk's position back to
// where it stood, so the repair never returned on a damaged or hostile file.
TEST_F(RepairFixture, HugeChunkSizesEndTheWalk)
{
    for (quint32 huge : {0xFFFFFFF7u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
        QByteArray b = fixedLayout(8192, 0, 0);
        b.replace(12, 4, "JUNK");
        put32(b, 16, huge);
        const QString path = write(b);
        repairBounded(path);
        // The walk gives up on the chunk; the fixed layout still repairs the sizes.
        EXPECT_EQ(get32(read(path), 4), 8192u - 8) << huge;
        EXPECT_EQ(get32(read(path), 4092), 8192u - 4096) << huge;

        QByteArray noData = shortLayout(64, 0, 0);
        noData.replace(12, 4, "JUNK");
        put32(noData, 16, huge);
        const QString other = write(noData, QStringLiteral("b.wav"));
        repairBounded(other);
        EXPECT_EQ(read(other), noData) << huge;
    }
}
