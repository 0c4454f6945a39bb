/*
 * Checks the plain-text diagnostic report and the pieces it is made of: system probes, the latest
 * delivery record, the code-signing summary and saving to disk. Most tests hand made-up probes and
 * state to DiagnosticReport::build, or a made-up record to summaryLines, and compare exact lines,
 * so labels and their order are part of what is fixed here. The last fixture goes through the
 * shared AppLogger instead, where setters called from another thread fill the status, snapshot and
 * delivery slots, the log buffer supplies the recent lines, and exportDiagnosticReport puts them
 * together.
 */
#include <gtest/gtest.h>

#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/CodeSigning/FakeCodeSigning.h"
#include "Platform/CodeSigning/UnsignedCodeSigning.h"
#include "Platform/Logging/AppLogFileWriter.h"
#include "Platform/Logging/AppLogger.h"
#include "Platform/Logging/DeliveryDiagnostics.h"
#include "Platform/Logging/DiagnosticProbes.h"
#include "Platform/Logging/DiagnosticReport.h"
#include "tests/Support/TestSupport.h"

#include <QFile>
#include <QThread>
#include <QVariantMap>
#include <atomic>

using namespace brintovale;

namespace {

// One fixed moment serves as both the report's date and the record's timestamp, so expected texts
// can be derived from it.
const QDateTime kNow(QDate(2026, 3, 4), QTime(5, 6, 7, 89));

// Answers each probe with a constant, so the report does not depend on the machine running the
// test. The build version is absent on purpose, to show up as "?". Callers may replace single
// probes afterwards, and signing may be null.
DiagnosticProbes fakeProbes(std::shared_ptr<CodeSigning> signing)
{
    DiagnosticProbes p;
    p.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); };
    p.bundleIdentifier = []() -> std::optional<QString> { return QStringLiteral("com.brintovale.app"); };
    p.shortVersion = []() -> std::optional<QString> { return QStringLiteral("1.2.3"); };
    p.buildVersion = []() -> std::optional<QString> { return std::nullopt; };
    p.programPath = [] { return QStringLiteral("/opt/brintovale/bin/Brintovale"); };
    p.sandboxed = [] { return false; };
    p.microphoneAuthorization = [] { return 3; };
    p.speechRecognitionAuthorization = [] { return 0; };
    p.accessibilityTrusted = [] { return true; };
    p.listenEventAccess = [] { return true; };
    p.postEventAccess = [] { return false; };
    p.fnUsageType = [] { return -1; };
    p.codeSigning = std::move(signing);
    return p;
}

// The delivery record and the recent logs keep their defaults, which the report prints as "No
// delivery diagnostics recorded yet." and "0 entries". The two realtime texts are copied into the
// report as they stand.
DiagnosticReport::State emptyState()
{
    DiagnosticReport::State s;
    s.now = kNow;
    s.logFilePath = QStringLiteral("/home/u/.local/share/Brintovale/logs/app.log");
    s.realtimeStatus = QStringLiteral("未启用");
    s.realtimeSnapshotSummary = QStringLiteral("暂无");
    return s;
}

// Sets only a handful of fields; the rest stay at their defaults so that their placeholders can be
// checked.
DeliveryDiagnostics sparseRecord()
{
    DeliveryDiagnostics d;
    d.timestamp = kNow;
    d.realtimeStatus = QStringLiteral("已就绪");
    d.deliveryPath = QStringLiteral("axDirect");
    d.finalDeliveryMethod = QStringLiteral("clipboardOnly");
    d.expectedInsertedTextLength = 12;
    return d;
}

} // namespace

TEST(DiagnosticReportText, GoldenReportBeforeAnyActivity)
{
    const QString report = DiagnosticReport::build(fakeProbes(std::make_shared<UnsignedCodeSigning>()), emptyState());
    // The whole text is compared, so a changed label, a lost blank line or a trailing newline
    // fails. The macOS label is fixed text even when the system is Linux. The two authorization
    // legends number their states differently: 1 is restricted and 2 denied for the microphone,
    // but the other way round for speech recognition.
    const QString expected = QStringLiteral(
        "=== Brintovale Diagnostic Report ===\n"
        "Date: %1\n"
        "macOS: Debian GNU/Linux 12 (bookworm)\n"
        "App: com.brintovale.app v1.2.3\n"
        "Build: ?\n"
        "\n"
        "--- Permission Status ---\n"
        "Microphone (AVCaptureDevice): 3 (0=notDetermined, 1=restricted, 2=denied, 3=authorized)\n"
        "Speech Recognition: 0 (0=notDetermined, 1=denied, 2=restricted, 3=authorized)\n"
        "Accessibility (AXIsProcessTrusted): true\n"
        "Input Monitoring (CGPreflightListenEventAccess): true\n"
        "CGEvent Post Access (CGPreflightPostEventAccess): false\n"
        "Sandbox: No (non-sandboxed)\n"
        "Code Signing: unknown (err -1)\n"
        "App Path: /opt/brintovale/bin/Brintovale\n"
        "File Log Path: /home/u/.local/share/Brintovale/logs/app.log\n"
        "Fn Key Setting (AppleFnUsageType): -1 (0=inputSource, 1=emoji, 2=dictation, 3=doNothing)\n"
        "\n"
        "--- Latest Realtime Status ---\n"
        "未启用\n"
        "\n"
        "--- Latest Realtime Snapshot ---\n"
        "暂无\n"
        "\n"
        "--- Last Delivery Diagnostics ---\n"
        "No delivery diagnostics recorded yet.\n"
        "\n"
        "--- Recent Logs (0 entries) ---")
                                 .arg(kNow.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    EXPECT_EQ(report, expected);
}

TEST(DiagnosticReportText, DeliveryRecordAndLogsFollowInOrder)
{
    DiagnosticReport::State s = emptyState();
    s.delivery = sparseRecord();
    s.recentLogs = {QStringLiteral("line one"), QStringLiteral("line two")};
    DiagnosticProbes p = fakeProbes(nullptr);
    p.sandboxed = [] { return true; };
    const QStringList lines = DiagnosticReport::build(p, s).split(QLatin1Char('\n'));

    // Offsets count from this header: the 26 record lines fill +1 to +26, a blank line is at +27,
    // the log header at +28 and the log lines start at +29. The last slice runs to the end of the
    // report, so nothing may follow the logs.
    const qsizetype header = lines.indexOf(QStringLiteral("--- Last Delivery Diagnostics ---"));
    ASSERT_GE(header, 0);
    EXPECT_EQ(lines.mid(header + 1, 26), sparseRecord().summaryLines());
    EXPECT_EQ(lines.at(header + 27), QString());
    EXPECT_EQ(lines.at(header + 28), QStringLiteral("--- Recent Logs (2 entries) ---"));
    EXPECT_EQ(lines.mid(header + 29), s.recentLogs);
    EXPECT_TRUE(lines.contains(QStringLiteral("Sandbox: Yes")));
    // No signing service at all reads like the unsigned stand-in.
    EXPECT_TRUE(lines.contains(QStringLiteral("Code Signing: unknown (err -1)")));
}

TEST(DiagnosticReportText, ProbesLeftUnsetPrintTheirFallbacks)
{
    // No probe is set at all, so build must supply each answer itself: "?" for texts, false for
    // the accessibility check and -1 for the Fn key setting.
    const QString report = DiagnosticReport::build(DiagnosticProbes{}, emptyState());
    for (const char *line : {"macOS: ?", "App: ? v?", "Build: ?", "Accessibility (AXIsProcessTrusted): false",
                             "Fn Key Setting (AppleFnUsageType): -1 (0=inputSource, 1=emoji, 2=dictation, 3=doNothing)"})
        EXPECT_TRUE(report.split(QLatin1Char('\n')).contains(QString::fromUtf8(line))) << line;
}

TEST(DeliveryDiagnosticsLines, AbsentOptionalsPrintTheirPlaceholders)
{
    const QStringList lines = sparseRecord().summaryLines();
    // The order and the count of 26 lines matter, since other tests here pick lines by position.
    // The placeholder depends on the field: absent lengths and grants read "unknown", the missing
    // error, preview and failure reason read "none", the exit code reads "n/a", and plain flags
    // read "false". So an unknown Input Monitoring grant stands next to "Input Monitoring Missing:
    // false".
    const QStringList expected = {
        QStringLiteral("Timestamp: ") + kNow.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
        QStringLiteral("Frontmost App: unknown"),
        QStringLiteral("Input Source: unknown"),
        QStringLiteral("Focused Element: unknown"),
        QStringLiteral("Microphone: false"),
        QStringLiteral("Accessibility: false"),
        QStringLiteral("Input Monitoring: unknown"),
        QStringLiteral("Input Monitoring Missing: false"),
        QStringLiteral("CGEvent Post Access: unknown"),
        QStringLiteral("AX Direct: attempted=false succeeded=false"),
        QStringLiteral("Direct Write: attempted=false succeeded=false"),
        QStringLiteral("CGEvent Paste: attempted=false succeeded=false"),
        QStringLiteral("Automation: attempted=false denied=false"),
        QStringLiteral("AppleScript Paste: attempted=false succeeded=false exitCode=n/a"),
        QStringLiteral("AppleScript Error: none"),
        QStringLiteral("Realtime Status: 已就绪"),
        QStringLiteral("Delivery Path: axDirect"),
        QStringLiteral("Expected Inserted Text Length: 12"),
        QStringLiteral("Before Length: unknown"),
        QStringLiteral("After Length: unknown"),
        QStringLiteral("Observed Delta Length: unknown"),
        QStringLiteral("Observed Delta Preview: none"),
        QStringLiteral("Matched Expected Text: false"),
        QStringLiteral("Single Character Unexpected Input: false"),
        QStringLiteral("Final Delivery: clipboardOnly"),
        QStringLiteral("Failure Reason: none"),
    };
    EXPECT_EQ(lines, expected);
}

TEST(DeliveryDiagnosticsLines, PresentValuesPrintAndDictatedTextStaysOut)
{
    DeliveryDiagnostics d = sparseRecord();
    d.frontmostAppBundleID = QStringLiteral("org.kde.kate");
    d.inputMonitoringGranted = true;
    d.cgEventPostAccess = false;
    d.cgPasteAttempted = true;
    d.cgPasteSucceeded = true;
    d.appleScriptExitCode = -9;
    // Zero is a value that is present, so it must print as 0 and not as "unknown".
    d.beforeLength = 0;
    d.afterLength = 5;
    d.observedDeltaLength = 5;
    // Five user-perceived characters, one of them a two-code-unit emoji.
    d.observedDeltaPreview = QStringLiteral("密码ab😀");
    d.failureReason = QStringLiteral("deltaMismatch");
    const QStringList lines = d.summaryLines();
    // Stops the test here if the count is off, because the checks below index fixed positions.
    ASSERT_EQ(lines.size(), 26);
    EXPECT_EQ(lines[1], QStringLiteral("Frontmost App: org.kde.kate"));
    EXPECT_EQ(lines[6], QStringLiteral("Input Monitoring: true"));
    EXPECT_EQ(lines[8], QStringLiteral("CGEvent Post Access: false"));
    EXPECT_EQ(lines[11], QStringLiteral("CGEvent Paste: attempted=true succeeded=true"));
    EXPECT_EQ(lines[13], QStringLiteral("AppleScript Paste: attempted=false succeeded=false exitCode=-9"));
    EXPECT_EQ(lines[18], QStringLiteral("Before Length: 0"));
    EXPECT_EQ(lines[20], QStringLiteral("Observed Delta Length: 5"));
    // Only the number of characters may appear. The preview takes six code units in a QString, so
    // a count by size() would print 6 instead of 5.
    EXPECT_EQ(lines[21], QStringLiteral("Observed Delta Preview: <5 characters, not shown>"));
    EXPECT_EQ(lines[25], QStringLiteral("Failure Reason: deltaMismatch"));
    // Searches all the lines together, so the dictated text may not slip out through another field
    // either.
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("密码")));
}

TEST(CodeSigningSummary, Cases)
{
    struct Case {
        const char *name;
        CodeSigning::StaticCode code;
        // An empty optional stands for information that could not be read, a QVariant of another
        // type for information that is not a map; both must print a plain "unknown".
        std::optional<QVariant> info;
        const char *expected;
    };
    // The 0x2 bit alone decides the ad-hoc answer: 0x10002 has it and gives adhoc=true, while
    // 0x10000 in the next map does not and gives false.
    QVariantMap adhocNoTeam{{QStringLiteral("flags"), QVariant::fromValue(quint32(0x2 | 0x10000))}};
    QVariantMap teamNoAdhoc{{QStringLiteral("teamid"), QStringLiteral("ABCDE12345")},
                            {QStringLiteral("flags"), QVariant::fromValue(quint32(0x10000))}};
    // Flags of another number type and a team that is not text count as absent.
    QVariantMap wrongTypes{{QStringLiteral("teamid"), 42}, {QStringLiteral("flags"), QVariant::fromValue(qint64(2))}};
    // The rows follow the order of the decision. Without a code object the status is printed, even
    // when it is 0. With an object but no usable map the answer is "unknown" without a status.
    // Only a map leads to the team and ad-hoc pair, where each missing entry has its own default.
    const Case cases[] = {
        {"no code object", {-67062, false}, std::nullopt, "unknown (err -67062)"},
        {"success without object", {0, false}, std::nullopt, "unknown (err 0)"},
        {"information unreadable", {0, true}, std::nullopt, "unknown"},
        {"information not a map", {0, true}, QVariant(QStringLiteral("x")), "unknown"},
        {"ad-hoc without team", {0, true}, QVariant(adhocNoTeam), "team=none, adhoc=true"},
        {"team, not ad-hoc", {0, true}, QVariant(teamNoAdhoc), "team=ABCDE12345, adhoc=false"},
        {"entries of other types", {0, true}, QVariant(wrongTypes), "team=none, adhoc=false"},
        {"empty map", {0, true}, QVariant(QVariantMap{}), "team=none, adhoc=false"},
    };
    for (const Case &c : cases) {
        // A new fake for each row keeps one row's status or information from leaking into the
        // next.
        FakeCodeSigning fake;
        fake.staticCode = c.code;
        fake.signingInformation = c.info;
        EXPECT_EQ(CodeSigning::summary(fake, QStringLiteral("/p")), QString::fromUtf8(c.expected)) << c.name;
    }
    UnsignedCodeSigning standIn;
    EXPECT_EQ(CodeSigning::summary(standIn, QStringLiteral("/p")), QStringLiteral("unknown (err -1)"));
}

TEST(DiagnosticReportSave, WritesUtf8AndReportsFailure)
{
    const QString dir = test::makeTempDir(QStringLiteral("report"));
    const QString path = dir + QStringLiteral("/") + DiagnosticReport::suggestedFileName();
    ASSERT_TRUE(DiagnosticReport::save(QStringLiteral("未启用\nx"), path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compares raw bytes, so a byte order mark, another encoding or an added newline would fail.
    EXPECT_EQ(f.readAll(), QStringLiteral("未启用\nx").toUtf8());
    // The parent folders do not exist, and save must answer that with false.
    EXPECT_FALSE(DiagnosticReport::save(QStringLiteral("x"), dir + QStringLiteral("/missing/folder/r.txt")));
}

// The logger's own slots and buffer, through exportDiagnosticReport().
class LoggerReport : public ::testing::Test {
protected:
    // The logger is shared by the whole process, so its buffer and both realtime texts are reset
    // to known values. The delivery record is not reset; the test sets one before it checks that
    // part. Logging is not switched on here either, unlike in a test that wants live lines from
    // the start.
    void SetUp() override
    {
        dir = test::makeTempDir(QStringLiteral("logs"));
        AppLogger &logger = AppLogger::shared();
        logger.setFileWriterForTesting(std::make_unique<AppLogFileWriter>(dir));
        logger.clearRecentLogsForTesting();
        logger.setLatestRealtimeStatus(QStringLiteral("未启用"));
        logger.setLatestRealtimeSnapshotSummary(QStringLiteral("暂无"));
    }
    void TearDown() override { AppLogger::shared().setFileWriterForTesting(nullptr); }
    QString dir;
};

TEST_F(LoggerReport, SlotsAndBufferReachTheReport)
{
    AppLogger &logger = AppLogger::shared();
    QStringList lines = logger.exportDiagnosticReport().split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("File Log Path: ") + dir + QStringLiteral("/app.log")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Code Signing: unknown (err -1)")));
    EXPECT_EQ(lines.last(), QStringLiteral("--- Recent Logs (0 entries) ---"));

    // Writers on other threads, as the recorder and the realtime coordinator are.
    std::atomic<int> done{0};
    // Updates all three slots while the main thread keeps exporting, so reads and writes overlap.
    // The last round leaves "chars=199", which is checked after the thread has ended.
    QThread *writer = QThread::create([&] {
        for (int i = 0; i < 200; ++i) {
            logger.setLatestRealtimeStatus(QStringLiteral("已进入实时"));
            logger.setLatestRealtimeSnapshotSummary(QStringLiteral("chars=%1").arg(i));
            logger.setLatestDeliveryDiagnostics(sparseRecord());
        }
        done = 1;
    });
    writer->start();
    // The reports built here are thrown away, since their content depends on timing; the point is
    // to export while the slots change. The atomic flag ends the loop, and wait() then makes sure
    // the thread has finished before it is deleted.
    while (!done)
        (void)logger.exportDiagnosticReport();
    writer->wait();
    delete writer;

    // Logging is open for this single warning only, so exactly one entry is expected. The events
    // are drained before the flag is closed again, which brings the queued line into the buffer.
    qputenv("BRINTOVALE_UNIT_TEST_HOST", "0");
    AppLog(QStringLiteral("Delivery")).warning(QStringLiteral("x"));
    test::drainEvents();
    qputenv("BRINTOVALE_UNIT_TEST_HOST", "1");

    lines = logger.exportDiagnosticReport().split(QLatin1Char('\n'));
    const qsizetype status = lines.indexOf(QStringLiteral("--- Latest Realtime Status ---"));
    ASSERT_GE(status, 0);
    EXPECT_EQ(lines.at(status + 1), QStringLiteral("已进入实时"));
    // The status text at +1 is followed by a blank line and the snapshot header, which puts the
    // snapshot text at +4.
    EXPECT_EQ(lines.at(status + 4), QStringLiteral("chars=199"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Delivery Path: axDirect")));
    EXPECT_FALSE(lines.contains(QStringLiteral("No delivery diagnostics recorded yet.")));
    // With one log line, the header is second to last and the line itself ends the report.
    EXPECT_EQ(lines.at(lines.size() - 2), QStringLiteral("--- Recent Logs (1 entries) ---"));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("📝 [DEFAULT] [Delivery] - ⚠️ [WARNING] x")));
}
