#pragma once
#include <QString>

namespace brintovale {

// Where a model's files lie and which hub repository they came from. An empty
// directory asks for the library's own default model (voice activity, diarization).
struct SpeechModelSource {
    QString directory;
    QString repositoryID;
};

} // namespace brintovale
