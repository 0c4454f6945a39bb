#pragma once
#include "Models/AudioSlice.h"
#include "Platform/Core/CancellationToken.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace brintovale {

class UnifiedTranscriptionEngine;
struct BackgroundASRResult;
struct DictationBackgroundASRSnapshot;
struct DictationRequest;
struct DictationSessionDependencies;
struct DictationSessionSettings;

// The session ports that reach the recognition engine: the recording's length,
// one-pass and long recognition, the tail left by background recognition and
// the engine's one-shot context. Main thread; the engine works on its own pool.
class DictationRecognitionBindings {
public:
    using Progress = std::function<void(const QString &)>;
    // Cuts a recording into slices of at most maxSeconds whose starts lie
    // (maxSeconds - overlapSeconds) apart, reporting the share written so far.
    using Slicer = std::function<QCoro::Task<QList<AudioSlice>>(const QString &url, double maxSeconds,
                                                               double overlapSeconds,
                                                               std::function<void(double)> progress,
                                                               CancellationToken token)>;

    struct Config {
        UnifiedTranscriptionEngine *engine = nullptr; // the shared engine when absent
        // The long road of the cloud model slices the recording; without a slicer
        // that road fails with a slicing error.
        Slicer slicer;
        // The running run's cancellation (see DictationSessionDependencies).
        std::shared_ptr<CancellationToken> runCancellation;
    };

    // Fills duration, transcribe, transcribeLong, transcribeTail,
    // configureQwenContext and clearQwenContext.
    static void bind(DictationSessionDependencies &deps, Config config);

    // Seconds of audio in the file; a length that is not a finite number at or
    // above zero, or a file that cannot be read, fails with invalidDuration.
    static double duration(const QString &url);

    static QCoro::Task<QString> transcribe(UnifiedTranscriptionEngine &engine, QString url, QString model,
                                           Progress progress, CancellationToken token = {});
    static QCoro::Task<QString> transcribeLong(UnifiedTranscriptionEngine &engine, Slicer slicer, QString url,
                                               QString model, Progress progress, CancellationToken token = {});
    // The cloud model's long road: 55-second slices overlapping by 0.8 s,
    // recognised one after another and joined by their overlap. Slice files are
    // removed on every way out.
    static QCoro::Task<QString> transcribeLongCloudRecording(UnifiedTranscriptionEngine &engine, Slicer slicer,
                                                             QString url, Progress progress,
                                                             CancellationToken token = {});
    // Never fails: every problem answers nothing.
    static QCoro::Task<std::optional<QString>> transcribeTail(UnifiedTranscriptionEngine &engine,
                                                              std::vector<float> samples,
                                                              std::optional<QString> context,
                                                              std::optional<QString> language, QString model);
    // The context the recogniser gets for this run, or none (which clears it).
    static std::optional<QString> qwenContext(const DictationSessionSettings &settings, const DictationRequest &request,
                                              const QString &model, double duration);

    // What the recorder's background recognition hands the session.
    static DictationBackgroundASRSnapshot backgroundSnapshot(const BackgroundASRResult &result,
                                                             std::optional<std::vector<float>> remainingPCM,
                                                             std::optional<QString> context,
                                                             std::optional<QString> language);
};

} // namespace brintovale
