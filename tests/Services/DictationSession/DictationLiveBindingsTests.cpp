/*
 * Exercises the functions that plug working services into a dictation session: settings,
 * recognition, post-processing, delivery and agent routing. Some tests call those static functions
 * directly; others let bind fill a DictationSessionDependencies and then call the resulting port,
 * as a session would. Coroutines are driven to their end with runTask, and errorText turns a
 * thrown error into a string that can be compared. The tests that register transcripts share the
 * static StandInTranscriptRegistry: a transcript has to be registered for a set of samples before
 * they are recognised, and the registry is cleared at the start and end so nothing carries over.
 */
#include <gtest/gtest.h>

#include "Errors/AudioError.h"
#include "Models/AISkill.h"
#include "Models/AgentPreferences.h"
#include "Models/AudioPreferences.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/VocabularyPromptSnapshot.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Pasteboard/FakePasteboard.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Platform/Workspace/RunningApplication.h"
#include "Services/Delivery/DictationDeliveryReport.h"
#include "Services/Agents/AgentRouter.h"
#include "Services/Agents/ClipboardFallbackAdapter.h"
#include "Platform/Core/MainThread.h"
#include "Services/DictationSession/DictationAgentRouting.h"
#include "Services/DictationSession/DictationDeliveryBindings.h"
#include "Services/DictationSession/DictationPostProcessingBindings.h"
#include "Services/DictationSession/DictationRecognitionBindings.h"
#include "Services/DictationSession/DictationSessionDependencies.h"
#include "Services/DictationSession/DictationSessionError.h"
#include "Services/DictationSession/DictationSessionSettings.h"
#include "Services/LanguageModels/ActiveSkillSnapshot.h"
#include "Services/LanguageModels/AskAnythingRequest.h"
#include "Services/LanguageModels/TextPostProcessor.h"
#include "SessionTestSupport.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Returns the path so that a call can be nested in the expression under test. An empty vector is
// allowed and gives a readable file of zero length, which the duration test relies on.
QString wav(const QString &name, const std::vector<float> &samples)
{
    const QString path = makeTempDir() + QLatin1Char('/') + name;
    writeFloatWav(path, samples);
    return path;
}

// Starts from a snapshot of the built-in skills and swaps only the active dictation skill, so a
// test can pick the policy it needs.
ActiveSkillSnapshot skillsWithActive(const AISkill &active)
{
    ActiveSkillSnapshot s = ActiveSkillSnapshot::capture(AISkill::allBuiltIn());
    s.activeDictateSkill = active;
    // Has to come after the assignment: the fields derived from the active skill would otherwise
    // still describe the one that capture chose.
    s.deriveFromActiveDictateSkill();
    return s;
}

} // namespace

// Covers fields that follow a preference set here, such as the target language, next to fields
// with no preference set here, such as the model, Ask Anything post-processing and direct
// injection. The two cases differ only in the active skill and the vocabulary count.
TEST(LiveSettings, ForcedFieldsIgnoreTheirPreferencesAndThresholdsComeFromTheDictatePolicy)
{
    // One store backs all three preference objects, and each test run starts with it empty.
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    AudioPreferences audio(defaults);
    PostProcessingPreferences post(defaults);
    AgentPreferences agent(defaults);
    audio.setEnableAudioPreservation(true);
    post.setEnableDictatePostProcessing(true);
    post.setEnableTranslatePostProcessing(false);
    post.setTargetLanguage(QStringLiteral("ja"));
    agent.setAgentModeEnabled(true);

    // The first three members are input; the rest are the expected settings. terms becomes the
    // count in the vocabulary snapshot, so 3 must give hasVocabulary true and 0 must give false.
    struct Case {
        const char *name;
        ActiveSkillSnapshot skills;
        int terms;
        bool raw;
        double seconds;
        qint64 characters;
        bool vocabulary;
    };
    // The refine skill yields skip thresholds of 5 seconds and 20 characters. The raw skill turns
    // on rawASRMode and brings both thresholds to zero.
    const Case cases[] = {
        {"refine preset", skillsWithActive(AISkill::builtInDictateRefine()), 3, false, 5.0, 20, true},
        {"raw preset, empty vocabulary", skillsWithActive(AISkill::builtInDictateRawASR()), 0, true, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Skills and vocabulary are handed over as callables that hold their own copies, but the
        // preferences go in as plain pointers, so those objects have to outlive sources.
        DictationSessionSettings::LiveSources sources{&audio, &post, &agent, [s = c.skills] { return s; },
                                                      [t = c.terms] { return VocabularyPromptSnapshot{{}, {}, t}; }};
        const DictationSessionSettings s = DictationSessionSettings::live(sources);
        EXPECT_EQ(s.model, QStringLiteral("qwen3-asr-0.6b-4bit"));
        EXPECT_TRUE(s.preserveAudio);
        EXPECT_TRUE(s.dictatePostProcessing);
        EXPECT_FALSE(s.translatePostProcessing);
        EXPECT_TRUE(s.askAnythingPostProcessing);
        EXPECT_EQ(s.targetLanguage, QStringLiteral("ja"));
        EXPECT_TRUE(s.agentModeEnabled);
        EXPECT_FALSE(s.directInjection);
        EXPECT_EQ(s.hasVocabulary, c.vocabulary);
        EXPECT_EQ(s.rawASRMode, c.raw);
        EXPECT_EQ(s.shortAudioSkipSeconds, c.seconds);
        EXPECT_EQ(s.shortAudioSkipCharacters, c.characters);
    }
}

// Zero-length audio is a valid answer of 0.0, not an error. A file with the wrong content and a
// path that does not exist must both surface as the same invalidDuration kind, so callers need not
// tell them apart.
TEST(RecognitionBindings, DurationAcceptsZeroAndRefusesWhatIsNotAudio)
{
    EXPECT_EQ(DictationRecognitionBindings::duration(wav(QStringLiteral("empty.wav"), {})), 0.0);
    EXPECT_DOUBLE_EQ(DictationRecognitionBindings::duration(wav(QStringLiteral("a.wav"), silence(1.25))), 1.25);
    const QString text = makeTempDir() + QStringLiteral("/notes.wav");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not audio at all");
    // QFile buffers its writes; closing puts the bytes on disk before duration opens the path.
    f.close();
    // The second path adds a suffix to the first, so it names a file that was never created.
    for (const QString &path : QStringList{text, text + QStringLiteral(".missing")}) {
        try {
            DictationRecognitionBindings::duration(path);
            ADD_FAILURE() << "no error for " << path.toStdString();
        } catch (const DictationSessionError &e) {
            EXPECT_EQ(e.kind(), DictationSessionError::Kind::invalidDuration);
        }
    }
}

TEST(RecognitionBindings, DurationOfCompressedRecordingComesFromFFmpeg)
{
    // libsndfile cannot open AAC in an MP4 container.
    const QString m4a = sourcePath("tests/fixtures/audio/tone-1.5s.m4a");
    // The tolerance is needed because AAC is coded in fixed-size frames with padding, so the
    // reported length need not be exactly 1.5 seconds.
    EXPECT_NEAR(DictationRecognitionBindings::duration(m4a), 1.5, 0.05);
}

// Runs three ports over one engine: whole-file transcription, tail transcription from samples in
// memory, and the context setup that influences later transcriptions.
TEST(RecognitionBindings, TranscribeTailAndContextGoThroughTheEngine)
{
    StandInTranscriptRegistry::clear();
    StandInEngine e;
    DictationSessionDependencies deps;
    // The binding receives a raw engine pointer while e keeps ownership, so e has to stay alive as
    // long as the ports in deps are used.
    DictationRecognitionBindings::bind(deps, {e.engine.get(), {}, {}});

    // The same vector is registered and written to the WAV file, so the transcript is found only
    // if the samples still match after the trip through the file.
    const auto speech = concat({silence(0.3), tone(1.2), silence(0.3)});
    StandInTranscriptRegistry::registerTranscript(speech, QStringLiteral("今天天气很好"));
    const QString path = wav(QStringLiteral("dictation.wav"), speech);
    EXPECT_EQ(runTask(deps.transcribe(path, QStringLiteral("qwen3-asr-0.6b-4bit"), {})), QStringLiteral("今天天气很好"));

    // A different pitch and length keep these samples distinct from the speech above, so the
    // answer cannot come from the first registration.
    const auto tail = tone(0.8, 330);
    StandInTranscriptRegistry::registerTranscript(tail, QStringLiteral("下雨"));
    EXPECT_EQ(runTask(deps.transcribeTail(tail, std::nullopt, std::nullopt, QStringLiteral("qwen3-asr-0.6b-4bit"))),
              std::optional<QString>(QStringLiteral("下雨")));

    // Silence echoes the recogniser's context, which shows what the context ports left.
    StandInTranscriptRegistry::setEchoContextOnSilence(true);
    const QString quiet = wav(QStringLiteral("quiet.wav"), silence(3));
    DictationRequest dictate;
    dictate.mode = DictationMode::dictate;
    DictationSessionSettings settings;
    // Set by hand because DictationSessionSettings::live reports false for this field.
    settings.directInjection = true;
    runTask(deps.configureQwenContext(settings, dictate, QStringLiteral("qwen3-asr-0.6b-4bit"), 3));
    const QString injected = runTask(deps.transcribe(quiet, QStringLiteral("qwen3-asr-0.6b-4bit"), {}));
    // "prefs prompt" is the context left when nothing is injected. The injected text is only
    // required to be different and not empty, so its wording can change without breaking the test.
    EXPECT_NE(injected, QStringLiteral("prefs prompt"));
    EXPECT_FALSE(injected.isEmpty());

    // The live settings never inject; neither does Ask Anything or a model that is not Qwen3-ASR.
    DictationRequest ask = dictate;
    ask.mode = DictationMode::askAnything;
    // Each row breaks one condition for injection and keeps the other two: the setting, the
    // request mode, then the model.
    const struct {
        DictationSessionSettings settings;
        DictationRequest request;
        QString model;
    } cleared[] = {{DictationSessionSettings{}, dictate, QStringLiteral("qwen3-asr-0.6b-4bit")},
                   {settings, ask, QStringLiteral("qwen3-asr-0.6b-4bit")},
                   {settings, dictate, QStringLiteral("doubao-sentence-recognition")}};
    for (const auto &c : cleared) {
        // Injects a context first on every pass, so the next call has something to clear. Without
        // this, a configureQwenContext that did nothing would still pass from the second row on.
        runTask(deps.configureQwenContext(settings, dictate, QStringLiteral("qwen3-asr-0.6b-4bit"), 3));
        runTask(deps.configureQwenContext(c.settings, c.request, c.model, 3));
        EXPECT_EQ(runTask(deps.transcribe(quiet, QStringLiteral("qwen3-asr-0.6b-4bit"), {})), QStringLiteral("prefs prompt"))
            << c.model.toStdString();
    }
    StandInTranscriptRegistry::clear();
}

// A tail is optional: when the model is not downloaded the function answers nullopt. A thrown
// error would escape runTask and fail the test.
TEST(RecognitionBindings, TailAnswersNothingWhenTheEngineCannotStart)
{
    StandInEngine e(/*downloaded=*/false);
    const auto answer = runTask(DictationRecognitionBindings::transcribeTail(*e.engine, tone(0.8), std::nullopt,
                                                                             std::nullopt, QStringLiteral("qwen3-asr-0.6b-4bit")));
    EXPECT_FALSE(answer.has_value());
}

// Follows a long recording through slicing, recognition of each slice, joining and removal of the
// slice files, then repeats it with a cancellation and with a slicer that returns nothing.
TEST(RecognitionBindings, LongCloudRecordingIsSlicedRecognisedAndJoinedByOverlap)
{
    StandInTranscriptRegistry::clear();
    StandInEngine e;
    const QString recording = wav(QStringLiteral("long.wav"), silence(1));
    const QString slicesDir = makeTempDir(QStringLiteral("slices"));
    // The stray newline and spaces must be trimmed, and "world", which ends the first text and
    // starts the second, must be kept once: "hello world" and "world again" join to "hello world
    // again".
    const QStringList texts{QStringLiteral("hello world\n"), QStringLiteral(" world again ")};

    QList<double> asked;
    // Stands in for the audio slicer: it records the limits it was asked for, writes real slice
    // files and registers a transcript for each, so the engine can recognise them afterwards.
    auto slicer = [&](const QString &url, double maxSeconds, double overlap, std::function<void(double)> progress,
                      CancellationToken) -> QCoro::Task<QList<AudioSlice>> {
        asked << maxSeconds << overlap;
        QList<AudioSlice> slices;
        for (int i = 0; i < texts.size(); ++i) {
            // The pitch depends on the index, 200 for the first slice and 300 for the second, so
            // each slice finds its own transcript.
            const auto samples = tone(0.6, 200 + 100 * i);
            StandInTranscriptRegistry::registerTranscript(samples, texts[i]);
            const QString path = slicesDir + QStringLiteral("/long_55s_slice_%1.wav").arg(i + 1);
            writeFloatWav(path, samples);
            // Slices start 54.2 seconds apart, which is 55 minus the 0.8 overlap: the first spans
            // 0 to 55 and the second 54.2 to 109.2. These are nominal positions; each file holds
            // only 0.6 seconds of tone.
            slices.append({path, url, i, i * 54.2, i * 54.2 + 55});
            // With two slices this reports 0.5 and then 1.0, the source of the 50 and 100 percent
            // messages expected below.
            progress(double(i + 1) / texts.size());
        }
        co_return slices;
    };
    QStringList progress;
    std::mutex mutex;
    auto report = [&](const QString &t) {
        // Lets the callback run on whichever thread reports progress. The list is read without the
        // lock only after runTask has returned.
        std::lock_guard lock(mutex);
        progress << t;
    };

    const QString text = runTask(
        DictationRecognitionBindings::transcribeLong(*e.engine, slicer, recording, QStringLiteral("doubao-sentence-recognition"), report));
    EXPECT_EQ(text, QStringLiteral("hello world again"));
    // Holding exactly one pair also shows that the slicer ran once, and that it ran although the
    // recording lasts just one second. Later calls append to the same list, so this check has to
    // stay ahead of them.
    EXPECT_EQ(asked, (QList<double>{55, 0.8}));
    EXPECT_TRUE(progress.contains(QStringLiteral("正在切片 (50)%")));
    EXPECT_TRUE(progress.contains(QStringLiteral("正在切片 (100)%")));
    EXPECT_TRUE(QDir(slicesDir).isEmpty()) << "slice files are removed";
    EXPECT_TRUE(QFileInfo::exists(recording)) << "the recording stays";

    // Cancelled while the second slice is recognised: an error, and still no slice left behind.
    CancellationSource source;
    // Triggers on the progress text that names segment 2, so the first slice has been handled and
    // both slice files exist when the cancellation arrives.
    auto cancelOnSecond = [&](const QString &t) {
        if (t.contains(QStringLiteral("第 2 段")))
            source.cancel();
    };
    const QString cancelled = errorText([&] {
        runTask(DictationRecognitionBindings::transcribeLongCloudRecording(*e.engine, slicer, recording, cancelOnSecond,
                                                                          source.token()));
    });
    EXPECT_EQ(cancelled, QStringLiteral("cancelled"));
    // The slicer wrote both files again for this run, so an empty directory shows that cleanup
    // also happens when the work ends in an error.
    EXPECT_TRUE(QDir(slicesDir).isEmpty());

    // An empty slice list must raise an AudioError; returning an empty transcript would look like
    // a recording without speech.
    auto none = [](const QString &, double, double, std::function<void(double)>, CancellationToken)
        -> QCoro::Task<QList<AudioSlice>> { co_return QList<AudioSlice>{}; };
    try {
        runTask(DictationRecognitionBindings::transcribeLongCloudRecording(*e.engine, none, recording, {}));
        ADD_FAILURE() << "no error without slices";
    } catch (const AudioError &err) {
        EXPECT_EQ(err.localizedDescription(), QStringLiteral("音频切片失败: 长录音切片结果为空"));
    }
    StandInTranscriptRegistry::clear();
}

// An unchanged outcome answers with the raw text and a processed one with the new text.
TEST(PostProcessingBindings, OutcomesMapToAnswersAndAFallbackIsAFailure)
{
    const QString raw = QStringLiteral("原文");
    const auto error = TextPostProcessorError::timeout();
    EXPECT_EQ(DictationPostProcessingBindings::portAnswer(PostProcessOutcome::unchanged(PostProcessUnchangedReason::disabled), raw), raw);
    EXPECT_EQ(DictationPostProcessingBindings::portAnswer(PostProcessOutcome::processed(QStringLiteral("改写"), std::nullopt), raw),
              QStringLiteral("改写"));
    // rawFallback carries usable text, yet portAnswer must throw its error just as it does for
    // failed, so the session learns that processing did not succeed.
    for (const auto &outcome : {PostProcessOutcome::rawFallback(raw, error), PostProcessOutcome::failed(error)}) {
        try {
            DictationPostProcessingBindings::portAnswer(outcome, raw);
            ADD_FAILURE() << "no error";
        } catch (const TextPostProcessorError &e) {
            EXPECT_EQ(e, error);
        }
    }
}

TEST(PostProcessingBindings, PortsRunTheProcessorOffTheMainThread)
{
    // Both values are atomic because the handler may write them from another thread, and shared so
    // that the handler's copy refers to the same objects.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto onMain = std::make_shared<std::atomic<bool>>(false);
    auto mainThread = QThread::currentThread();
    // Plays the language model: it counts the call, notes whether it ran on the test's thread, and
    // answers with a fixed prefix plus the last two characters of the user message.
    PostProcessLLMHandler handler = [calls, onMain, mainThread](const PostProcessLLMInvocation &inv) {
        ++*calls;
        if (QThread::currentThread() == mainThread)
            *onMain = true;
        return PostProcessLLMResponse{QStringLiteral("改写：") + inv.userMessage.right(2), std::nullopt};
    };
    const TextPostProcessor::Ports ports = test::postProcessorPorts(AIProviderSettings{});
    TextPostProcessor processor(handler, ports, nullptr);

    DictationSessionDependencies deps;
    DictationPostProcessingBindings::bind(deps, {&processor, [] { return ActiveSkillSnapshot::capture(AISkill::allBuiltIn()); }, {}, {}});
    const QString text = QStringLiteral("今天我们讨论一下下周的发布计划和测试安排好吗");
    const QString processed = runTask(deps.process(text, DictationMode::dictate, std::nullopt, 10));
    // Only the prefix is compared, which is enough to show that the answer came from the handler.
    EXPECT_TRUE(processed.startsWith(QStringLiteral("改写："))) << processed.toStdString();
    EXPECT_EQ(calls->load(), 1);
    EXPECT_FALSE(onMain->load());

    // Raw recognition asks for no rewriting: the port answers the text itself.
    DictationPostProcessingBindings::bind(
        deps, {&processor, [] { return skillsWithActive(AISkill::builtInDictateRawASR()); }, {}, {}});
    EXPECT_EQ(runTask(deps.preprocessAskAnything(text, 10)), text);
    // The count has not moved since the previous check, so the text came back without a call to
    // the handler.
    EXPECT_EQ(calls->load(), 1);
}

// Drives deliverWithContext through a table of ladder results and checks three things: the report
// or error, the context the ladder received, and the delivery method that was noted.
TEST(DeliveryBindings, LadderResultsBecomeReportsAndTheRungIsNoted)
{
    FakePasteboard pasteboard;
    using Method = RealtimeDictationDeliveryMethod;
    using Outcome = DictationDeliveryOutcome;
    // clipboardAfter is placed on the pasteboard before delivery and stands for what it holds once
    // the ladder has run, since the fake ladder writes nothing itself.
    struct Case {
        const char *name;
        bool headless;
        Method method;
        bool verified;
        std::optional<QString> clipboardAfter;
        std::optional<DictationDeliveryReport> report; // none: the port fails
    };
    const QString text = QStringLiteral("你好");
    // Both paste methods count as confirmed even with verified false. For clipboardOnly an
    // unverified result depends on the pasteboard: holding "你好", the delivered text, gives
    // clipboardAvailable, while other text or nothing makes the port fail.
    const Case cases[] = {
        {"headless", true, Method::pasteCGEvent, true, std::nullopt, DictationDeliveryReport{Outcome::unconfirmedDelivery, RecoveryDisposition::attention}},
        {"paste", false, Method::pasteCGEvent, false, std::nullopt, DictationDeliveryReport{Outcome::confirmedDelivery, RecoveryDisposition::background}},
        {"scripted paste", false, Method::pasteAppleScript, false, std::nullopt, DictationDeliveryReport{Outcome::confirmedDelivery, RecoveryDisposition::background}},
        {"clipboard verified", false, Method::clipboardOnly, true, std::nullopt, DictationDeliveryReport{Outcome::clipboardAvailable, RecoveryDisposition::background}},
        {"clipboard proven on a second look", false, Method::clipboardOnly, false, text, DictationDeliveryReport{Outcome::clipboardAvailable, RecoveryDisposition::background}},
        {"clipboard holds something else", false, Method::clipboardOnly, false, QStringLiteral("别的"), std::nullopt},
        {"clipboard empty", false, Method::clipboardOnly, false, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.clearContents();
        if (c.clipboardAfter)
            pasteboard.setString(*c.clipboardAfter);
        // Taken after the pasteboard has been prepared, so the set-up is not counted as a write
        // made by the delivery.
        const int writesBefore = pasteboard.writes;
        int ladderCalls = 0;
        std::optional<DictationDeliveryBindings::LadderContext> seen;
        std::vector<std::optional<TranscriptionRecord::DeliveryMethod>> noted;
        DictationDeliveryBindings::Config config;
        // Captures the loop's locals by reference, which holds because runTask finishes the
        // coroutine before the iteration ends.
        config.ladder = [&](const QString &, const DictationDeliveryBindings::LadderContext &ctx)
            -> QCoro::Task<DictationDeliveryBindings::LadderResult> {
            ++ladderCalls;
            seen = ctx;
            co_return DictationDeliveryBindings::LadderResult{c.method, c.verified, true};
        };
        config.pasteboard = [&]() -> Pasteboard & { return pasteboard; };
        config.frontmostApplication = [] {
            RunningApplication app;
            app.bundleIdentifier = QStringLiteral("org.example.editor");
            return std::optional<RunningApplication>(app);
        };
        config.noteDeliveryMethod = [&](auto m) { noted.push_back(m); };
        const QUuid event = QUuid::createUuid();
        // An ASSERT inside this lambda leaves only the lambda, not the test. For rows without a
        // report, the ASSERT fails if delivery returns normally where an error is expected.
        const QString error = errorText([&] {
            const auto report = runTask(DictationDeliveryBindings::deliverWithContext(config, text, c.headless, DictationMode::translate, event));
            ASSERT_TRUE(c.report);
            EXPECT_EQ(report, *c.report);
        });
        if (!c.report) {
            EXPECT_EQ(error, QStringLiteral("剪贴板写入失败"));
        }
        // A headless request must skip the ladder, the pasteboard and the noted method altogether.
        // The remaining checks need a ladder context, so this row stops here.
        if (c.headless) {
            EXPECT_EQ(ladderCalls, 0);
            EXPECT_EQ(pasteboard.writes, writesBefore);
            EXPECT_TRUE(noted.empty());
            continue;
        }
        // Guards the dereferences that follow: the context is set only if the ladder was called.
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->frontmostBundleID, QStringLiteral("org.example.editor"));
        EXPECT_EQ(seen->mode, DictationMode::translate);
        EXPECT_EQ(seen->sourceEventID, event);
        // Applies to the failing rows too: the method is noted exactly once even when the port
        // then reports a clipboard error.
        ASSERT_EQ(noted.size(), 1u);
        EXPECT_EQ(noted[0], DictationDeliveryBindings::recordMethod(c.method));
    }
}

// The deliver port takes no mode or event, and with no ladder configured it answers
// unconfirmedDelivery even for an interactive request, leaving the pasteboard untouched.
TEST(DeliveryBindings, PlainDeliveryDeliversNothing)
{
    FakePasteboard pasteboard;
    DictationSessionDependencies deps;
    DictationDeliveryBindings::Config config;
    config.pasteboard = [&]() -> Pasteboard & { return pasteboard; };
    config.frontmostApplication = [] { return std::optional<RunningApplication>(); };
    DictationDeliveryBindings::bind(deps, config);
    EXPECT_EQ(runTask(deps.deliver(QStringLiteral("文本"), DictationRequest::Execution::interactive)),
              DictationDeliveryOutcome::unconfirmedDelivery);
    EXPECT_EQ(pasteboard.writes, 0);
}

// Checks the mapping on its own first, then a whole dispatch through a router written as a lambda.
TEST(AgentRouting, OutcomesMapToDispatches)
{
    using K = DictationAgentRouting::Outcome::Kind;
    auto outcome = [](K kind, QString output = {}) {
        DictationAgentRouting::Outcome o;
        o.kind = kind;
        o.output = std::move(output);
        return o;
    };
    EXPECT_EQ(DictationAgentRouting::map(outcome(K::sentWithOutput, QStringLiteral("done"))),
              (DictationAgentDispatch{true, QStringLiteral("done")}));
    // Partial output is kept for the user, but the dispatch does not count as accepted.
    EXPECT_EQ(DictationAgentRouting::map(outcome(K::partialOutput, QStringLiteral("half"))),
              (DictationAgentDispatch{false, QStringLiteral("half")}));
    // An outcome without output maps to nullopt, not to an empty string.
    EXPECT_EQ(DictationAgentRouting::map(outcome(K::sent)), (DictationAgentDispatch{true, std::nullopt}));
    auto failed = outcome(K::fellBackToClipboard);
    // The error travels as an exception_ptr and map rethrows it, so the original message reaches
    // the caller unchanged.
    failed.error = std::make_exception_ptr(std::runtime_error("agent busy"));
    EXPECT_EQ(errorText([&] { DictationAgentRouting::map(failed); }), QStringLiteral("agent busy"));

    // The router gets the composed message and feeds the handler.
    QString message;
    QStringList output;
    DictationAgentRouting::Router router = [&](const QString &m, DictationAgentRouting::OutputHandler h, CancellationToken)
        -> QCoro::Task<DictationAgentRouting::Outcome> {
        message = m;
        // Output sent through the handler stays separate from the final result: the list below
        // holds "step 1" and not "ok".
        h(QStringLiteral("step 1"));
        DictationAgentRouting::Outcome o;
        o.kind = DictationAgentRouting::Outcome::Kind::sentWithOutput;
        o.output = QStringLiteral("ok");
        co_return o;
    };
    AskAnythingRequest request;
    request.instruction = QStringLiteral("修一下这个测试");
    const auto dispatch = runTask(DictationAgentRouting::dispatch(router, request, [&](const QString &t) { output << t; }));
    EXPECT_TRUE(dispatch.accepted);
    // Looks for the instruction inside the message, since the router receives a composed text that
    // may hold more than the instruction.
    EXPECT_TRUE(message.contains(QStringLiteral("修一下这个测试")));
    EXPECT_EQ(output, QStringList{QStringLiteral("step 1")});
    // An empty router means that no agent is available, and dispatch must answer with the matching
    // error.
    EXPECT_EQ(errorText([&] { runTask(DictationAgentRouting::dispatch({}, request, {})); }),
              DictationAgentRouting::noAgentMessage());
}

// Sends a request through an AgentRouter wrapped by live, first with an agent that is found and
// then with none.
TEST(AgentRouting, LiveRouteRunsTheAgentOffTheMainThread)
{
    // An agent that answers on its own thread; the route maps its outcome for the session.
    struct ThreadAgent : AgentAdapter {
        ThreadAgent() : AgentAdapter(QStringLiteral("Codex"), QStringLiteral("terminal")) {}
        // Reports the agent as present, so the router can choose it under the "auto" preference.
        bool detect() override { return true; }
        DispatchResult dispatch(const QString &text, const AgentDispatchContext &context) override
        {
            // Records the thread on which the router calls the adapter; the test reads it once the
            // dispatch is complete.
            offMain = !isMainThread();
            context.onTerminalOutput(QStringLiteral("live"));
            return DispatchResult::sentWithOutput(text.right(3));
        }
        std::atomic<bool> offMain{false};
    };
    auto agent = std::make_shared<ThreadAgent>();
    // Collects what the clipboard fallback would copy. It must stay empty while an agent accepts
    // the request.
    QStringList copied;
    auto router = std::make_shared<AgentRouter>(AgentRouter::Adapters{agent},
                                                std::make_shared<ClipboardFallbackAdapter>([&](const QString &t) { copied << t; }),
                                                [] { return QStringLiteral("auto"); });
    // Replaces the hook with one that does nothing, so routing here does not depend on any
    // resolver cache.
    router->clearResolverCache = [] {};
    AskAnythingRequest request;
    request.instruction = QStringLiteral("abcxyz");
    std::atomic<int> outputs{0};
    const auto dispatch = runTask(DictationAgentRouting::dispatch(DictationAgentRouting::live(router), request,
                                                                  [&](const QString &) { ++outputs; }));
    EXPECT_TRUE(dispatch.accepted);
    EXPECT_EQ(outputs.load(), 1);
    EXPECT_TRUE(agent->offMain.load());
    EXPECT_TRUE(copied.isEmpty());

    // Nothing detected: the text is on the clipboard and the session sees the agent error.
    auto empty = std::make_shared<AgentRouter>(AgentRouter::Adapters{},
                                               std::make_shared<ClipboardFallbackAdapter>([&](const QString &t) { copied << t; }),
                                               [] { return QStringLiteral("claude-code"); });
    empty->clearResolverCache = [] {};
    EXPECT_EQ(errorText([&] { runTask(DictationAgentRouting::dispatch(DictationAgentRouting::live(empty), request, {})); }),
              QStringLiteral("claude not found"));
    // The fallback copied the text once, yet the dispatch still ended in an error: saving the text
    // does not count as reaching an agent.
    EXPECT_EQ(copied.size(), 1);
}
