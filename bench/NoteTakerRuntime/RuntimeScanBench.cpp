// Usage: bench_notetaker_runtime [meetings] [fragments]
// Builds a vault of the given number of meetings (default 1000; every other one an
// editable note, the rest stopped recordings), times two scans of the vault reader
// (the first also opens the vault), then the draft context of one recording whose two
// sources have the given number of one-second fragments each (default 600: ten minutes).
#include "Services/NoteTaker/Runtime/NoteTakerVaultIO.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdio>
#include <sndfile.h>
#include <sys/resource.h>
#include <vector>

using namespace brintovale;

namespace {

// Fills a vault through NoteTakerVault and reads it back through NoteTakerVaultIO, with only the
// folder on disk shared between them. The order of the steps decides what is timed: the meetings
// exist before the first scan, and the long recording is added only after the second, so neither
// scan sees it. Its fragments are then written by this function, audio and sidecar under one name,
// before the clock is restarted for the draft context. The reader finds that recording by its
// relative path.
void writeFragment(const QString &folder, const QString &source, int index)
{
    const int rate = 16000;
    const QString name = folder + QStringLiteral("/%1").arg(index, 5, 10, QLatin1Char('0'));
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = rate;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(name + QStringLiteral(".caf")).constData(), SFM_WRITE, &info);
    // One second of a constant level: one fragment holds exactly as many frames as the sample
    // rate.
    std::vector<float> samples(size_t(rate), 0.1f);
    sf_writef_float(f, samples.data(), rate);
    sf_close(f);
    QFile sidecar(name + QStringLiteral(".timing.json"));
    sidecar.open(QIODevice::WriteOnly);
    // Fragments lie end to end, one per second: index 7 runs from 7.0 to 8.0. Both sources use the
    // same indexes, so their times coincide.
    sidecar.write(QJsonDocument(QJsonObject{{QStringLiteral("source"), source},
                                            {QStringLiteral("frameCount"), rate},
                                            {QStringLiteral("sampleRate"), rate},
                                            {QStringLiteral("estimatedSessionStart"), double(index)},
                                            {QStringLiteral("estimatedSessionEnd"), double(index + 1)}})
                      .toJson());
}

// The highest resident size since the process started, in KiB on Linux; it does not fall when
// memory is freed.
long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    const int meetings = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int fragments = argc > 2 ? std::atoi(argv[2]) : 600;
    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/runtime-bench-XXXXXX"));
    const QString root = temporary.path();
    {
        // Lives only in this block, so the writing vault object is gone before the reader is
        // created on the same folder.
        NoteTakerVault vault(QUrl::fromLocalFile(root));
        const QDateTime start(QDate(2026, 1, 1), QTime(0, 0));
        // Meetings start a minute apart from a fixed midnight, so the vault has the same dates in
        // every run; the default 1000 end with one at 16:39. Even indexes are drafts and odd ones
        // stopped, 500 of each.
        for (int i = 0; i < meetings; ++i)
            vault.createMeeting(QStringLiteral("Meeting %1").arg(i), start.addSecs(qint64(i) * 60),
                                i % 2 ? QStringLiteral("stopped") : QStringLiteral("draft"));
    }
    NoteTakerVaultIO io(root, std::nullopt, {});
    QElapsedTimer timer;
    timer.start();
    auto first = io.scan();
    // restart() returns the elapsed time and zeroes the clock in one call, so the second scan is
    // timed from here.
    const qint64 cold = timer.restart();
    auto second = io.scan();
    const qint64 warm = timer.elapsed();
    // Counted from what the reader reports, not from the loop above, so the printed number shows
    // how it judged the drafts and the stopped recordings.
    int editable = 0;
    for (const auto &e : second.entries)
        editable += e.canEdit ? 1 : 0;
    std::printf("scan of %d meetings (%d editable): first %lld ms, second %lld ms\n", int(second.entries.size()),
                editable, static_cast<long long>(cold), static_cast<long long>(warm));

    NoteTakerVault vault(QUrl::fromLocalFile(root));
    // Dated 2027, a year after the first of the others, so with the default count it is the newest
    // meeting in the vault.
    const auto recorded = vault.createMeeting(QStringLiteral("Long call"), QDateTime(QDate(2027, 1, 1), QTime(0, 0)),
                                              QStringLiteral("stopped"));
    // Each pass writes one fragment per source, so the default 600 makes 1200 audio files and as
    // many sidecars.
    for (int i = 0; i < fragments; ++i) {
        writeFragment(recorded.microphoneDirectoryURL, QStringLiteral("microphone"), i);
        writeFragment(recorded.systemDirectoryURL, QStringLiteral("system"), i);
    }
    // Restarted only now, so that writing the fragments is not counted.
    timer.restart();
    const auto context = io.draftContext(recorded.relativePath);
    std::printf("draft context of %d fragments: %lld ms, %d warnings\n", 2 * fragments,
                static_cast<long long>(timer.elapsed()), int(context.warnings.size()));
    std::printf("peak resident memory: %ld KiB\n", peakKilobytes());
    return 0;
}
