/*
 * Gives recognizers that produce only plain text a structured result by wrapping what transcribe
 * returns; its exceptions pass through to the caller.
 */
#include "Services/Recognition/ASREngineProvider.h"

namespace brintovale {

RecognitionResult ASREngineProvider::transcribeStructured(const QString &audioPath, const RecognitionProgress &progress,
                                                          const CancellationToken &token)
{
    return RecognitionResult::fromText(transcribe(audioPath, progress, token), std::nullopt, 0);
}

} // namespace brintovale
