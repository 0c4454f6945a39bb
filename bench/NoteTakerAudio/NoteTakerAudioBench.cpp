// Usage: bench_notetaker_audio [minutes] [folder]
// Writes a meeting of the given length (default 60) as 30-second fragments: a 48 kHz
// mono microphone and a 48 kHz stereo system source with gaps between fragments,
// then times one preparation (both tracks, the mix, hashing and publication) and a
// second, reused one.
#include "Services/NoteTaker/Audio/NoteTakerContinuousAudio.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <sndfile.h>
#include <sys/resource.h>
#include <vector>

using namespace brintovale;

namespace {

// Fills a meeting folder with sine-wave WAV fragments and builds the matching list of playback
// descriptors, microphone and system in turn. The same folder and list then go to prepareNow()
// twice, so the second call meets whatever the first left on disk, and its reused flag is printed
// beside its time. The descriptors repeat the start and length that each file was written with, so
// the two must be changed together.
void writeFragment(const QString &path, int channels, qint64 frames, double phase)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    // Holds 4800 interleaved frames, 0.1 s at 48 kHz, so memory stays small whatever the
    // fragment's length. A 30 s microphone fragment takes 300 passes, a 28 s system fragment 280.
    std::vector<float> buffer(size_t(4800 * channels));
    for (qint64 done = 0; done < frames;) {
        const qint64 n = std::min<qint64>(4800, frames - done);
        // The angle counts from the start of the file, not of the block, so the wave runs on
        // smoothly across blocks. The first channel is a tone of about 382 Hz and the second has
        // twice that frequency.
        for (qint64 i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                buffer[size_t(i * channels + c)] = 0.3f * float(std::sin(phase + double(done + i) * 0.05 * (c + 1)));
        sf_writef_float(f, buffer.data(), n);
        done += n;
    }
    sf_close(f);
}

} // namespace

int main(int argc, char **argv)
{
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/vault-bench-XXXXXX"));
    // A folder given by the caller is kept after the run; the temporary one is deleted at exit.
    const QString meeting = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    QDir().mkpath(meeting + "/audio/microphone");
    QDir().mkpath(meeting + "/audio/system");
    std::vector<MeetingAudioPlaybackDescriptor> list;
    const double fragment = 30.0;
    // 60 minutes give i from 0 to 119, so 120 fragments for each source and 240 descriptors.
    for (int i = 0; i * fragment < minutes * 60.0; ++i) {
        const QString mic = meeting + QStringLiteral("/audio/microphone/%1.wav").arg(i, 4, 10, QLatin1Char('0'));
        const QString sys = meeting + QStringLiteral("/audio/system/%1.wav").arg(i, 4, 10, QLatin1Char('0'));
        writeFragment(mic, 1, qint64(fragment * 48000), i);
        writeFragment(sys, 2, qint64((fragment - 2) * 48000), i * 2.0);
        MeetingAudioPlaybackDescriptor m;
        m.url = mic;
        m.source = NoteTakerAudioSource::microphone;
        m.sessionStart = i * fragment;
        m.duration = fragment;
        list.push_back(m);
        // Starts as a copy of the microphone's descriptor, so a field not set below has the same
        // value in both.
        MeetingAudioPlaybackDescriptor s = m;
        s.url = sys;
        s.source = NoteTakerAudioSource::system;
        // For i = 1 the microphone covers 30 to 60 s and the system source 31 to 59 s, which
        // leaves two silent seconds between neighbouring system fragments.
        s.sessionStart = i * fragment + 1.0; // a second of silence on each side
        s.duration = fragment - 2;
        list.push_back(s);
    }
    const double meetingSeconds = minutes * 60.0;
    QElapsedTimer timer;
    timer.start();
    const auto result = NoteTakerContinuousAudio::prepareNow(meeting, list);
    const double first = double(timer.nsecsElapsed()) / 1e9;
    timer.restart();
    const auto again = NoteTakerContinuousAudio::prepareNow(meeting, list);
    const double reuse = double(timer.nsecsElapsed()) / 1e9;
    // The peak covers the whole process so far, the writing of the fragments included; Linux gives
    // it in KiB, hence the division by 1024.
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("meeting %.0f s, %zu fragments: prepare %.2f s (%.0fx real time), reuse %.2f s (reused=%d), "
                "mix %.0f s, peak RSS %ld MiB\n",
                meetingSeconds, list.size(), first, meetingSeconds / first, reuse, int(again.reused),
                result.finalAudio ? result.finalAudio->duration : 0.0, usage.ru_maxrss / 1024);
    return 0;
}
