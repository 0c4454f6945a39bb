#include "App/CompanionModels.h"

#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"

#include <QUrl>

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
    auto manager = std::make_shared<FileTranscriptionModelManager>(std::move(options));
    FileTranscriptionModelManager::setShared(manager);
    return manager;
}

} // namespace brintovale
