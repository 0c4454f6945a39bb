#include "App/CompanionModels.h"

#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/Silero/SileroVoiceActivityModel.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"

#include <QDir>
#include <QUrl>

#include <cstdlib>

namespace brintovale {

std::shared_ptr<FileTranscriptionModelManager> companionModels()
{
    if (auto shared = FileTranscriptionModelManager::shared())
        return shared;
    FileTranscriptionModelManager::Options options;
    options.roots.usesDefaultBundledRoot = true;
    options.roots.modelDirectoryPreference = [p = Settings::shared().transcription.get()] {
        return std::optional<QString>(p->modelDirectoryURL().toString(QUrl::FullyEncoded));
    };
    options.applyModelDownloadEnvironment = [p = Settings::shared().transcription.get()] {
        p->applyModelDownloadEnvironment();
    };
    // The speaker models the library runs by default, checked by the library's own load.
    options.segmentationRepoID = Qwen3SpeechModelLibrary::segmentationRepositoryID();
    options.speakerEmbeddingRepoID = Qwen3SpeechModelLibrary::speakerEmbeddingRepositoryID();
    // Voice activity's file goes where the library looks for it, under the same name.
    options.voiceActivityRepoID = Qwen3SpeechModelLibrary::voiceActivityRepositoryID();
    options.voiceActivityFiles = QStringList{Qwen3SpeechModelLibrary::voiceActivityModelFile()};
    options.verifyCopy = [](const QString &repoID, const QString &folder) {
        // Test only: a reader that kills the process while it loads this repository's copy.
        if (LaunchEnvironment::value(QStringLiteral("BRINTOVALE_TEST_CRASH_LOADING")) == repoID) {
            AppLog(QStringLiteral("CompanionModels")).warning(QStringLiteral("BRINTOVALE_TEST_CRASH_LOADING is set (test only)"));
            std::abort();
        }
        if (repoID == Qwen3SpeechModelLibrary::segmentationRepositoryID())
            pyannote::loadSegmentationModel(folder);
        else if (repoID == Qwen3SpeechModelLibrary::voiceActivityRepositoryID())
            SileroVoiceActivityModel::load(QDir(folder).filePath(Qwen3SpeechModelLibrary::voiceActivityModelFile()));
        else
            pyannote::loadSpeakerEmbeddingModel(folder);
    };
    auto manager = std::make_shared<FileTranscriptionModelManager>(std::move(options));
    FileTranscriptionModelManager::setShared(manager);
    return manager;
}

} // namespace brintovale
