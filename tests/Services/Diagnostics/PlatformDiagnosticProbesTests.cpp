#include <gtest/gtest.h>

#include "Services/Diagnostics/PlatformDiagnosticProbes.h"
#include "Platform/Logging/DiagnosticReport.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QRegularExpression>

using namespace brintovale;

// The report built from the real probes of an X session: XTest and XInput2 on
// the test X server, the signing stand-in, the running test program's path.
TEST(PlatformDiagnosticProbes, ReportOnARealXSession)
{
    const QByteArray display = qgetenv("BRINTOVALE_TEST_DISPLAY");
    BRINTOVALE_REQUIRE_SERVICE("an X server (BRINTOVALE_TEST_DISPLAY)", !display.isEmpty());
    // Before the first use of the shared keyboard, which opens the display once.
    qputenv("DISPLAY", display);

    DiagnosticReport::State state;
    state.now = QDateTime::currentDateTime();
    const QStringList lines =
        DiagnosticReport::build(PlatformDiagnosticProbes::make(), state).split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("Input Monitoring (CGPreflightListenEventAccess): true")));
    EXPECT_TRUE(lines.contains(QStringLiteral("CGEvent Post Access (CGPreflightPostEventAccess): true")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Code Signing: unknown (err -1)")));
    EXPECT_TRUE(lines.contains(QStringLiteral("App Path: ") + QCoreApplication::applicationFilePath()));
    EXPECT_TRUE(lines.contains(QStringLiteral("Microphone (AVCaptureDevice): 3 (0=notDetermined, 1=restricted, "
                                              "2=denied, 3=authorized)")));
    const qsizetype ax = lines.indexOf(QRegularExpression(QStringLiteral("^Accessibility \\(AXIsProcessTrusted\\): (true|false)$")));
    EXPECT_GE(ax, 0);
}
