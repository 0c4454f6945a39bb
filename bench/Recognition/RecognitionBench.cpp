// Engine overhead per second of audio with the stand-in recognizer: reading and
// resampling the file, chunking at pauses, the bookkeeping of the retry path, and
// background chunking of a live feed. The stand-in's decode is only a digest and an
// energy check, so what is measured is the engine's own cost.
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Services/Recognition/BackgroundChunkTranscriber.h"
#include "Services/Recognition/Qwen3ASRProvider.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "tests/Support/ReadyFuture.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <cstdio>
#include <qcoro/qcorotask.h>

using namespace brintovale;

namespace {

// Speech-like audio: 4 s phrases with syllable dips, separated by 1 s pauses.
std::vector<float> speechLike(double seconds, int rate)
{
    // The pattern repeats every 5 s: at t = 0.2 the tone sounds, 0.45 falls in a syllable dip and
    // 4.2 in the pause between phrases.
    std::vector<float> out(size_t(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        const double inPhrase = std::fmod(t, 5.0);
        const bool voiced = inPhrase < 4.0 && std::fmod(t, 0.5) < 0.4;
        // Gaps hold a faint hum rather than zeros. Its peak of 0.0005 still comes to about 16
        // steps once written as 16-bit samples.
        out[i] = voiced ? float(0.2 * std::sin(2 * M_PI * 180 * t)) : 0.0005f * float(std::sin(2 * M_PI * 50 * t));
    }
    return out;
}

// Writes 16-bit PCM behind a 44-byte header, repeating the one signal in every channel. The whole
// file is built in memory first.
void writeWav(const QString &path, const std::vector<float> &mono, int rate, int channels)
{
    QByteArray b;
    auto u32 = [&](quint32 v) { char c[4]; qToLittleEndian(v, c); b.append(c, 4); };
    auto u16 = [&](quint16 v) { char c[2]; qToLittleEndian(v, c); b.append(c, 2); };
    // Sizes in the header are 32-bit. Ten minutes of 44.1 kHz stereo take 26,460,000 x 2 x 2 =
    // 105,840,000 bytes, which fits.
    const quint32 bytes = quint32(mono.size() * channels * 2);
    // The RIFF size leaves out its own first 8 bytes, hence 36 plus the data rather than 44.
    b += "RIFF"; u32(36 + bytes); b += "WAVE"; b += "fmt "; u32(16); u16(1); u16(quint16(channels));
    u32(quint32(rate)); u32(quint32(rate * channels * 2)); u16(quint16(channels * 2)); u16(16);
    b += "data"; u32(bytes);
    for (float s : mono) {
        // Samples must lie within -1 to 1 to fit 16 bits; the tone's peak of 0.2 becomes 6553.
        const qint16 v = qint16(std::lround(s * 32767));
        for (int c = 0; c < channels; ++c) { char x[2]; qToLittleEndian(v, x); b.append(x, 2); }
    }
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(b);
}

// Lays out the smallest model directory the benchmark needs: stub JSON and merges files, and a
// weights file with a single tensor.
void writeModel(const QString &dir)
{
    QDir().mkpath(dir);
    auto put = [&](const char *name, const QByteArray &data) {
        QFile f(dir + QLatin1Char('/') + QLatin1String(name));
        f.open(QIODevice::WriteOnly);
        f.write(data);
    };
    put("config.json", "{}");
    put("vocab.json", "{}");
    put("merges.txt", "a b\n");
    const QByteArray header = R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    QByteArray st(8, '\0');
    // A safetensors file opens with the length of its JSON header as a little-endian 64-bit
    // number. It is taken from the header itself, so the text can be edited freely, but the four
    // data bytes must keep matching data_offsets.
    qToLittleEndian<quint64>(quint64(header.size()), reinterpret_cast<uchar *>(st.data()));
    put("model.safetensors", st + header + QByteArray(4, '\0'));
}

// For example, 3 s of work over 600 s of audio is 5 ms per audio second.
double perSecondMs(qint64 elapsedNs, double audioSeconds) { return double(elapsedNs) / 1e6 / audioSeconds; }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString model = dir.filePath(QStringLiteral("model"));
    writeModel(model);
    StandInTranscriptRegistry::setPlaceholderEnabled(true);

    // The replaced lookups send every model to the directory written above and report it as
    // downloaded. They are set before the environment is handed to the engine and, further down,
    // to the background transcriber.
    RecognitionEnvironment env = RecognitionEnvironment::standard();
    env.library = std::make_shared<StandInSpeechModelLibrary>();
    env.modelDirectory = [&]() -> QString { return dir.filePath(QStringLiteral("root")); };
    env.isDownloaded = [](TranscriptionModel) { return true; };
    env.loadableQwenModelLocation = [model](TranscriptionModel) { return QwenModelLocation{model, QStringLiteral("bench/model")}; };
    UnifiedTranscriptionEngine engine(UnifiedTranscriptionEngine::Ports{env, {}, {}});
    // Done before any clock starts, so initialization stays out of the figures.
    engine.initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});

    const double seconds = 600;
    const auto audio = speechLike(seconds, 44100);
    const QString stereo = dir.filePath(QStringLiteral("long.wav"));
    writeWav(stereo, audio, 44100, 2);

    QElapsedTimer t;
    t.start();
    const auto samples = AudioFileReader::readMono(stereo);
    const qint64 readNs = t.nsecsElapsed();

    // The same samples as the file was made from, generated again before the clock restarts, so
    // only the resampler is timed.
    const auto native = speechLike(seconds, 44100);
    t.restart();
    const auto resampled = AudioFileReader::resample(native, 44100, 16000);
    const qint64 resampleNs = t.nsecsElapsed();

    t.restart();
    const auto bounds = Qwen3ASRProvider::findChunkBoundaries(samples, 16000, 30, 15, 0.8, 3);
    const qint64 chunkNs = t.nsecsElapsed();

    t.restart();
    // The engine is given the file's path, not the samples read above. This call and the next
    // differ only in their two flags, which are swapped.
    const RecognitionResult chunked =
        engine.transcribeStructuredWithRetryBlocking({stereo, stereo, 0, 0, 0}, 0, 3, true, 30, false, {});
    const qint64 chunkedNs = t.nsecsElapsed();

    t.restart();
    const RecognitionResult speakers =
        engine.transcribeStructuredWithRetryBlocking({stereo, stereo, 0, 0, 0}, 0, 3, false, 30, true, {});
    const qint64 speakersNs = t.nsecsElapsed();

    // Background chunking of a live 16 kHz feed in 2,048-sample blocks, decodes answered at once.
    BackgroundChunkTranscriber background(
        [](std::vector<float> s, std::optional<QString>, std::optional<QString>) {
            // The answer is the chunk's sample count as text, in a future that is already
            // complete.
            return brintovale::test::readyFuture(std::optional<QString>(QString::number(s.size())));
        },
        env);
    background.start(DictationMode::dictate);
    t.restart();
    for (size_t i = 0; i < samples.size(); i += 2048) {
        // The last block may be short, and a subspan reaching past the end would be undefined, so
        // the count is clamped to what is left.
        background.appendSamples(std::span<const float>(samples).subspan(i, std::min<size_t>(2048, samples.size() - i)));
        // Nothing else runs the event loop while the feed is pushed in, so answers to a pending
        // chunk get their chance to arrive here.
        if (background.hasChunkInFlight())
            QCoreApplication::processEvents();
    }
    // Waits in a nested event loop until the coroutine completes, so the closing work counts
    // towards the feed's time.
    const auto result = QCoro::waitFor(background.finalize());
    const qint64 backgroundNs = t.nsecsElapsed();

    std::printf("audio: %.0f s (44.1 kHz stereo 16-bit WAV)\n", seconds);
    std::printf("read + resample to 16 kHz mono: %8.3f ms per audio second\n", perSecondMs(readNs, seconds));
    std::printf("  of which resampling alone:       %8.3f ms per audio second\n", perSecondMs(resampleNs, seconds));
    // Boundaries include both ends, so there is one chunk fewer than entries.
    std::printf("chunk boundaries (%zu chunks):     %8.3f ms per audio second\n", bounds.size() - 1, perSecondMs(chunkNs, seconds));
    std::printf("chunked transcription via engine:  %8.3f ms per audio second (%lld utterances)\n",
                perSecondMs(chunkedNs, seconds), qint64(chunked.utterances.size()));
    std::printf("speaker-segmented via engine:      %8.3f ms per audio second (%lld utterances)\n",
                perSecondMs(speakersNs, seconds), qint64(speakers.utterances.size()));
    std::printf("background chunking of live feed:  %8.3f ms per audio second (%lld chunks)\n",
                perSecondMs(backgroundNs, seconds), result ? qint64(result->chunks.size()) : 0);
    return 0;
}
