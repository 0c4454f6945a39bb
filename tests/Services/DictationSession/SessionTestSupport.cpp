/*
 * Builds a transcription engine whose surroundings are all fixed closures, and a set of
 * post-processor ports with canned answers. The engine's closures hold copies of the folder path
 * and the downloaded flag, not a pointer to the struct, so moving a StandInEngine leaves them
 * valid.
 */
#include "SessionTestSupport.h"

#include "Models/AISkill.h"
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include "Services/LanguageModels/ActiveSkillSnapshot.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

namespace brintovale::test {

StandInEngine::StandInEngine(bool downloaded)
{
    // Must run before the closures below are made: they copy the path at that moment, so a later
    // change to the member never reaches the engine.
    folder = writeRecognitionModelFolder(makeTempDir() + QStringLiteral("/model"));
    RecognitionEnvironment e;
    e.library = std::make_shared<StandInSpeechModelLibrary>();
    // -> QString, not the string builder that would refer to a dead temporary.
    e.modelDirectory = [f = folder]() -> QString { return f + QStringLiteral("/models-root"); };
    e.promptContext = [] { return std::optional<QString>(QStringLiteral("prefs prompt")); };
    e.languageHint = [] { return std::optional<QString>(); };
    e.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    e.applyModelDownloadEnvironment = [] {};
    // Gives the same answer for every model, so false makes the selected model look absent
    // although its folder has been written.
    e.isDownloaded = [downloaded](TranscriptionModel) { return downloaded; };
    e.refreshNow = [] {};
    e.loadableQwenModelLocation = [f = folder](TranscriptionModel) { return QwenModelLocation{f, QStringLiteral("test/model")}; };
    e.diarizationSource = [] { return SpeechModelSource{}; };
    e.forcedAlignerSource = [] { return SpeechModelSource{}; };
    e.readAudio = &RecognitionEnvironment::readAudioFile;
    UnifiedTranscriptionEngine::Ports ports;
    ports.environment = std::move(e);
    // Ignores the duration, so no test spends real time waiting, but a cancelled token still
    // throws as it would from a real sleep.
    ports.sleep = [](double, const CancellationToken &token) { token.throwIfCancelled(); };
    engine = std::make_unique<UnifiedTranscriptionEngine>(std::move(ports));
}

TextPostProcessor::Ports postProcessorPorts(const AIProviderSettings &provider)
{
    TextPostProcessor::Ports ports;
    // Copies the settings, so the ports may outlive the caller's reference and don't see later
    // changes to it.
    ports.providerSettings = [provider] { return provider; };
    ports.composerInput = [] {
        SystemPromptComposerInput in;
        in.gemmaPromptContext = SystemPromptComposerInput::defaultGemmaPrompt();
        in.localeIdentifier = QStringLiteral("zh_CN");
        return in;
    };
    ports.skillSnapshot = [] { return ActiveSkillSnapshot::capture(AISkill::allBuiltIn()); };
    ports.vocabularyTermCount = [] { return 0; };
    ports.enableDictatePostProcessing = [] { return true; };
    ports.isWebSearchEnabled = [] { return false; };
    return ports;
}

} // namespace brintovale::test
