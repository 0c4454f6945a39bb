/*
 * Builds the set of callable ports through which recognizers read settings, find model folders and
 * load audio. A fallback fills every port; the live wiring starts from it and replaces those that
 * depend on preferences, and a model store can then take over the readiness ports. Folder, prompt,
 * language and selected model reach worker threads through a lock-guarded snapshot that change
 * signals refresh. The process-wide environment is handed out by value, so replacing it does not
 * alter copies already taken.
 */
#include "Services/Recognition/RecognitionEnvironment.h"
#include "Models/L10n.h"
#include "Errors/TranscriptionError.h"
#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/Core/AppPaths.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "Platform/SpeechModels/SpeechModelLibrary.h"
#include "Services/ModelStore/ModelManager.h"
#include "Services/Recognition/Qwen3ASRProvider.h"
#include <QDir>
#include <QFileInfo>
#include <mutex>

namespace brintovale {

namespace {

// Guards g_standard, which the first call of standard may fill from whichever thread makes it.
std::mutex g_mutex;
std::optional<RecognitionEnvironment> g_standard;

// standard calls this while holding g_mutex, which is not recursive, so nothing run here may call
// standard or setStandard.
RecognitionEnvironment fallback()
{
    RecognitionEnvironment e;
    e.library = SpeechModelLibrary::shared();
    e.modelDirectory = [] { return QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("Models")); };
    e.promptContext = [] { return std::optional<QString>(Qwen3ASRProvider::defaultPrompt()); };
    e.languageHint = [] { return std::optional<QString>(); };
    e.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    e.applyModelDownloadEnvironment = [] {};
    // The folder callable is copied into the closure now, so replacing e.modelDirectory later does
    // not change this check. That is why live sets this port and the location port again as well.
    e.isDownloaded = [folder = e.modelDirectory](TranscriptionModel model) {
        try {
            // Ready means that the lookup succeeds. Only TranscriptionError becomes false; another
            // exception passes through to the caller.
            RecognitionEnvironment::localQwenModelLocation(folder(), model);
            return true;
        } catch (const TranscriptionError &) {
            return false;
        }
    };
    e.refreshNow = [] {};
    e.loadableQwenModelLocation = [folder = e.modelDirectory](TranscriptionModel model) {
        return RecognitionEnvironment::localQwenModelLocation(folder(), model);
    };
    e.diarizationSource = [] { return SpeechModelSource{}; };
    e.forcedAlignerSource = [] { return SpeechModelSource{}; };
    e.readAudio = &RecognitionEnvironment::readAudioFile;
    return e;
}

// The preferences the recognizers read, copied on the main thread so worker threads never
// touch the preference object itself.
struct PreferenceSnapshot {
    std::mutex mutex;
    QString modelDirectory;
    std::optional<QString> promptContext;
    Qwen3ASRLanguageMode languageMode = Qwen3ASRLanguageMode::auto_;
    TranscriptionModel selectedModel = TranscriptionModel::qwen3ASR06B4Bit;

    void refresh(const TranscriptionPreferences &p)
    {
        QUrl url = p.modelDirectoryURL();
        // A URL that is not a local file gives no usable folder path, so the default models folder
        // takes its place.
        if (!url.isLocalFile())
            url = TranscriptionPreferences::defaultModelDirectoryURL();
        const QString folder = url.toLocalFile();
        // All four members change under one lock, so no reader sees a half-written string.
        std::lock_guard lock(mutex);
        modelDirectory = folder;
        promptContext = p.qwen3ASRPromptContext();
        languageMode = p.qwen3ASRLanguageMode();
        selectedModel = p.selectedModel();
    }
    // Returns a copy made under the lock. Each call locks separately, so two reads in a row may
    // see values from different refreshes.
    template<typename T>
    T read(T PreferenceSnapshot::*member)
    {
        std::lock_guard lock(mutex);
        return this->*member;
    }
};

} // namespace

RecognitionEnvironment RecognitionEnvironment::live(TranscriptionPreferences &preferences)
{
    // The port closures and the signal handlers share ownership, so the snapshot lasts as long as
    // the last of them.
    auto snapshot = std::make_shared<PreferenceSnapshot>();
    // Filled once by hand, because the signals below report only later changes.
    snapshot->refresh(preferences);
    auto refresh = [snapshot, p = &preferences] { snapshot->refresh(*p); };
    // The preferences object is also the context of each connection, so Qt runs the refresh in
    // that object's thread and drops the connection when the object is destroyed.
    QObject::connect(&preferences, &TranscriptionPreferences::modelDirectoryURLChanged, &preferences, refresh);
    QObject::connect(&preferences, &TranscriptionPreferences::qwen3ASRSystemPromptChanged, &preferences, refresh);
    QObject::connect(&preferences, &TranscriptionPreferences::qwen3ASRLanguageModeChanged, &preferences, refresh);
    QObject::connect(&preferences, &TranscriptionPreferences::selectedModelChanged, &preferences, refresh);

    RecognitionEnvironment e = fallback();
    e.modelDirectory = [snapshot] { return snapshot->read(&PreferenceSnapshot::modelDirectory); };
    e.promptContext = [snapshot] { return snapshot->read(&PreferenceSnapshot::promptContext); };
    e.languageHint = [snapshot] { return qwen3LanguageHint(snapshot->read(&PreferenceSnapshot::languageMode)); };
    e.selectedModel = [snapshot] { return snapshot->read(&PreferenceSnapshot::selectedModel); };
    // Reads the stored endpoint and writes the in-process environment, both lock-guarded.
    e.applyModelDownloadEnvironment = [p = &preferences] { p->applyModelDownloadEnvironment(); };
    // Reads the folder from the snapshot on each call, so a changed models folder counts from the
    // next lookup.
    e.loadableQwenModelLocation = [snapshot](TranscriptionModel model) {
        return localQwenModelLocation(snapshot->read(&PreferenceSnapshot::modelDirectory), model);
    };
    e.isDownloaded = [snapshot](TranscriptionModel model) {
        try {
            localQwenModelLocation(snapshot->read(&PreferenceSnapshot::modelDirectory), model);
            return true;
        } catch (const TranscriptionError &) {
            return false;
        }
    };
    // The copy check reads the folder on every call, so there is nothing to refresh.
    e.refreshNow = [] {};
    return e;
}

// Tries the candidate repositories in order and returns the first whose folder exists and passes
// validation. If a first folder is damaged and a second is valid, the second is returned and the
// first failure is forgotten.
QwenModelLocation RecognitionEnvironment::localQwenModelLocation(const QString &modelDirectory, TranscriptionModel model)
{
    // Other kinds of model are turned away before the cache path is dereferenced in the loop.
    if (!isQwen3ASR(model))
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
    // Keeps the first validation failure only. With two damaged folders the first one's text is
    // thrown; with no folder present it stays empty and the general message is used.
    std::optional<QString> problem;
    for (const QString &repository : qwenRepoCandidates(model)) {
        const QString folder = QDir(modelDirectory).filePath(*qwenCacheRelativePath(model, repository));
        if (!QFileInfo(folder).isDir())
            continue;
        try {
            SpeechModelFolder::validate(folder, SpeechModelFolder::Kind::recognition);
            return {folder, repository};
        } catch (const SpeechModelError &e) {
            if (!problem)
                problem = L10n::render(e.text().key, e.text().arguments);
        }
    }
    throw TranscriptionError::engineInitFailed(problem.value_or(QStringLiteral("Qwen3-ASR 模型尚未就绪，请先完成本地模型检查")));
}

// Changes this object only, so call it before passing the environment to setStandard; copies made
// earlier keep their old ports. Each closure shares ownership of the store and keeps it alive.
void RecognitionEnvironment::useModelStore(std::shared_ptr<ModelManager> store)
{
    isDownloaded = [store](TranscriptionModel model) { return store->isDownloaded(model); };
    refreshNow = [store] { store->refreshNow(); };
    loadableQwenModelLocation = [store](TranscriptionModel model) {
        const LoadableModelLocation location = store->loadableQwenModelLocation(model);
        return QwenModelLocation{location.url, location.repoID};
    };
}

RecognitionEnvironment RecognitionEnvironment::standard()
{
    std::lock_guard lock(g_mutex);
    // The fallback is built only if setStandard has not supplied an environment first. The copy
    // returned lets callers use the ports without holding the lock.
    if (!g_standard)
        g_standard = fallback();
    return *g_standard;
}

void RecognitionEnvironment::setStandard(RecognitionEnvironment environment)
{
    std::lock_guard lock(g_mutex);
    g_standard = std::move(environment);
}

std::vector<float> RecognitionEnvironment::readAudioFile(const QString &path)
{
    try {
        return AudioFileReader::readMono(path, AudioFileReader::kRecognitionSampleRate);
    } catch (const AudioFileError &e) {
        // Three kinds become TranscriptionError. For the rest the bare throw passes on the
        // original AudioFileError, so callers must expect both types.
        switch (e.kind()) {
        case AudioFileError::Kind::converterUnavailable:
            throw TranscriptionError::transcriptionFailed(0, QStringLiteral("无法创建 Qwen3-ASR 音频转换器"));
        case AudioFileError::Kind::bufferUnavailable:
            throw TranscriptionError::transcriptionFailed(0, QStringLiteral("无法分配音频缓冲"));
        case AudioFileError::Kind::tooLong:
            throw TranscriptionError::transcriptionFailed(0, L10n::render(e.text().key, e.text().arguments));
        default:
            throw;
        }
    }
}

std::optional<QString> qwen3LanguageHint(Qwen3ASRLanguageMode mode)
{
    switch (mode) {
    case Qwen3ASRLanguageMode::zh:
        return QStringLiteral("Chinese");
    case Qwen3ASRLanguageMode::en:
        return QStringLiteral("English");
    case Qwen3ASRLanguageMode::ja:
        return QStringLiteral("Japanese");
    case Qwen3ASRLanguageMode::ko:
        return QStringLiteral("Korean");
    // Automatic shares the empty result below, which leaves the recognizer without a language
    // hint.
    case Qwen3ASRLanguageMode::auto_:
        break;
    }
    return std::nullopt;
}

} // namespace brintovale
