// A 1 GiB repository file from the fake hub on loopback: the engine's curl
// transfer (watchdog, progress, commit) against plain curl of the same URL in
// the same run, and what the engine's own process spends on watching and
// reporting progress while curl does the transfer.
//   bench_model_download [size MiB, default 1024]
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "tests/Support/FakeModelHub.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace brintovale;

namespace {

// Puts one sparse file behind the fake hub, then fetches it three times in each of two rounds: by
// a curl child process, by the engine with a 5000 ms watchdog, and by the engine with a 10 ms one.
// Each fetch deletes its earlier output before its clock starts. The engine calls run on the main
// thread, so differences of this per-thread CPU clock leave out the hub's threads and any child
// process. The watchdog interval is shared downloader configuration, so it must be set before the
// transfer it applies to.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u); // the engine runs on this thread; the hub serves from its own
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    // The shift turns MiB into bytes: 1024 << 20 is 1073741824. An argument that does not parse as
    // a number becomes 0, which gives an empty file.
    const qint64 size = mib << 20;
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/brintovale-bench-download-XXXXXX"));
    const QString repo = work.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    {
        // The inner scope closes the file before the hub is given the folder.
        QFile f(repo + QStringLiteral("/model.safetensors"));
        if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) // sparse: the server reads zero pages
            return 1;
    }
    test::FakeModelHub hub;
    hub.addRepository(QStringLiteral("bench/model"), repo);
    const QUrl url = HuggingFaceDownloader::resolveDirectDownloadURL(QStringLiteral("bench/model"),
                                                                     QStringLiteral("model.safetensors"), hub.endpoint());
    const QString out = work.filePath(QStringLiteral("out"));
    QDir().mkpath(out);

    auto plainCurl = [&] {
        QFile::remove(out + QStringLiteral("/plain"));
        const double t0 = now();
        // execute() blocks until curl exits, so this figure includes starting the process as well
        // as the transfer.
        QProcess::execute(QStringLiteral("/usr/bin/curl"),
                          {QStringLiteral("--silent"), QStringLiteral("--fail"), QStringLiteral("--output"),
                           out + QStringLiteral("/plain"), url.toString()});
        return now() - t0;
    };
    struct Engine {
        double wall, cpu;
        int reports;
    };
    auto engine = [&](int watchdogMs) {
        auto config = HuggingFaceDownloader::defaultConfiguration();
        config.watchdogIntervalMs = watchdogMs;
        HuggingFaceDownloader::setConfiguration(config);
        const QString dest = out + QStringLiteral("/model.safetensors");
        QFile::remove(dest);
        // Atomic so that the count stays right whichever thread the progress callback is run on.
        std::atomic<int> reports{0};
        // The CPU clock is read before the wall clock here, and the braces below evaluate left to
        // right, so the CPU interval encloses the wall interval.
        const double c0 = cpuSeconds(), t0 = now();
        HuggingFaceDownloader::downloadFileWithCurl(url, dest, dest + QStringLiteral(".bench.partial"), std::nullopt, size,
                                                    [&](qint64) { ++reports; });
        return Engine{now() - t0, cpuSeconds() - c0, reports.load()};
    };

    std::printf("file %lld MiB from the fake hub on 127.0.0.1\n", static_cast<long long>(mib));
    for (int round = 0; round < 2; ++round) {
        const double plain = plainCurl();
        // The two engine runs differ only in the interval, 500 times shorter in the second, so the
        // gap between their CPU figures is the price of closer watching.
        const Engine standard = engine(5000);
        const Engine busy = engine(10);
        std::printf("round %d: plain curl %.2f s (%.0f MiB/s) | engine %.2f s (%.0f MiB/s), own thread CPU %.1f ms, %d reports"
                    " | engine with 10 ms watchdog %.2f s, own thread CPU %.1f ms, %d reports\n",
                    round + 1, plain, double(mib) / plain, standard.wall, double(mib) / standard.wall,
                    standard.cpu * 1000, standard.reports, busy.wall, busy.cpu * 1000, busy.reports);
    }
    return 0;
}
