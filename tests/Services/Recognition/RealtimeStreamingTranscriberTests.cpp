/*
 * Runs the realtime recognition pieces against fakes, so neither a speech model nor saved
 * preferences are needed. The streaming test passes tones through a transcriber whose recording
 * library notes the loads and decode options, while a registry supplies the text for a known tone.
 * The warm-up test hands a transcriber and its running task to a shared controller, then reads the
 * outcome from the controller and from the shared logger. The remaining tests pin down summary
 * text, raw value parsing and the tuning built from preferences. The registry, controller and
 * logger are reached statically, so what a test leaves in them can reach the next one.
 */
#include "Errors/TranscriptionError.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "RecognitionFakes.h"
#include "Models/RealtimePreferences.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Services/DictationState/RealtimeDictationDeliveryMethod.h"
#include "Platform/Logging/AppLogger.h"
#include "Services/Recognition/RealtimeRunTuning.h"
#include "Services/Recognition/RealtimeSnapshotDiagnostics.h"
#include "Services/Recognition/RealtimeWarmupController.h"
#include "Services/Recognition/RealtimeStreamingTranscriber.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QPromise>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

TEST(RealtimeStreamingTranscriberTest, PreviewEmitsPartialsThenAFinalAndLoadsOnce)
{
    // The registry is static, so it is emptied before and after; a transcript left by another test
    // could otherwise answer for this audio.
    StandInTranscriptRegistry::clear();
    const QString folder = writeRecognitionModelFolder(makeTempDir() + QStringLiteral("/m"));
    auto library = std::make_shared<RecordingSpeechLibrary>();
    RecognitionEnvironment env = testEnvironment(library, folder);
    std::atomic<int> locations{0};
    bool failFirst = true;
    env.loadableQwenModelLocation = [&](TranscriptionModel) {
        // Counts each lookup, then fails only the first: std::exchange returns true once and
        // leaves false behind, so the second call gets a usable folder.
        ++locations;
        if (std::exchange(failFirst, false))
            throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
        return QwenModelLocation{folder, QStringLiteral("test/model")};
    };
    RealtimeStreamingTranscriber transcriber(TranscriptionModel::qwen3ASR06B4Bit, QStringLiteral("test/model"), env);
    // The load error travels through the future and is rethrown by waitForFinished. Nothing must
    // be kept from this attempt, or the transcribe below could not recover.
    EXPECT_THROW(transcriber.preload().waitForFinished(), TranscriptionError);

    const auto phrase = tone(3.0);
    StandInTranscriptRegistry::registerTranscript(phrase, QStringLiteral("今天 我们 开会 讨论 预算"));
    // 0.5 s of silence plus the 3.0 s tone makes 3.5 s, which is why the final segment must end at
    // 3.5. The registered transcript belongs to the tone alone, so the silence must not stop it
    // being matched.
    const auto audio = concat({silence(0.5), phrase}); // the recording is still going: open region
    const auto segments = transcriber.transcribe(audio, QStringLiteral("ctx"), true, 0.55).result();
    // ASSERT rather than EXPECT, because front() and back() on an empty list would be undefined
    // behaviour.
    ASSERT_GE(segments.size(), 2u);
    EXPECT_FALSE(segments.front().isFinal);
    EXPECT_TRUE(segments.back().isFinal);
    EXPECT_EQ(segments.back().text, QStringLiteral("今天 我们 开会 讨论 预算"));
    EXPECT_FLOAT_EQ(segments.back().endTime, 3.5f);
    EXPECT_EQ(library->calls.back().options.context, QStringLiteral("ctx"));
    EXPECT_EQ(library->calls.back().options.maxTokens, 448);
    EXPECT_FALSE(library->calls.back().options.language);
    EXPECT_TRUE(library->calls.back().options.keepWork) << "each pass's regions may go on from the last pass's work";

    // With the third argument false the partials are dropped and only the final remains. No
    // context is given this time, and the model loaded by the earlier call is used again.
    const auto again = transcriber.transcribe(audio, std::nullopt, false, 0.55).result();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].isFinal);
    EXPECT_EQ(library->loads, 1);
    // Two lookups are the failed preload and the first transcribe. The failed one threw before the
    // library was asked for a model, so loads stays at 1.
    EXPECT_EQ(locations, 2) << "the failed load was retried in full, the good one kept";
    StandInTranscriptRegistry::clear();
}

TEST(RealtimeSnapshotDiagnosticsTest, Summary)
{
    // With nothing recorded, the missing duration reads n/a rather than 0, so it can't be taken
    // for a very fast snapshot.
    EXPECT_EQ(RealtimeSnapshotDiagnostics::empty().summary(),
              QStringLiteral("firstSnapshot=false, firstPartial=false, firstFinal=false, lastDurationMs=n/a, "
                             "lastSegmentCount=0, totalBuffered=0, decodeWindow=0, activeStart=0, zeroSegmentRuns=0"));
    RealtimeSnapshotDiagnostics d;
    // The summary shows these times only as true or false, so one shared timestamp is enough for
    // all three.
    d.firstSnapshotStartedAt = d.firstPartialAt = d.firstFinalAt = QDateTime::currentDateTimeUtc();
    d.lastSnapshotDurationMs = 412;
    d.totalBufferedSampleCount = 1234567;
    EXPECT_TRUE(d.summary().startsWith(QStringLiteral("firstSnapshot=true, firstPartial=true, firstFinal=true, lastDurationMs=412")));
    EXPECT_TRUE(d.summary().contains(QStringLiteral("totalBuffered=1234567")));
}

TEST(RealtimeWarmupControllerTest, ReleasePublishesTheStatusAndLeavesNothingLoaded)
{
    // The controller is shared by the whole process. The test must leave it released, which the
    // last pass of the loop below does.
    RealtimeWarmupController &controller = RealtimeWarmupController::shared();
    auto transcriber = std::make_shared<RealtimeStreamingTranscriber>(
        TranscriptionModel::qwen3ASR06B4Bit, QStringLiteral("test/model"),
        testEnvironment(std::make_shared<RecordingSpeechLibrary>(), makeTempDir()));
    // The promise is started but left unfinished, so the future counts as running and a cancel can
    // be seen on it. It must outlive the checks: destroying an unfinished QPromise cancels its
    // future, which would make the cancellation check pass by itself.
    QPromise<void> warm;
    warm.start();
    QFuture<void> warmTask = warm.future();
    controller.adopt(RealtimeDictateEngine::qwen3ASR, transcriber, warmTask, RealtimeWarmState::prewarming());
    // Puts a known summary in the logger, so the later check shows that release replaced it with
    // the placeholder.
    AppLogger::shared().setLatestRealtimeSnapshotSummary(QStringLiteral("firstSnapshot=true"));

    // A failed state publishes its own message as the status, while the states in the table below
    // have fixed labels.
    controller.release(RealtimeWarmState::failed(QStringLiteral("预加载失败: 模型缺失")));
    EXPECT_EQ(AppLogger::shared().latestRealtimeStatus(), QStringLiteral("预加载失败: 模型缺失"));
    EXPECT_EQ(AppLogger::shared().latestRealtimeSnapshotSummary(), QStringLiteral("暂无"));
    EXPECT_FALSE(controller.transcriber());
    EXPECT_FALSE(controller.engine());
    EXPECT_FALSE(controller.hasWarmTask());
    EXPECT_TRUE(warmTask.isCanceled()) << "the warm task is cancelled, not just forgotten";
    EXPECT_EQ(controller.warmState(), RealtimeWarmState::failed(QStringLiteral("预加载失败: 模型缺失")));

    const std::pair<RealtimeWarmState, const char *> labels[] = {
        {RealtimeWarmState::disabled(), "未启用"}, {RealtimeWarmState::prewarming(), "预热中"}, {RealtimeWarmState::ready(), "已就绪"}};
    // Nothing is held by now, so these passes also show that a release with no transcriber or task
    // still publishes the status.
    for (const auto &[state, label] : labels) {
        controller.release(state);
        EXPECT_EQ(AppLogger::shared().latestRealtimeStatus(), QString::fromUtf8(label));
    }
    warm.finish();
}

TEST(RealtimeVocabularyTest, DeliveryMethodRawValuesMatchExactly)
{
    EXPECT_EQ(realtimeDictationDeliveryMethodFromRawValue(QStringLiteral("pasteCGEvent")),
              RealtimeDictationDeliveryMethod::pasteCGEvent);
    // Only the first letter differs from the accepted value, so matching is case-sensitive and an
    // unknown value gives nullopt instead of a fallback method.
    EXPECT_EQ(realtimeDictationDeliveryMethodFromRawValue(QStringLiteral("PasteCGEvent")), std::nullopt);
    EXPECT_EQ(realtimeDictationDeliveryMethodFromRawValue(QString()), std::nullopt);
    // Round trip: each method is turned into its raw value and parsed back, so a spelling changed
    // on one side only is caught.
    for (auto m : {RealtimeDictationDeliveryMethod::directTextField, RealtimeDictationDeliveryMethod::clipboardOnly,
                   RealtimeDictationDeliveryMethod::pasteAppleScript})
        EXPECT_EQ(realtimeDictationDeliveryMethodFromRawValue(rawValue(m)), m);
}

TEST(RealtimeVocabularyTest, TuningReadsThePreferencesAtEachUse)
{
    // Both preference objects share one in-memory store, so the test starts from defaults and
    // leaves nothing on disk.
    auto defaults = std::make_shared<InMemoryUserDefaults>(QVariantMap{});
    RealtimePreferences realtime(defaults);
    TranscriptionPreferences transcription(defaults, std::make_shared<InMemoryCredentialStore>());
    realtime.setRealtimePreviewAggressiveness(RealtimePreviewAggressiveness::fast);
    realtime.setRealtimePunctuationMode(RealtimePunctuationMode::off);
    transcription.setQwen3ASRSystemPrompt(QStringLiteral("  人名：张三\n"));

    RealtimeRunTuning t = RealtimeRunTuning::fromPreferences(realtime, transcription);
    EXPECT_EQ(t.previewAggressiveness, RealtimePreviewAggressiveness::fast);
    EXPECT_EQ(t.punctuationMode, RealtimePunctuationMode::off);
    // The spaces and newline around the user's prompt are trimmed. That prompt reaches only the
    // final decode; the preview keeps its own default context.
    EXPECT_EQ(t.finalDecodeContext, QStringLiteral("人名：张三"));
    EXPECT_EQ(t.previewDecodeContext, TranscriptionPreferences::defaultRealtimeQwen3ASRSystemPrompt);
    EXPECT_EQ(t.previewPauseMilliseconds(), 350);
    EXPECT_EQ(t.lookBackSamples(), 3200);

    // A prompt of only whitespace trims to nothing and becomes nullopt, not an empty context. The
    // tuning is built again because the change is looked for in a fresh call.
    transcription.setQwen3ASRSystemPrompt(QStringLiteral(" \n"));
    EXPECT_EQ(RealtimeRunTuning::fromPreferences(realtime, transcription).finalDecodeContext, std::nullopt);
}
