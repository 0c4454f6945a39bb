/*
 * Adapts the recognition engine's blocking calls to the interface file jobs use, adding no state,
 * locking or retries of its own. Each call runs on the calling thread and hands progress, results
 * and exceptions straight through. A cancellation token goes down with the call where the engine
 * takes one.
 */
#include "Services/FileJobs/ImportedFileTranscribing.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"

namespace brintovale {

std::shared_ptr<ImportedFileTranscribing> EngineImportedFileTranscriber::importedFile()
{
    return std::make_shared<EngineImportedFileTranscriber>(UnifiedTranscriptionEngine::importedFile());
}

void EngineImportedFileTranscriber::initializeEngine(TranscriptionModel model, const Progress &progress,
                                                     const CancellationToken &token)
{
    m_engine.initializeEngineBlocking(model, progress, token);
}

void EngineImportedFileTranscriber::prewarmImportedFileModels(const Progress &progress, const CancellationToken &token)
{
    // The engine call below takes no token, so this is the only point where the method notices
    // cancellation: a token cancelled once prewarming has begun does not interrupt it here.
    token.throwIfCancelled();
    m_engine.prewarmImportedFileModelsBlocking(progress);
}

RecognitionResult EngineImportedFileTranscriber::transcribeStructuredWithRetry(
    const AudioSlice &slice, int index, int maxRetries, bool useChunkedPlainTranscription, double plainChunkSeconds,
    bool useImportedFileSegmentation, const Progress &progress, const CancellationToken &token)
{
    return m_engine.transcribeStructuredWithRetryBlocking(slice, index, maxRetries, useChunkedPlainTranscription,
                                                          plainChunkSeconds, useImportedFileSegmentation, progress,
                                                          token);
}

void EngineImportedFileTranscriber::unload() { m_engine.unload(); }

} // namespace brintovale
