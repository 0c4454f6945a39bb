// Usage: bench_notetaker_playback_inventory [minutes] [fragmentSeconds]
// Writes a meeting of the given length (default 120 minutes) as fragments of the given
// length (default 10 s, the longest a sidecar may place) for a microphone and a system
// source, 16 kHz mono CAF with their ".timing.json" sidecars, then times the meeting's
// playback inventory three times (the first with a cold listing) and reports the peak
// resident size.
#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdio>
#include <sndfile.h>
#include <sys/resource.h>
#include <vector>

using namespace brintovale;

namespace {

// Lays out a synthetic meeting on disk, fills in a NoteTakerMeeting that points at its folders,
// and has the inventory assembled from it three times. The meeting's two source folders are the
// link between the halves: the writer fills them, and the inventory is given the same meeting. All
// fragments are written before the first timer starts, so none of that work is in the printed
// times. This rate sets both the audio written and the figures in the sidecars.
constexpr int kRate = 16000;

// Writes the audio and its sidecar under one stem, such as /000012.caf and /000012.timing.json.
// The end time is worked out from the whole number of frames rather than from seconds, so it
// matches the audio: 1.00005 s is cut to 16000 frames, and the sidecar then says exactly 1 s.
void writeFragment(const QString &folder, int index, const QString &source, double start, double seconds)
{
    const QString stem = folder + QString::asprintf("/%06d", index);
    const qint64 frames = qint64(seconds * kRate);
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(stem + ".caf").constData(), SFM_WRITE, &info);
    std::vector<short> silence(size_t(frames), 0);
    sf_writef_short(f, silence.data(), frames);
    sf_close(f);
    QFile sidecar(stem + ".timing.json");
    sidecar.open(QIODevice::WriteOnly);
    sidecar.write(QJsonDocument(QJsonObject{{"source", source},
                                            {"frameCount", frames},
                                            {"sampleRate", kRate},
                                            {"estimatedSessionStart", start},
                                            {"estimatedSessionEnd", start + double(frames) / kRate}})
                      .toJson(QJsonDocument::Compact));
}

} // namespace

int main(int argc, char **argv)
{
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 120;
    const double piece = argc > 2 ? std::atof(argv[2]) : 10.0;
    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/playback-inventory-bench-XXXXXX"));
    // Symbolic links are resolved before the meeting's paths are built from the root, so the root
    // and the paths below it share one spelling.
    const QString root = QFileInfo(temporary.path()).canonicalFilePath();
    NoteTakerMeeting meeting;
    meeting.relativePath = QStringLiteral("raw/meetings/bench");
    meeting.folderURL = root + u'/' + meeting.relativePath;
    meeting.microphoneDirectoryURL = meeting.folderURL + QStringLiteral("/audio/microphone");
    meeting.systemDirectoryURL = meeting.folderURL + QStringLiteral("/audio/system");
    QDir().mkpath(meeting.microphoneDirectoryURL);
    QDir().mkpath(meeting.systemDirectoryURL);
    // Rounds down: 120 minutes in 10 s pieces are 720 fragments per source, while 7 s pieces give
    // 1028 and leave the last 4 s without audio.
    const int count = int(minutes * 60 / piece);
    for (int i = 0; i < count; ++i) {
        writeFragment(meeting.microphoneDirectoryURL, i, QStringLiteral("microphone"), i * piece, piece);
        // The system source runs a quarter of a second behind, so the two sources' fragments
        // overlap without sharing start times. With the defaults its last one ends at 7200.25 s.
        writeFragment(meeting.systemDirectoryURL, i, QStringLiteral("system"), i * piece + 0.25, piece);
    }
    std::printf("meeting: %d minutes, %d fragments of %.1f s per source\n", minutes, count, piece);
    // The timer and the result belong to one pass, so each list is freed before the next is
    // assembled.
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        const auto found = NoteTakerPlaybackInventory::assemble(meeting, root, std::nullopt, QString());
        std::printf("inventory run %d: %zu descriptors in %lld ms\n", run + 1, found.size(),
                    static_cast<long long>(timer.elapsed()));
    }
    rusage usage{};
    // This peak spans the whole process, so it also counts the buffers used to write the
    // fragments.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident: %ld MiB\n", usage.ru_maxrss / 1024);
    return 0;
}
