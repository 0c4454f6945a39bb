#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/Recognition/RecognitionProgress.h"
#include "Services/Recognition/RecognitionResult.h"
#include <QString>
#include <functional>

namespace brintovale {

// A recognizer held by the transcription engine. Every call blocks its thread; the engine
// runs them on its own worker threads. The token is the caller's cancellation: a
// recognizer checks it between pieces of work and throws CancellationError.
class ASREngineProvider {
public:
    virtual ~ASREngineProvider() = default;

    virtual bool isLoaded() const = 0;
    virtual double transcriptionTimeout() const = 0;
    virtual void prewarm() = 0;
    virtual QString transcribe(const QString &audioPath, const RecognitionProgress &progress,
                               const CancellationToken &token) = 0;

    // Default: the text of transcribe as one unlabelled utterance at 0–0, no language.
    virtual RecognitionResult transcribeStructured(const QString &audioPath, const RecognitionProgress &progress,
                                                   const CancellationToken &token);
    virtual void unload() = 0;

    // Unqualified type name, for log lines.
    virtual QString typeName() const = 0;
};

} // namespace brintovale
