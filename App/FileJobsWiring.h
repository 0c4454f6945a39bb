#pragma once
#include "Services/FileJobs/Pipeline.h"

#include <QString>
#include <functional>
#include <memory>

namespace brintovale {

class AppState;
class FileTranscriptionModelManager;

// The file jobs' pipeline as the application runs it: its cancel report reaches the
// application's status.
Pipeline::Dependencies fileJobPipelineDependencies(AppState &state,
                                                   std::shared_ptr<FileTranscriptionModelManager> companions,
                                                   std::function<void(const QString &transcriptPath)> notify);

} // namespace brintovale
