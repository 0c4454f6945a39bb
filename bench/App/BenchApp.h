#pragma once
// Shared by the application benchmarks that dictate: the process's memory figures and
// the start of the application on a fresh home with the stand-in recogniser and a
// private sound server.
#include "tests/Support/DisplayRun.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TestSupport.h"

#include <QFile>
#include <QStringList>
#include <cstdio>

namespace brintovale::bench {

// A "Key:  N kB" figure of /proc/PID/status (VmRSS:, RssAnon:), in KiB; -1 unread.
inline long statusKiB(qint64 pid, const QByteArray &key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
    return -1;
}

// Starts `pulse` and the application (BENCH_APP=path: another build; `wrapper`: a
// program and its arguments it runs under), the stand-in recogniser answering
// `transcript` for any speech. 0 once the trigger is observed, else the exit code
// (2: no test services, 1: the application did not start), said on stderr.
inline int startBenchApp(test::PrivatePulseAudio &pulse, test::AppUnderTest &app, const QString &transcript,
                         const QStringList &wrapper = {})
{
    if (test::testDisplay().isEmpty()) {
        std::fprintf(stderr, "run under scripts/with-test-services (no test display)\n");
        return 2;
    }
    if (!pulse.start(test::makeTempDir(QStringLiteral("pulse")))) {
        std::fprintf(stderr, "pulseaudio did not start\n");
        return 2;
    }
    const QString home = test::makeTempDir(QStringLiteral("home"));
    test::AppUnderTest::installStandInModel(home);
    test::AppUnderTest::Options o;
    o.binary = qEnvironmentVariable("BENCH_APP", test::buildPath(BRINTOVALE_APP));
    if (!wrapper.isEmpty()) {
        o.arguments = wrapper.mid(1) + QStringList{o.binary};
        o.binary = wrapper.first();
    }
    o.home = home;
    o.display = test::testDisplay();
    o.pulseServer = pulse.serverAddress();
    o.transcriptsFile = test::AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), transcript);
    if (!app.start(o) || !app.waitForLog(QStringLiteral("global shortcut registered observation=true"), 60000)) {
        std::fprintf(stderr, "application did not start\n");
        return 1;
    }
    return 0;
}

} // namespace brintovale::bench
