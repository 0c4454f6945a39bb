// The post-meeting run of a two-voice meeting on the real speech library: the speaker
// models installed where the application looks for them (random-weight networks made
// by PyTorch) and Silero's voice-activity network. The speaker labels of the run come
// from the networks (the log says they ran, never the energy regions); speaker models
// of eight bytes, or none, stop the run with the text that says why.
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Services/FileJobs/ImportedFileTranscribing.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "tests/Services/NoteTakerRuntime/RuntimeFixtures.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/MeetingFixtureVault.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// What a test keeps of a run. Both values are filled in before runMeeting returns, because the
// vault's runtime, job manager and pipeline are local to that function. The utterances stay empty
// when the run leaves no readable artifact.
struct MeetingRun {
    NoteTakerPostMeetingCoordinator::Record record;
    QJsonArray utterances;
};

// One stopped meeting (the talk on the microphone, half a second later on the system
// audio) run through the file pipeline and the recognition layer on the library.
MeetingRun runMeeting(const QString &work, const std::vector<float> &talk, const QString &models)
{
    const QString root = work + QStringLiteral("/vault");
    QDir().mkpath(root);
    const NoteTakerMeeting meeting = NoteTakerVault(QUrl::fromLocalFile(root))
                                         .createMeeting(QStringLiteral("Two voices"), QDateTime(QDate(2026, 12, 15), QTime(9, 0)),
                                                        QStringLiteral("stopped"));
    // Both sources carry the same talk, and only the start differs: a word at 4.0 s on the
    // microphone is at 4.5 s on the system track.
    writeFragments(meeting.microphoneDirectoryURL, QStringLiteral("microphone"), talk, 0.0);
    writeFragments(meeting.systemDirectoryURL, QStringLiteral("system"), talk, 0.5);
    {
        // Opening for writing and closing at the end of the block leaves an empty transcript in
        // place before the runtime loads the meeting.
        QFile transcript(meeting.transcriptURL);
        transcript.open(QIODevice::WriteOnly);
    }

    // The recognizer is the library's stand-in (every voiced stretch reads "words");
    // diarization and voice activity are the library's own defaults.
    StandInTranscriptRegistry::clear();
    // The registry is static, so it is shared by the tests of one process. It is cleared before
    // this fallback is set and again after the run, so that neither an older entry nor this one
    // reaches another test.
    StandInTranscriptRegistry::setVoicedFallback(QStringLiteral("words"));
    // The speaker models are looked up in the given folder when the library asks for them, so what
    // a test put in that folder decides whether the run can label speakers.
    auto library = std::make_shared<Qwen3SpeechModelLibrary>(
        [] { return QString(); }, [models] { return Qwen3SpeechModelLibrary::findSpeakerModels(models); });
    library->setDefaultVoiceActivityModel([models] { return Qwen3SpeechModelLibrary::findVoiceActivityModel(models); });
    const QString model = writeRecognitionModelFolder(work + QStringLiteral("/model"));
    // Every setting the engine would ask the application for is answered here with a fixed value:
    // the model counts as downloaded, there is no prompt context or language hint, and refreshing
    // does nothing. The result therefore doesn't depend on the settings of the machine.
    RecognitionEnvironment env;
    env.library = library;
    env.modelDirectory = [models]() -> QString { return models; };
    env.promptContext = [] { return std::optional<QString>(); };
    env.languageHint = [] { return std::optional<QString>(); };
    env.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    env.applyModelDownloadEnvironment = [] {};
    env.isDownloaded = [](TranscriptionModel) { return true; };
    env.refreshNow = [] {};
    // Whatever model is asked for, the answer is the folder written above.
    env.loadableQwenModelLocation = [model](TranscriptionModel) { return QwenModelLocation{model, QStringLiteral("test/model")}; };
    env.diarizationSource = [] { return SpeechModelSource{}; };
    env.forcedAlignerSource = [] { return SpeechModelSource{}; };
    env.readAudio = &RecognitionEnvironment::readAudioFile;
    // The engine, pipeline, job manager and runtime are declared in the order they depend on each
    // other. The later ones hold references or pointers to the earlier ones, and reverse
    // destruction takes the users away first.
    UnifiedTranscriptionEngine engine(UnifiedTranscriptionEngine::Ports{env, {}, {}});

    Pipeline::Dependencies deps;
    // Each call makes a new transcriber, but they all work on the one engine above.
    deps.importedEngineProvider = [&engine] { return std::make_shared<EngineImportedFileTranscriber>(engine); };
    deps.transcriptStore = std::make_shared<TranscriptStore>(
        work + QStringLiteral("/Transcripts"), TranscriptStore::Ports{{}, [] { return QStringLiteral("Qwen3-ASR 0.6B (4-bit)"); }});
    Pipeline pipeline(deps);
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = work + QStringLiteral("/spool");
    // A track job is one audio file, so the path and its source URL go in as lists of one element.
    // The pipeline's output is returned to the job manager, and its events go to the job's
    // callback.
    config.runner = [&pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                                TranscriptionJobManager::EventCallback onEvent) {
        return pipeline.runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options, onEvent);
    };
    config.cancelRunner = [&pipeline] { pipeline.cancel(); };
    TranscriptionJobManager jobs(config);

    NoteTakerRuntime runtime(root, std::nullopt, [&jobs] { return &jobs; });
    runtime::finish(runtime.loadForActivation());
    runtime::finish(runtime.open(meeting.relativePath));
    MeetingRun out;
    // A fatal gtest assertion needs a function returning void. This one returns a value, so it
    // records the failure and leaves by hand.
    if (!runtime.transcription()) {
        ADD_FAILURE() << runtime.transcriptionIssueText().toStdString();
        return out;
    }
    runtime::finish(runtime.startSelectedTranscription(false));
    out.record = runtime.transcription()->record();
    // A run that was stopped may have no artifact. The utterances then stay empty, which is what
    // the test of broken models expects.
    if (out.record.artifact) {
        QFile artifact(meeting.folderURL + u'/' + out.record.artifact->relativePath);
        if (artifact.open(QIODevice::ReadOnly))
            out.utterances =
                QJsonDocument::fromJson(artifact.readAll()).object().value("result").toObject().value("utterances").toArray();
    }
    // A track still running after the run ended asks the main thread for work: serve it.
    EXPECT_TRUE(waitUntil([&] { return !jobs.isProcessing(); }, 120000));
    // Waits for the pipeline as well as the job manager, since the pipeline and the engine it uses
    // are destroyed when this function returns.
    pipeline.waitForIdle();
    StandInTranscriptRegistry::clear();
    return out;
}

} // namespace

// Checks the labels from two sides: their form in the artifact, and the log lines telling which
// method produced them. The labels alone could not show that the networks were used.
TEST(MeetingSpeakerNetworks, TheRunsSpeakerLabelsComeFromTheSpeakerNetworks)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("--version")}) == 0);
    BRINTOVALE_REQUIRE_SERVICE("python3-torch (random speaker models)", canMakeSpeakerModels());
    const TwoVoiceTurns talk = twoVoicesTakingTurns(20);
    ASSERT_FALSE(talk.audio.empty());
    const QString work = makeTempDir(QStringLiteral("speaker-networks"));
    const QString models = work + QStringLiteral("/Models");
    QString error;
    ASSERT_TRUE(installRandomSpeakerModels(models, &error)) << error.toStdString();
    // Silero's network goes into the same folder as the speaker models, because runMeeting
    // searches that one folder for both.
    BRINTOVALE_REQUIRE_SERVICE("Silero's weights (scripts/install-deps fetches them)", installSileroModel(models));

    // Capture starts before the run, so that the line about loading the networks is caught too.
    LiveLogCapture log;
    const MeetingRun run = runMeeting(work, talk.audio, models);
    ASSERT_EQ(run.record.phase, NoteTakerPostMeetingCoordinator::Phase::correcting)
        << run.record.error.value_or(QString()).toStdString();
    ASSERT_FALSE(run.utterances.isEmpty());
    // The source prefix is required: microphone:spk_0 matches, a bare spk_0 does not.
    static const QRegularExpression label(QStringLiteral("^(microphone|system):spk_\\d+$"));
    QSet<QString> sources;
    for (const QJsonValue &value : run.utterances) {
        const QString l = value.toObject().value("diarizationLabel").toString();
        EXPECT_TRUE(label.match(l).hasMatch()) << l.toStdString();
        // Keeps the part before the first colon, so system:spk_1 counts as system. The set then
        // holds one entry per source, however many speakers each has.
        sources.insert(l.section(u':', 0, 0));
    }
    EXPECT_EQ(sources.size(), 2) << "both sources diarized";
    EXPECT_FALSE(log.matching(QStringLiteral("loaded the speaker networks from")).isEmpty());
    EXPECT_GE(log.matching(QStringLiteral("speaker networks ran: ")).size(), 2) << "one run of the networks per source";
    EXPECT_TRUE(log.matching(QStringLiteral("fall back to energy")).isEmpty()) << log.lines().join('\n').toStdString();
}

// Speaker models of eight bytes, or none at all, stop the run with the reason (the
// files incomplete; the models named, and where they are downloaded): no turn is
// labelled by anything but the networks.
TEST(MeetingSpeakerNetworks, BrokenOrMissingSpeakerModelsStopTheRunSayingWhy)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("--version")}) == 0);
    const TwoVoiceTurns talk = twoVoicesTakingTurns(12);
    ASSERT_FALSE(talk.audio.empty());
    // Each case lists fragments that must all appear in the run's error. Matching fragments leaves
    // the rest of the wording free to change.
    struct Case {
        const char *name;
        bool eightBytes;
        QStringList said;
    } cases[] = {
        {"eight-byte models", true, {QStringLiteral("不完整或不兼容")}},
        {"no models", false,
         {QStringLiteral("说话人区分模型未安装"), QStringLiteral("Pyannote Diarization"),
          Qwen3SpeechModelLibrary::speakerEmbeddingRepositoryID()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the files installed for the first cannot turn up in the
        // one that must have none.
        const QString work = makeTempDir(QStringLiteral("speaker-models"));
        const QString models = work + QStringLiteral("/Models");
        // The folder exists in both cases, so "no models" means an empty folder, not an absent
        // one.
        QDir().mkpath(models);
        if (c.eightBytes)
            installStandInSpeakerModels(models);
        LiveLogCapture log;
        const MeetingRun run = runMeeting(work, talk.audio, models);
        EXPECT_NE(run.record.phase, NoteTakerPostMeetingCoordinator::Phase::correcting);
        EXPECT_TRUE(run.utterances.isEmpty()) << "no labels from anything else";
        // A run without an error gives an empty string here, and the search for each fragment
        // below then fails.
        const QString error = run.record.error.value_or(QString());
        for (const QString &part : c.said)
            EXPECT_TRUE(error.contains(part)) << part.toStdString() << " not in: " << error.toStdString() << "\n"
                                              << log.lines().join('\n').toStdString();
        EXPECT_TRUE(log.matching(QStringLiteral("speaker networks ran: ")).isEmpty());
    }
}
