// A file job on the installed speech model: the store finds and verifies the copy, the
// companion-model manager allows the job, and the pipeline's engine is the recognition
// layer's, loading the real Qwen3 engine from the store's copy.
#include "Services/FileJobs/ImportedFileTranscribing.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/ModelManager.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Creates the parent folders first, because QFile doesn't. A failed ASSERT_TRUE here leaves only
// this helper, and the calling test goes on.
void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(InstalledModelJob, AWavRunsOnTheStoresCopyThroughTheRecognitionLayer)
{
    const QString root = freshTestRoot();
    const QString models = QDir(root).filePath("Models");
    // The store finds a model by its place below the models root, so this path has to match the
    // layout the store expects.
    const QString copy = models + "/qwen3-speech/models/mlx-community/Qwen3-ASR-0.6B-4bit";
    qwen3::SyntheticSpec shape;
    shape.keepWeights = false;
    QString error;
    ASSERT_TRUE(qwen3::SyntheticCheckpoint().write(copy, shape, &error)) << error.toStdString();
    put(copy + "/tokenizer_config.json", "{}");

    ModelManager::Options storeOptions;
    // Both root settings are given, with an empty legacy list, so that the search stays inside
    // this test's folder.
    storeOptions.roots.configuredCurrentRoot = models;
    storeOptions.roots.configuredLegacyRoots = QStringList();
    storeOptions.registerNotifications = false;
    // With automatic refresh and notifications off, the test calls refreshNow itself after
    // changing files, which makes each state it checks predictable.
    storeOptions.autoRefresh = false;
    auto store = std::make_shared<ModelManager>(storeOptions);
    store->refreshNow();
    ASSERT_TRUE(store->isDownloaded(TranscriptionModel::qwen3ASR06B4Bit));

    // Companion copies as the job gate wants them (the library's stand-ins serve them).
    FileTranscriptionModelManager::Options companionOptions;
    companionOptions.roots = storeOptions.roots;
    companionOptions.registerNotifications = false;
    companionOptions.autoRefresh = false;
    // The companion manager asks the main store about the speech model itself. The lambda holds
    // the shared pointer, so the store lives as long as these options do.
    companionOptions.mainReadiness = [store](TranscriptionModel m) {
        return std::optional(store->modelReadiness().at(m));
    };
    FileTranscriptionModelManager companions(companionOptions);
    // The file list comes from the manager's own description of the model, and minimal contents
    // are enough for the readiness check.
    for (const auto &a : companions.artifacts(FileTranscriptionSpecializedModel::pyannoteDiarization))
        for (const QString &f : a.requiredFiles)
            put(companions.canonicalURL(a.repoID) + "/" + f, "{}");
    // The new files count only after this refresh. Diarization is now in place, but the job stays
    // blocked because all companions are required.
    companions.refreshNow();
    EXPECT_EQ(companions.importedTranscriptionReadiness(TranscriptionModel::qwen3ASR06B4Bit).kind,
              ImportedTranscriptionReadiness::Kind::blocked)
        << "the aligner is still missing";
    for (const auto &a : companions.artifacts(FileTranscriptionSpecializedModel::qwen3ForcedAligner))
        for (const QString &f : a.requiredFiles)
            put(companions.canonicalURL(a.repoID) + "/" + f, "{}");
    companions.refreshNow();
    ASSERT_EQ(companions.importedTranscriptionReadiness(TranscriptionModel::qwen3ASR06B4Bit).kind,
              ImportedTranscriptionReadiness::Kind::ready);

    RecognitionEnvironment env = RecognitionEnvironment::standard();
    env.library = std::make_shared<Qwen3SpeechModelLibrary>();
    // Captures the path by value, since the environment is copied into the engine.
    env.modelDirectory = [models] { return models; };
    env.useModelStore(store);
    UnifiedTranscriptionEngine engine(UnifiedTranscriptionEngine::Ports{env, {}, {}});

    Pipeline::Dependencies deps;
    // The lambdas below refer to companions, engine and pipeline by reference. Those objects are
    // declared before the ones that use them, and so are destroyed after them.
    deps.readiness = [&companions](TranscriptionModel m) { return companions.importedTranscriptionReadiness(m); };
    // Each call makes a new adapter around the one engine, so loaded state stays with the engine.
    deps.importedEngineProvider = [&engine] { return std::make_shared<EngineImportedFileTranscriber>(engine); };
    deps.transcriptStore = std::make_shared<TranscriptStore>(QDir(root).filePath("Transcripts"), TranscriptStore::Ports{{}, [] {
        return QStringLiteral("Qwen3-ASR 0.6B (4-bit)");
    }});
    Pipeline pipeline(deps);
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = QDir(root).filePath("AgentJobs/Audio");
    // The runner reads the audio from the path the manager hands it, while request.sourceURL goes
    // along as the source the user named.
    config.runner = [&pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                                TranscriptionJobManager::EventCallback onEvent) {
        return pipeline.runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options, onEvent);
    };
    // Cancelling goes to the whole pipeline and not to a single job.
    config.cancelRunner = [&pipeline] { pipeline.cancel(); };
    TranscriptionJobManager manager(config);

    ImportedTranscriptionRequest request;
    request.sourceURL = QDir(root).filePath("speech.wav");
    writeFloatWav(request.sourceURL, concat({tone(1.0), silence(0.5)}));
    auto submitted = manager.submit(request);
    // Submitting and running are separate steps: this future gives the operation identifier, and
    // the status is then polled under it.
    ASSERT_TRUE(waitUntil([&] { return submitted.isFinished(); }));
    const QUuid id = submitted.result().operationID;
    // The limit is a generous 120 s because the real engine loads and runs within it.
    ASSERT_TRUE(waitUntil([&] { return isTerminal(manager.job(id)->status); }, 120000));
    // Takes a copy of the snapshot, so the checks below all see the same state.
    const JobSnapshot job = *manager.job(id);
    // Random weights: any text or none; what counts is that the engine ran and the job completed.
    ASSERT_EQ(job.status, ImportedTranscriptionJobStatus::completed) << job.error.value_or(QString()).toStdString();
    ASSERT_TRUE(job.outputMarkdownPath);
    EXPECT_TRUE(QFileInfo(*job.outputMarkdownPath).isFile());
    EXPECT_TRUE(QFileInfo(*job.outputMarkdownPath).path().endsWith("Transcripts"));
    // Lets the pipeline finish its work before the engine and managers it refers to go out of
    // scope.
    pipeline.waitForIdle();
}
