/*
 * Holds the one library pointer that the process shares behind a mutex, and gives the default
 * trial load.
 */
#include "Platform/SpeechModels/SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include <mutex>

namespace brintovale {

namespace {
std::mutex g_sharedMutex;
std::shared_ptr<SpeechModelLibrary> g_shared;
} // namespace

void SpeechModelLibrary::testLoadRecognitionModel(const SpeechModelSource &source, const LoadProgress &progress)
{
    if (progress)
        progress(0.0, QStringLiteral("Loading model..."));
    auto model = loadRecognitionModel(source);
    // The order matters: the local reference goes before releaseCaches, so memory freed with the
    // model can be handed back too.
    model->unload();
    model.reset();
    releaseCaches();
    if (progress)
        progress(1.0, QStringLiteral("Ready"));
}

std::shared_ptr<SpeechModelLibrary> SpeechModelLibrary::shared()
{
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = std::make_shared<StandInSpeechModelLibrary>();
    return g_shared;
}

void SpeechModelLibrary::setShared(std::shared_ptr<SpeechModelLibrary> library)
{
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(library);
}

} // namespace brintovale
