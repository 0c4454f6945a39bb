#pragma once
#include <memory>

namespace brintovale {

class FileTranscriptionModelManager;

// The file-transcription companion models of this installation: the shared manager,
// made (on the models folder and download environment of the settings) and shared
// by whichever launch path asks first.
std::shared_ptr<FileTranscriptionModelManager> companionModels();

// The argument that makes this program the separate check of one speaker model copy:
// "<program> --check-speaker-copy <repository> <folder>".
inline constexpr const char *kCheckSpeakerCopyArgument = "--check-speaker-copy";
// That check: loads the copy as the application would and exits 0 when it loads, 3
// when memory ran short, 1 with the reason on standard output when it does not load.
int checkSpeakerCopy(int argc, char **argv);

// Test only: while the environment variable names a file that exists, the model check
// that calls this waits (a test holds the start-up check open, then lets it go).
void holdModelCheckForTest(const char *variable);

} // namespace brintovale
