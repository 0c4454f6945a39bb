#pragma once
#include "Models/RawValueEnum.h"

#include <vector>

namespace brintovale {

enum class TranscriptionModel;

// The companion models of file transcription.
enum class FileTranscriptionSpecializedModel { pyannoteDiarization, qwen3ForcedAligner };

BRINTOVALE_RAW_VALUES(FileTranscriptionSpecializedModel,
                      {FileTranscriptionSpecializedModel::pyannoteDiarization, QStringLiteral("pyannoteDiarization")},
                      {FileTranscriptionSpecializedModel::qwen3ForcedAligner, QStringLiteral("qwen3ForcedAligner")});

QString summary(FileTranscriptionSpecializedModel model);
// Diarization then the aligner for the Qwen3-ASR rows; none otherwise.
std::vector<FileTranscriptionSpecializedModel> requiredModels(TranscriptionModel model);

} // namespace brintovale
