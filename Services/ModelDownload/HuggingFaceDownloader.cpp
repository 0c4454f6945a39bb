// The one entry of the download engine: the local copy first, then every
// endpoint directly, then every endpoint by hub snapshot.
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "Services/ModelDownload/ActiveCurlRegistry.h"
#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/DownloadSingleFlight.h"

#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/ExceptionText.h"

#include <QDir>
#include <mutex>

namespace brintovale {

namespace {

// Runs a download from the first cache check to the final error message. Calls with the same model
// and folder share one run behind a gate. That run returns early if the folder is already usable,
// then tries each endpoint directly, and only when all of those failed tries each one again by hub
// snapshot. Failures are collected as text for the final error, while cancellation or a closing
// curl registry ends the run at once. This mutex guards the stored configuration.
std::mutex g_configMutex;

// Call it with g_configMutex held. The first call builds the defaults under that lock, so
// defaultConfiguration must not call configuration(), which would lock the same mutex again.
HuggingFaceDownloader::Configuration &storedConfiguration()
{
    static HuggingFaceDownloader::Configuration config = HuggingFaceDownloader::defaultConfiguration();
    return config;
}

// The gate is never destroyed, so a thread still inside a download at process exit does not lose
// it to static destruction.
DownloadSingleFlight &singleFlight()
{
    static auto *gate = new DownloadSingleFlight;
    return *gate;
}

QString describe(const std::exception_ptr &error)
{
    return exceptionText(error);
}

} // namespace

HuggingFaceDownloader::Configuration HuggingFaceDownloader::defaultConfiguration()
{
    Configuration c;
    c.mirrorEndpoint = TranscriptionPreferences::mirrorEndpoint;
    c.officialEndpoint = TranscriptionPreferences::officialEndpoint;
    return c;
}

HuggingFaceDownloader::Configuration HuggingFaceDownloader::configuration()
{
    std::lock_guard lock(g_configMutex);
    return storedConfiguration();
}

// Running downloads read the configuration again as they go, so a change can reach them half-way.
void HuggingFaceDownloader::setConfiguration(Configuration configuration)
{
    std::lock_guard lock(g_configMutex);
    storedConfiguration() = std::move(configuration);
}

// The null character keeps the two key parts apart, and the standardized folder makes "/m/x" and
// "/m/x/" the same key.
void HuggingFaceDownloader::downloadWeights(const QString &modelId, const QString &to, const QStringList &additionalFiles,
                                            const ProgressHandler &progressHandler, const StatusHandler &statusHandler,
                                            const CancellationToken &cancel)
{
    // Keyed on the folder too: a caller for another folder must get its own copy.
    const QString key = modelId + QChar(0) + standardized(to);
    // The work captures its arguments by value and listens to the gate's task token, not to this
    // caller's own token.
    singleFlight().run(
        key,
        [=](const CancellationToken &task) {
            downloadWeightsImpl(modelId, to, additionalFiles, progressHandler, statusHandler, task);
        },
        cancel);
}

void HuggingFaceDownloader::downloadWeightsImpl(const QString &modelId, const QString &to,
                                                const QStringList &additionalFiles,
                                                const ProgressHandler &progressHandler,
                                                const StatusHandler &statusHandler, const CancellationToken &cancel)
{
    const QStringList patterns = matchPatterns(additionalFiles);
    if (!QDir().mkpath(to))
        throw DownloadFileSystemError(QStringLiteral("could not create folder ") + to);
    if (statusHandler)
        statusHandler(QStringLiteral("Checking local cache..."));
    if (hasLocallyUsableModelFiles(to, additionalFiles)) {
        if (progressHandler)
            progressHandler(1.0);
        return;
    }
    const QStringList endpoints = resolvedDownloadEndpoints();
    QStringList failures;
    // A quit ends the transfers: what fails after it failed by it, and nothing more is tried.
    auto quitting = [] { return ActiveCurlRegistry::shared().closed(); };
    for (const QString &endpoint : endpoints) {
        // Each endpoint gets a fresh tracker, so a rollback covers only what that attempt
        // registered.
        DownloadAttemptTracker attempt(to);
        try {
            if (quitting())
                throw CancellationError();
            directDownloadWeights(modelId, to, patterns, progressHandler, statusHandler, endpoint, attempt, cancel);
            return;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            attempt.cleanup();
            // After a cancel or quit the actual error is usually just its consequence, so it is
            // replaced by CancellationError.
            if (cancel.isCancelled() || quitting())
                throw CancellationError();
            failures << endpoint + QStringLiteral(": ") + describe(error);
            if (statusHandler)
                statusHandler(QStringLiteral("Switching endpoint after failure on ") + endpoint + QStringLiteral("..."));
        }
    }
    for (const QString &endpoint : endpoints) {
        if (quitting())
            throw CancellationError();
        try {
            hubSnapshotAttempt(modelId, to, patterns, additionalFiles, progressHandler, statusHandler, endpoint, cancel);
            return;
        } catch (const CancellationError &) {
            throw;
        } catch (const DownloadStagingError &) {
            // The staging folder is a local matter that another endpoint would not change, so the
            // loop ends here.
            throw;
        } catch (...) {
            if (quitting())
                throw CancellationError();
            failures << QStringLiteral("hub snapshot ") + endpoint + QStringLiteral(": ")
                            + describe(std::current_exception());
        }
    }
    // With endpoints A and B both failing twice, the message lists A, B, hub snapshot A and hub
    // snapshot B, separated by " | ".
    throw DownloadError::failedToDownload(modelId + QStringLiteral(": ") + failures.join(QStringLiteral(" | ")));
}

} // namespace brintovale
