#include "App/CompanionModels.h"

#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/Silero/SileroVoiceActivityModel.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"

#include "Platform/SpeechModels/SpeechModelError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

namespace brintovale {

namespace {

void loadSpeakerCopy(const QString &repoID, const QString &folder)
{
    // Test only: a reader that kills the process while it loads this repository's copy.
    if (LaunchEnvironment::value(QStringLiteral("BRINTOVALE_TEST_CRASH_LOADING")) == repoID) {
        AppLog(QStringLiteral("CompanionModels")).warning(QStringLiteral("BRINTOVALE_TEST_CRASH_LOADING is set (test only)"));
        std::abort();
    }
    // Test only: a test ends the application in the middle of a good load.
    holdModelCheckForTest("BRINTOVALE_TEST_HOLD_LOADING");
    if (repoID == Qwen3SpeechModelLibrary::segmentationRepositoryID())
        pyannote::loadSegmentationModel(folder);
    else if (repoID == Qwen3SpeechModelLibrary::voiceActivityRepositoryID())
        SileroVoiceActivityModel::load(QDir(folder).filePath(Qwen3SpeechModelLibrary::voiceActivityModelFile()));
    else
        pyannote::loadSpeakerEmbeddingModel(folder);
}

} // namespace

void holdModelCheckForTest(const char *variable)
{
    const QString name = QString::fromLatin1(variable);
    const QString hold = LaunchEnvironment::value(name);
    if (hold.isEmpty())
        return;
    AppLog(QStringLiteral("CompanionModels")).warning(name + QStringLiteral(" is set (test only)"));
    while (QFileInfo::exists(hold))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int checkSpeakerCopy(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    // A reader that crashes here is the finding, not a fault to keep a core of.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    try {
        loadSpeakerCopy(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        return 0;
    } catch (const std::bad_alloc &) {
        return 3;
    } catch (const SpeechModelError &e) {
        std::fputs(e.message().toUtf8().constData(), stdout);
    } catch (const std::exception &e) {
        std::fputs(e.what(), stdout);
    } catch (...) {
        std::fputs("unknown error", stdout);
    }
    return 1;
}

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
    options.verifyCopy = loadSpeakerCopy;
    // Each load of the check runs apart, in this program started again for it.
    options.trialCommand = [](const QString &repoID, const QString &folder) {
        const QString program = QCoreApplication::applicationFilePath();
        if (program.isEmpty())
            return QStringList();
        return QStringList{program, QString::fromLatin1(kCheckSpeakerCopyArgument), repoID, folder};
    };
    auto manager = std::make_shared<FileTranscriptionModelManager>(std::move(options));
    FileTranscriptionModelManager::setShared(manager);
    return manager;
}

} // namespace brintovale
