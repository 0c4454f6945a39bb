/*
 * Starts the test binary again as a child process, filtered to the test now running, and turns the
 * way that child ends into a gtest result. The marker put into the child's environment is what
 * isDisplayRun() reads, so one test body can tell which of the two processes it is in. The child
 * shares this process's output channels, so its own failure text appears before the short result
 * given here.
 */
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"
#include "tests/Support/TimeScale.h"

#include <QCoreApplication>
#include <QProcess>

namespace brintovale::test {

namespace {
const QString kMarker = QStringLiteral("BRINTOVALE_DISPLAY_INNER_RUN");
}

bool isDisplayRun() { return !qEnvironmentVariableIsEmpty(qPrintable(kMarker)); }

QString testDisplay() { return qEnvironmentVariable("BRINTOVALE_TEST_DISPLAY"); }

::testing::AssertionResult rerunOnTestDisplay(int timeoutMs, const QProcessEnvironment &extraEnv)
{
    // Null outside a running test, so this is for a test's body or fixture.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QString::fromUtf8(info->test_suite_name()) + QLatin1Char('.') + QString::fromUtf8(info->name());
    QProcess inner;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(kMarker, QStringLiteral("1"));
    // Inserted last, so an entry in extraEnv replaces one set above under the same name.
    env.insert(extraEnv);
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    inner.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    if (!inner.waitForStarted(scaledMs(5000)))
        return ::testing::AssertionFailure() << "the run on the X display did not start";
    if (!inner.waitForFinished(scaledMs(timeoutMs))) {
        inner.kill();
        inner.waitForFinished(2000);
        return ::testing::AssertionFailure() << "the run on the X display took longer than " << scaledMs(timeoutMs)
                                             << " ms";
    }
    if (inner.exitStatus() != QProcess::NormalExit)
        return ::testing::AssertionFailure() << "the run on the X display crashed (its output is above)";
    if (inner.exitCode() != 0)
        return ::testing::AssertionFailure() << "the run on the X display failed with exit code " << inner.exitCode()
                                             << " (its output is above)";
    return ::testing::AssertionSuccess();
}

} // namespace brintovale::test
