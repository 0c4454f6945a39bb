/*
 * Puts a blocking recognition interface between file jobs and the engine, so a job can hold a
 * shared pointer to the interface and never see the engine's type. The implementation forwards to
 * an engine it refers to but does not own. Progress and cancellation are handed in with the calls,
 * so these objects keep nothing about a running job.
 */
#pragma once
#include "Models/AudioSlice.h"
#include "Models/TranscriptionModel.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/Recognition/RecognitionProgress.h"
#include "Services/Recognition/RecognitionResult.h"
#include <functional>
#include <memory>

namespace brintovale {

class UnifiedTranscriptionEngine;

// The recognition a file job needs; blocking calls made from the run's worker thread.
class ImportedFileTranscribing {
public:
    using Progress = RecognitionProgress;
    virtual ~ImportedFileTranscribing() = default;
    virtual void initializeEngine(TranscriptionModel model, const Progress &progress, const CancellationToken &token) = 0;
    virtual void prewarmImportedFileModels(const Progress &progress, const CancellationToken &token) = 0;
    // index and maxRetries are both int and the two switches both bool, so swapped arguments still
    // compile; keep the order the same here, in the override and in the forwarding call.
    virtual RecognitionResult transcribeStructuredWithRetry(const AudioSlice &slice, int index, int maxRetries,
                                                            bool useChunkedPlainTranscription, double plainChunkSeconds,
                                                            bool useImportedFileSegmentation, const Progress &progress,
                                                            const CancellationToken &token) = 0;
    virtual void unload() = 0;
};

// The recognition layer's engine instance reserved for file jobs.
class EngineImportedFileTranscriber : public ImportedFileTranscribing {
public:
    // Binds a reference without taking ownership, so the engine must outlive this object and every
    // shared_ptr to it.
    explicit EngineImportedFileTranscriber(UnifiedTranscriptionEngine &engine) : m_engine(engine) {}
    static std::shared_ptr<ImportedFileTranscribing> importedFile();

    void initializeEngine(TranscriptionModel model, const Progress &progress, const CancellationToken &token) override;
    void prewarmImportedFileModels(const Progress &progress, const CancellationToken &token) override;
    RecognitionResult transcribeStructuredWithRetry(const AudioSlice &slice, int index, int maxRetries,
                                                    bool useChunkedPlainTranscription, double plainChunkSeconds,
                                                    bool useImportedFileSegmentation, const Progress &progress,
                                                    const CancellationToken &token) override;
    // Acts on the engine itself, so other wrappers around the same engine are affected too.
    void unload() override;

private:
    UnifiedTranscriptionEngine &m_engine;
};

} // namespace brintovale
