#include "Errors/TranscriptionError.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "RecognitionFakes.h"
#include "Services/Recognition/RealtimeSnapshotDiagnostics.h"
#include "Services/Recognition/RealtimeStreamingTranscriber.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

TEST(RealtimeStreamingTranscriberTest, PreviewEmitsPartialsThenAFinalAndLoadsOnce)
{
    StandInTranscriptRegistry::clear();
    const QString folder = writeRecognitionModelFolder(makeTempDir() + QStringLiteral("/m"));
    auto library = std::make_shared<RecordingSpeechLibrary>();
    RecognitionEnvironment env = testEnvironment(library, folder);
    std::atomic<int> locations{0};
    bool failFirst = true;
    env.loadableQwenModelLocation = [&](TranscriptionModel) {
        ++locations;
        if (std::exchange(failFirst, false))
            throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
        return QwenModelLocation{folder, QStringLiteral("test/model")};
    };
    RealtimeStreamingTranscriber transcriber(TranscriptionModel::qwen3ASR06B4Bit, QStringLiteral("test/model"), env);
    EXPECT_THROW(transcriber.preload().waitForFinished(), TranscriptionError);

    const auto phrase = tone(3.0);
    StandInTranscriptRegistry::registerTranscript(phrase, QStringLiteral("今天 我们 开会 讨论 预算"));
    const auto audio = concat({silence(0.5), phrase}); // the recording is still going: open region
    const auto segments = transcriber.transcribe(audio, QStringLiteral("ctx"), true, 0.55).result();
    ASSERT_GE(segments.size(), 2u);
    EXPECT_FALSE(segments.front().isFinal);
    EXPECT_TRUE(segments.back().isFinal);
    EXPECT_EQ(segments.back().text, QStringLiteral("今天 我们 开会 讨论 预算"));
    EXPECT_FLOAT_EQ(segments.back().endTime, 3.5f);
    EXPECT_EQ(library->calls.back().options.context, QStringLiteral("ctx"));
    EXPECT_EQ(library->calls.back().options.maxTokens, 448);
    EXPECT_FALSE(library->calls.back().options.language);

    const auto again = transcriber.transcribe(audio, std::nullopt, false, 0.55).result();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].isFinal);
    EXPECT_EQ(library->loads, 1);
    EXPECT_EQ(locations, 2) << "the failed load was retried in full, the good one kept";
    StandInTranscriptRegistry::clear();
}

TEST(RealtimeSnapshotDiagnosticsTest, Summary)
{
    EXPECT_EQ(RealtimeSnapshotDiagnostics::empty().summary(),
              QStringLiteral("firstSnapshot=false, firstPartial=false, firstFinal=false, lastDurationMs=n/a, "
                             "lastSegmentCount=0, totalBuffered=0, decodeWindow=0, activeStart=0, zeroSegmentRuns=0"));
    RealtimeSnapshotDiagnostics d;
    d.firstSnapshotStartedAt = d.firstPartialAt = d.firstFinalAt = QDateTime::currentDateTimeUtc();
    d.lastSnapshotDurationMs = 412;
    d.totalBufferedSampleCount = 1234567;
    EXPECT_TRUE(d.summary().startsWith(QStringLiteral("firstSnapshot=true, firstPartial=true, firstFinal=true, lastDurationMs=412")));
    EXPECT_TRUE(d.summary().contains(QStringLiteral("totalBuffered=1234567")));
}
