#pragma once
#include <memory>

namespace brintovale {

class FileTranscriptionModelManager;

// The file-transcription companion models of this installation: the shared manager,
// made (on the models folder and download environment of the settings) and shared
// by whichever launch path asks first.
std::shared_ptr<FileTranscriptionModelManager> companionModels();

} // namespace brintovale
