// Bookkeeping cost of the realtime preview per pass: buffering, window copy, projection
// and diagnostics, with a recognizer that answers at once, as the recording grows.
#include "Platform/SpeechModels/StreamingSegment.h"
#include "Services/Recognition/RealtimeDictationCoordinator.h"
#include "Services/Recognition/RealtimeSegmentSource.h"
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPromise>
#include <cstdio>

using namespace brintovale;

namespace {

// Each answer is two segments that split the audio at its midpoint: 32,000 samples give 0 to 1 s
// and 1 to 2 s. The numbers at their ends overlap between calls, so the second segment of one
// answer carries the number of the first segment in the next.
class InstantSource : public RealtimeSegmentSource {
public:
    int calls = 0;
    QFuture<std::vector<StreamingSegment>> transcribe(std::vector<float> audio, std::optional<QString>, bool, double) override
    {
        ++calls;
        const float seconds = float(audio.size()) / 16000.0f;
        QPromise<std::vector<StreamingSegment>> p;
        p.start();
        p.addResult(std::vector<StreamingSegment>{{QStringLiteral("今天我们开会讨论预算"), 0, seconds * 0.5f, true, calls},
                                                  {QStringLiteral("还有下周的安排"), seconds * 0.5f, seconds, false, calls + 1}});
        // The future is finished before it is returned. A promise destroyed without this call
        // would leave its future cancelled.
        p.finish();
        return p.future();
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("BRINTOVALE_UNIT_TEST_HOST", "1"); // keep the log quiet
    for (int minutes : {1, 10}) {
        auto source = std::make_shared<InstantSource>();
        // Declared before the coordinator because the scheduler below captures it by reference, so
        // it must outlive it.
        std::vector<std::function<void()>> due;
        // The delay is ignored: a callback waits in the queue until the loop below fires it, so no
        // real pause enters the figures.
        RealtimeDictationCoordinator::Scheduler manual = [&](int, std::function<void()> fn) {
            due.push_back(std::move(fn));
            return RealtimeDictationCoordinator::TimerHandle(new int(0), [](void *p) { delete static_cast<int *>(p); });
        };
        RealtimeRunTuning tuning;
        tuning.previewAggressiveness = RealtimePreviewAggressiveness::fast;
        RealtimeDictationCoordinator c(DictationMode::dictate, RealtimeDictateEngine::qwen3ASR, source, {},
                                       [tuning] { return tuning; }, {}, manual);
        c.start();
        const std::vector<float> block(2048, 0.1f);
        // Whole blocks only: one minute gives 960,000 / 2,048 = 468 blocks, hence 156 passes.
        const qint64 blocks = qint64(minutes) * 60 * 16000 / 2048;
        QElapsedTimer timer;
        qint64 passNs = 0;
        int passes = 0;
        for (qint64 i = 0; i < blocks; ++i) {
            c.appendAudioSamples(block);
            if (i % 3 != 2) // one preview pass per 3 blocks (384 ms of audio)
                continue;
            timer.start();
            // Fire the preview loop's pending pause, then let the decode answer arrive.
            auto fire = std::move(due);
            // Emptied before the callbacks run, as one that schedules again appends here and then
            // waits for the next pass.
            due.clear();
            for (auto &fn : fire)
                fn();
            QCoreApplication::processEvents();
            passNs += timer.nsecsElapsed();
            ++passes;
        }
        std::printf("realtime preview pass over %2d min of audio: %7.3f ms per pass (%d passes, %d decodes)\n", minutes,
                    double(passNs) / 1e6 / passes, passes, source->calls);
        c.cancel(false);
    }
    return 0;
}
