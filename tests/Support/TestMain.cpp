// The main of every test executable. It isolates the process before Qt starts:
// a fresh HOME and XDG folders (so nothing touches a real user's data), the
// unit-test host flag, and the offscreen platform unless a test run asks for xcb.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/Core/DravikTestIsolation.h"

namespace {

#ifndef __SANITIZE_ADDRESS__
// A test process that dies of a signal prints nothing of its own, and a test
// re-run on a display or desktop then fails with no clue: say which signal and
// where, then die of it as before. Only calls that are safe in a handler.
void reportFatalSignal(int sig)
{
    char line[64] = "\nfatal signal ";
    const char *name = sigabbrev_np(sig);
    std::strncat(line, name ? name : "?", sizeof line - std::strlen(line) - 2);
    std::strncat(line, "\n", sizeof line - std::strlen(line) - 1);
    (void)!::write(STDERR_FILENO, line, std::strlen(line));
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
#ifndef __SANITIZE_ADDRESS__
    // Loaded now: the first backtrace() loads the unwinder, which is not safe in a handler.
    void *warm[1];
    backtrace(warm, 1);
    for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        std::signal(sig, reportFatalSignal);
#endif
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/brintovale-test-home-XXXXXX"));
    const QByteArray h = home.path().toUtf8();
    // Keep the real runtime folder (buses, PulseAudio and the keyring live there)
    // but move every data folder.
    qputenv("BRINTOVALE_REAL_HOME", qgetenv("HOME"));
    qputenv("HOME", h);
    // A whole QByteArray: Qt 6.8's qputenv takes a view, which a string builder does not convert to.
    const auto under = [&h](const char *folder) -> QByteArray { return h + folder; };
    qputenv("XDG_CONFIG_HOME", under("/config"));
    qputenv("XDG_DATA_HOME", under("/data"));
    qputenv("XDG_CACHE_HOME", under("/cache"));
    qputenv("XDG_DOCUMENTS_DIR", under("/Documents"));
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QDir().mkpath(home.path() + QStringLiteral("/runtime"));
        QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", under("/runtime"));
    }
    qputenv("BRINTOVALE_UNIT_TEST_HOST", "1");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    brintovale::DravikTestIsolation::setRootURL(home.path() + QStringLiteral("/root"));

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Brintovale"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
