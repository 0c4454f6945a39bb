#pragma once
#include "Models/TranscriptionModel.h"
#include "Platform/SpeechModels/SpeechModelSource.h"
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brintovale {

class ModelManager;
class SpeechModelLibrary;
class TranscriptionPreferences;

// The directory and repository of a ready local model copy.
struct QwenModelLocation {
    QString directory;
    QString repositoryID;
};

// Everything the recognizers read from outside: the speech-model library, the settings
// and the model store. Each is a port so tests run with fakes; standard() wires the
// application's own services. Model paths reach the library as arguments, never through
// the process environment.
struct RecognitionEnvironment {
    std::shared_ptr<SpeechModelLibrary> library;

    // TranscriptionPreferences: models folder, trimmed prompt (absent when empty),
    // language hint by the language setting, the selected model.
    std::function<QString()> modelDirectory;
    std::function<std::optional<QString>()> promptContext;
    std::function<std::optional<QString>()> languageHint;
    std::function<TranscriptionModel()> selectedModel;
    // Hub endpoint order for the library's own loaders (in-process, mutex-guarded).
    std::function<void()> applyModelDownloadEnvironment;

    // Model store discovery. isDownloaded reads the last scan; refreshNow blocks until a
    // refresh has published; loadableQwenModelLocation throws TranscriptionError.
    std::function<bool(TranscriptionModel)> isDownloaded;
    std::function<void()> refreshNow;
    std::function<QwenModelLocation(TranscriptionModel)> loadableQwenModelLocation;

    // Companion models of speaker-segmented transcription (empty = library default).
    std::function<SpeechModelSource()> diarizationSource;
    std::function<SpeechModelSource()> forcedAlignerSource;

    // Whole file as 16 kHz mono float; throws TranscriptionError or the reader's error.
    std::function<std::vector<float>(const QString &)> readAudio;

    // The application's wiring (set once by the composition root); until then defaults
    // that use the shared library, the standard models folder and the built-in prompt.
    static RecognitionEnvironment standard();
    static void setStandard(RecognitionEnvironment environment);

    // The application's settings wired in: the models folder, prompt, language and
    // selected model of preferences (copied on the main thread whenever they change, so the
    // recognizers may read them from their workers), its hub endpoints, and the local copy
    // check below for model readiness. Call on the main thread; preferences must outlive it.
    static RecognitionEnvironment live(TranscriptionPreferences &preferences);

    // The ready local copy of a Qwen3-ASR model under the models folder (hub layout
    // "qwen3-speech/models/<repository>", catalogue repositories in order), its folder
    // validated for real. Throws TranscriptionError (engineInitFailed) when there is none.
    static QwenModelLocation localQwenModelLocation(const QString &modelDirectory, TranscriptionModel model);

    // The model store in place of the folder check above: readiness from its last
    // scan, a blocking rescan, and the copy it verified and chose.
    void useModelStore(std::shared_ptr<ModelManager> store);

    // The reader used by standard(): the shared audio-file loader with its errors mapped.
    static std::vector<float> readAudioFile(const QString &path);
};

// The hint passed to the recognizer for a language setting: none for automatic.
std::optional<QString> qwen3LanguageHint(Qwen3ASRLanguageMode mode);

} // namespace brintovale
