#pragma once
#include <QString>
#include <QStringList>
#include <functional>

class QProcess;

namespace brintovale::test {

// Processes events until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()> &pred, int timeoutMs = 5000);

// Processes the events already posted (several passes, so posts made while
// processing are handled too).
void drainEvents();

// Processes events until a timer of ms started now has fired. Timers fire in the order
// they fall due, so any timer of the code under test started earlier with an interval
// up to ms has fired by then: the witness a check that something did not happen waits
// for, where the thing would have come from such a timer.
void waitPastTimersOf(int ms);

// A fresh folder for this test, removed when the process exits.
QString makeTempDir(const QString &name = QStringLiteral("t"));

// Points the test-isolation root at a fresh folder and returns it.
QString freshTestRoot();

// Where real-environment tests check their prerequisites; prints the reason and
// returns false when the named service is absent. In CI (CI=true) an absent
// service is a failure, not a skip: the CI script starts every service.
bool requireService(const char *what, bool available);

bool inCI();

// The source tree and the build tree, and a file of either by its path from the root.
// Programs of the build tree come as CMake's paths relative to the build root, so that
// no compile sees the tree's absolute place (it would make each clone's compiles differ
// for the compiler cache).
QString sourceDir();
QString binaryDir();
QString sourcePath(const char *relative);
QString buildPath(const char *relative);

// Runs a program and returns its exit code (stdout/err discarded), -1 if it could not start.
int runProgram(const QString &program, const QStringList &args, int timeoutMs = 30000);

// A program's exit code (-1 when it did not end normally) with its output and errors merged.
struct ProgramRun {
    int exitCode = -1;
    QString output;
};
ProgramRun runForOutput(const QString &program, const QStringList &args, int timeoutMs = 60000);

// Ends a program a test started, if it still runs: asked first, killed when it does
// not go within waitMs.
void endProcess(QProcess &process, int waitMs = 3000);

// The shared libraries mapped into this process whose file name contains part.
QStringList mappedLibraries(const QString &part);

// The most this process has held in memory so far, in KiB.
long peakResidentKiB();

} // namespace brintovale::test

// Skip (or fail in CI) with a printed reason when a service is missing.
#define BRINTOVALE_REQUIRE_SERVICE(what, available)                                                    \
    do {                                                                                               \
        if (!::brintovale::test::requireService(what, available)) {                                    \
            if (::brintovale::test::inCI())                                                            \
                FAIL() << what << " is not available in CI";                                          \
            GTEST_SKIP() << what << " is not available";                                               \
        }                                                                                              \
    } while (0)
