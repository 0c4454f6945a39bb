/*
 * Exercises the application log from the formatted line to the file on disk. The fixture gives the
 * shared AppLogger a writer on a temporary folder and switches logging on through an environment
 * variable, so a message logged through AppLog ends up both in app.log and in the buffer of recent
 * lines. The two fill differently: the file can be awaited with waitForQueuedLines while no events
 * run, but the buffer grows only when the main thread processes its events. Tests of rotation,
 * folder recovery and permissions leave the logger out and call append on an AppLogFileWriter of
 * their own.
 */
#include <gtest/gtest.h>

#include "Platform/Logging/AppLog.h"
#include "Platform/Logging/AppLogFileWriter.h"
#include "Platform/Logging/AppLogger.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <sys/stat.h>
#include <thread>

using namespace brintovale;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison in the caller.
QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Opening with WriteOnly truncates, so the file ends up with exactly this size whatever it held
// before. The ASSERT leaves only this helper; the calling test goes on.
void fillFile(const QString &path, qint64 size)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
}

// Logging is live only while the unit-test host flag is off.
class LiveLog : public ::testing::Test {
protected:
    // The writer and the cleared buffer are in place before the flag lets lines through, so what a
    // test logs lands in its own folder.
    void SetUp() override
    {
        dir = test::makeTempDir(QStringLiteral("logs"));
        AppLogger::shared().setFileWriterForTesting(std::make_unique<AppLogFileWriter>(dir));
        AppLogger::shared().clearRecentLogsForTesting();
        qputenv("BRINTOVALE_UNIT_TEST_HOST", "0");
    }
    // Lines still queued for the buffer are delivered first, or they could turn up in the next
    // test after its SetUp has cleared the buffer. The flag is closed before the writer is taken
    // away.
    void TearDown() override
    {
        test::drainEvents();
        qputenv("BRINTOVALE_UNIT_TEST_HOST", "1");
        AppLogger::shared().setFileWriterForTesting(nullptr);
    }
    QString dir;
};

} // namespace

TEST(AppLogFormat, LinesPerLevelAndWarning)
{
    // The 89 milliseconds must be padded to three digits, as .089.
    const QDateTime t(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
    struct Case { LogLevel level; const char *prefix; } cases[] = {
        {LogLevel::info, "ℹ️ [INFO]"}, {LogLevel::debug, "🐛 [DEBUG]"}, {LogLevel::error, "❌ [ERROR]"},
        {LogLevel::fault, "💥 [FAULT]"}, {LogLevel::defaultLevel, "📝 [DEFAULT]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppLogger::formatLine(t, c.level, QStringLiteral("Cat"), QStringLiteral("m")),
                  QStringLiteral("[2026-03-04 05:06:07.089] ") + QString::fromUtf8(c.prefix) + QStringLiteral(" [Cat] - m"));
}

TEST_F(LiveLog, WarningLineInFileAndBuffer)
{
    AppLog(QStringLiteral("Delivery")).warning(QStringLiteral("x"));
    ASSERT_TRUE(test::waitUntil([] { return AppLogger::shared().recentLogs().size() == 1; }));
    const QString line = AppLogger::shared().recentLogs().first();
    // The time is not known in advance, so only its shape is matched. A warning has no level of
    // its own: it goes out at the default level with its marker in front of the text.
    const QRegularExpression re(QStringLiteral(
        "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] 📝 \\[DEFAULT\\] \\[Delivery\\] - ⚠️ \\[WARNING\\] x$"));
    EXPECT_TRUE(re.match(line).hasMatch()) << line.toStdString();
    ASSERT_TRUE(AppLogger::shared().waitForQueuedLines(std::chrono::seconds(30)));
    EXPECT_EQ(readAll(dir + QStringLiteral("/app.log")), line + QLatin1Char('\n'));
}

// A main thread that does not come back to its loop (it waits, or is busy) holds
// no line back from the file, neither its own nor another thread's.
TEST_F(LiveLog, LinesReachTheFileWhileTheMainThreadDoesNotProcessEvents)
{
    std::thread worker([] { AppLog(QStringLiteral("Worker")).info(QStringLiteral("from a worker")); });
    // Joining first fixes the order: the worker's line is queued before the main thread logs, so
    // it must be the first in the file.
    worker.join();
    AppLog(QStringLiteral("Main")).info(QStringLiteral("from the main thread"));
    ASSERT_TRUE(AppLogger::shared().waitForQueuedLines(std::chrono::seconds(30)));
    const QStringList lines = readAll(dir + QStringLiteral("/app.log")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("[Worker] - from a worker")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("[Main] - from the main thread")));
    EXPECT_TRUE(AppLogger::shared().recentLogs().isEmpty()); // the buffer is the main thread's
    ASSERT_TRUE(test::waitUntil([] { return AppLogger::shared().recentLogs().size() == 2; }));
}

TEST_F(LiveLog, CallSiteTimeIsKeptWhenMainThreadIsBusy)
{
    const QDateTime before = QDateTime::currentDateTime();
    AppLog(QStringLiteral("T")).info(QStringLiteral("early"));
    // The sleep is longer than the 1000 ms allowed below, so a stamp taken on delivery would be at
    // least 1200 ms late and fail.
    QThread::msleep(1200); // main thread busy: nothing processed yet
    EXPECT_TRUE(AppLogger::shared().recentLogs().isEmpty());
    ASSERT_TRUE(test::waitUntil([] { return !AppLogger::shared().recentLogs().isEmpty(); }));
    // Skips the opening bracket and takes the 23 characters of "yyyy-MM-dd HH:mm:ss.zzz".
    const QString stamp = AppLogger::shared().recentLogs().first().mid(1, 23);
    const QDateTime logged = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    EXPECT_LT(before.msecsTo(logged), 1000);
}

TEST_F(LiveLog, RecentBufferKeepsNewest2000)
{
    for (int i = 1; i <= 2001; ++i)
        AppLogger::shared().log(LogLevel::info, QStringLiteral("s"), QStringLiteral("c"), QString::number(i),
                                QDateTime::currentDateTime());
    test::drainEvents();
    const QStringList logs = AppLogger::shared().recentLogs();
    ASSERT_EQ(logs.size(), 2000);
    EXPECT_TRUE(logs.first().endsWith(QStringLiteral("- 2")));
    EXPECT_TRUE(logs.last().endsWith(QStringLiteral("- 2001")));
}

TEST_F(LiveLog, UnitTestHostFlagSilencesOnlyExactOne)
{
    // The variable changes while the process runs, so the flag has to be read afresh in each
    // round; a value such as "true" does not silence anything.
    for (const char *value : {"1", "0", "true", ""}) {
        AppLogger::shared().clearRecentLogsForTesting();
        qputenv("BRINTOVALE_UNIT_TEST_HOST", value);
        AppLog(QStringLiteral("T")).info(QStringLiteral("m"));
        test::drainEvents();
        EXPECT_EQ(AppLogger::shared().recentLogs().size(), QByteArray(value) == "1" ? 0 : 1) << value;
    }
}

TEST(AppLogFileWriterTest, RotatesAtExactlyTwoMebibytes)
{
    const QString dir = test::makeTempDir(QStringLiteral("rot"));
    const QString file = dir + QStringLiteral("/app.log");
    const QString older = dir + QStringLiteral("/app.log.1");
    AppLogFileWriter writer(dir);
    // The size is tested before the write, not after it. From one byte under the limit, "a" and
    // its newline add two bytes, and the file may end one byte over without rotating.
    fillFile(file, AppLogFileWriter::maxFileSizeBytes - 1);
    writer.append(QStringLiteral("a"));
    EXPECT_FALSE(QFileInfo::exists(older));
    EXPECT_EQ(QFileInfo(file).size(), AppLogFileWriter::maxFileSizeBytes + 1);

    // At the limit itself the next append first moves the file to app.log.1, then starts a new one
    // with its line.
    fillFile(file, AppLogFileWriter::maxFileSizeBytes);
    fillFile(older, 10); // an older generation is replaced, never kept beside
    writer.append(QStringLiteral("b"));
    EXPECT_EQ(QFileInfo(older).size(), AppLogFileWriter::maxFileSizeBytes);
    EXPECT_EQ(readAll(file), QStringLiteral("b\n"));
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 2);
}

TEST(AppLogFileWriterTest, RecreatesRemovedFolder)
{
    // The logs folder does not exist yet, so the constructor has to create both it and app.log.
    const QString dir = test::makeTempDir(QStringLiteral("gone")) + QStringLiteral("/logs");
    AppLogFileWriter writer(dir);
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/app.log")));
    QDir(dir).removeRecursively();
    writer.append(QStringLiteral("again"));
    EXPECT_EQ(readAll(dir + QStringLiteral("/app.log")), QStringLiteral("again\n"));
}

namespace {
// Gives the permission bits alone, or 0 when stat fails, so a missing file cannot pass for one
// with mode 0600.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
} // namespace

TEST(AppLogFileWriterTest, FolderAndFilesAreTheOwnersOnlyWhateverTheUmask)
{
    // With this mask a plain create gives 0644 for files and 0755 for folders, so the stricter
    // modes must come from the writer itself. The mask belongs to the whole process and is put
    // back below.
    const mode_t previous = ::umask(022);
    const QString dir = test::makeTempDir(QStringLiteral("perm")) + QStringLiteral("/logs");
    {
        AppLogFileWriter writer(dir);
        EXPECT_EQ(modeOf(dir), 0700u);
        EXPECT_EQ(modeOf(dir + QStringLiteral("/app.log")), 0600u);
        // A file an older version left readable is tightened, and a rotated one stays private.
        ::chmod(QFile::encodeName(dir + QStringLiteral("/app.log")).constData(), 0644);
        // Rewriting the existing file keeps its 0644 mode, and its size makes the next append
        // rotate it.
        fillFile(dir + QStringLiteral("/app.log"), AppLogFileWriter::maxFileSizeBytes);
        writer.append(QStringLiteral("after rotation"));
    }
    ::umask(previous);
    EXPECT_EQ(modeOf(dir + QStringLiteral("/app.log")), 0600u);
    EXPECT_EQ(modeOf(dir + QStringLiteral("/app.log.1")), 0600u);
}

TEST(AppLogFileWriterTest, DefaultFolderInTestHostIsUnderTestRoot)
{
    const QString root = test::freshTestRoot();
    EXPECT_EQ(AppLogFileWriter::defaultDirectory(), root + QStringLiteral("/BrintovaleTests/logs"));
}
