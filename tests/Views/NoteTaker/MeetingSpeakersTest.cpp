// The post-meeting run of a meeting in which two voices take turns on each source, with
// its track jobs going through the file-transcription pipeline and the recognition
// layer as the application composes them (the speech library's stand-ins recognise,
// a test diarizer tells the voices apart by pitch): each source ends with one speaker
// per voice.
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Services/FileJobs/ImportedFileTranscribing.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "tests/Services/NoteTakerRuntime/RuntimeFixtures.h"
#include "tests/Support/MeetingFixtureVault.h"
#include "tests/Support/PitchStandInDiarizer.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <set>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

// Both voices are recognised as the same text, so the speaker labels are the only thing that
// separates them. The test works out from the time of each utterance who was speaking, then checks
// that voices and labels pair up one to one within each source.
TEST(MeetingSpeakers, TwoVoicesTakingTurnsOnEachSourceBecomeTwoSpeakersPerSource)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("--version")}) == 0);
    const TwoVoiceTurns talk = twoVoicesTakingTurns(60);
    ASSERT_FALSE(talk.audio.empty());
    const QString work = makeTempDir(QStringLiteral("speakers"));
    const QString root = work + QStringLiteral("/vault");
    QDir().mkpath(root);
    const NoteTakerMeeting meeting = NoteTakerVault(QUrl::fromLocalFile(root))
                                         .createMeeting(QStringLiteral("Two voices"), QDateTime(QDate(2026, 12, 15), QTime(9, 0)),
                                                        QStringLiteral("stopped"));
    // The same talk is written for both sources, with the system track starting half a second
    // later. The loop over the utterances takes that half second off again.
    writeFragments(meeting.microphoneDirectoryURL, QStringLiteral("microphone"), talk.audio, 0.0);
    writeFragments(meeting.systemDirectoryURL, QStringLiteral("system"), talk.audio, 0.5);
    {
        QFile transcript(meeting.transcriptURL);
        ASSERT_TRUE(transcript.open(QIODevice::WriteOnly));
    }

    // The recognition layer on the stand-in speech library: every voiced stretch reads "words".
    StandInTranscriptRegistry::clear();
    // Set after the clear, which would otherwise remove it. The registry is static, so it is
    // cleared once more at the end of the test.
    StandInTranscriptRegistry::setVoicedFallback(QStringLiteral("words"));
    const QString model = writeRecognitionModelFolder(work + QStringLiteral("/model"));
    // Fixed answers for everything the engine would ask the application, so no user setting or
    // download plays a part.
    RecognitionEnvironment env;
    env.library = std::make_shared<PitchDiarizingStandInLibrary>(); // the voices told apart by pitch
    env.modelDirectory = [model]() -> QString { return model + QStringLiteral("/models-root"); };
    env.promptContext = [] { return std::optional<QString>(); };
    env.languageHint = [] { return std::optional<QString>(); };
    env.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    env.applyModelDownloadEnvironment = [] {};
    env.isDownloaded = [](TranscriptionModel) { return true; };
    env.refreshNow = [] {};
    env.loadableQwenModelLocation = [model](TranscriptionModel) { return QwenModelLocation{model, QStringLiteral("test/model")}; };
    env.diarizationSource = [] { return SpeechModelSource{}; };
    env.forcedAlignerSource = [] { return SpeechModelSource{}; };
    env.readAudio = &RecognitionEnvironment::readAudioFile;
    // Declared before the pipeline, job manager and runtime, which reach it by reference, directly
    // or through one another. They are destroyed in reverse order.
    UnifiedTranscriptionEngine engine(UnifiedTranscriptionEngine::Ports{env, {}, {}});

    Pipeline::Dependencies deps;
    deps.importedEngineProvider = [&engine] { return std::make_shared<EngineImportedFileTranscriber>(engine); };
    deps.transcriptStore = std::make_shared<TranscriptStore>(
        work + QStringLiteral("/Transcripts"), TranscriptStore::Ports{{}, [] { return QStringLiteral("Qwen3-ASR 0.6B (4-bit)"); }});
    Pipeline pipeline(deps);
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = work + QStringLiteral("/spool");
    // Runs one track as a list of one file and hands the pipeline's output back to the job
    // manager.
    config.runner = [&pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                                TranscriptionJobManager::EventCallback onEvent) {
        return pipeline.runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options, onEvent);
    };
    config.cancelRunner = [&pipeline] { pipeline.cancel(); };
    TranscriptionJobManager jobs(config);

    NoteTakerRuntime runtime(root, std::nullopt, [&jobs] { return &jobs; });
    runtime::finish(runtime.loadForActivation());
    runtime::finish(runtime.open(meeting.relativePath));
    ASSERT_TRUE(runtime.transcription()) << runtime.transcriptionIssueText().toStdString();
    runtime::finish(runtime.startSelectedTranscription(false));
    const auto &record = runtime.transcription()->record();
    ASSERT_EQ(record.phase, NoteTakerPostMeetingCoordinator::Phase::correcting)
        << record.error.value_or(runtime.transcriptionIssueText()).toStdString();
    // Checked before the artifact's path is read through the optional below.
    ASSERT_TRUE(record.artifact);

    // The speaker transcript the run kept: per source, one label for each voice.
    QFile artifact(meeting.folderURL + u'/' + record.artifact->relativePath);
    ASSERT_TRUE(artifact.open(QIODevice::ReadOnly)) << artifact.fileName().toStdString();
    // An absent key or unreadable JSON gives an empty array here, not an error. The size check
    // that follows is what catches it.
    const QJsonArray utterances =
        QJsonDocument::fromJson(artifact.readAll()).object().value("result").toObject().value("utterances").toArray();
    // At least one utterance per turn on each of the two sources: ten turns need twenty or more. A
    // turn may be split into several utterances.
    ASSERT_GE(utterances.size(), qsizetype(2 * talk.turns.size()));
    std::map<QString, std::map<int, std::set<QString>>> labelsOfVoice; // source -> voice -> labels
    std::set<QString> labels;
    for (const QJsonValue &value : utterances) {
        const QJsonObject u = value.toObject();
        const QString label = u.value("diarizationLabel").toString();
        const QString source = label.section(u':', 0, 0);
        // Brings system times back to the talk's own clock, which voiceAt uses.
        const double offset = source == QLatin1String("system") ? 0.5 : 0.0;
        // The middle is used because the ends of an utterance may lie close to a change of voice.
        // A system utterance from 4.5 to 6.5 s has its middle at 5.5, which is 5.0 in the talk.
        const double middle = (u.value("startTime").toDouble() + u.value("endTime").toDouble()) / 2 - offset;
        // Using a set means that many utterances with one label count once, while a second label
        // for the same voice shows up as a larger set.
        labelsOfVoice[source][talk.voiceAt(middle)].insert(label);
        labels.insert(label);
    }
    // The source is part of the label, so microphone:spk_0 and system:spk_0 count as two.
    EXPECT_EQ(labels.size(), 4u) << "two speakers on each of two sources";
    for (const QString &source : {QStringLiteral("microphone"), QStringLiteral("system")}) {
        SCOPED_TRACE(source.toStdString());
        // Must come before the lookups by voice: indexing the map with a voice that isn't there
        // would add an empty set for it.
        ASSERT_EQ(labelsOfVoice[source].size(), 2u);
        EXPECT_EQ(labelsOfVoice[source][0].size(), 1u);
        EXPECT_EQ(labelsOfVoice[source][1].size(), 1u);
        // One label per voice is not enough, since both voices could share the same one.
        EXPECT_NE(labelsOfVoice[source][0], labelsOfVoice[source][1]);
    }
    // Lets the pipeline finish before the registry is cleared and the locals it uses are
    // destroyed.
    pipeline.waitForIdle();
    StandInTranscriptRegistry::clear();
}
