#pragma once
#include "Platform/SpeechModels/Pyannote/DiarizationClustering.h"
#include "Platform/SpeechModels/SpeakerDiarizationPipeline.h"

#include <memory>
#include <mutex>
#include <vector>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::pyannote {

class SegmentationNetwork;
class SpeakerEmbeddingNetwork;

// The speaker-diarization pipeline on the two networks. Windows are run in
// rounds spread over the thread pool (each worker segments a few windows
// together, then embeds their speakers); progress is reported on the calling
// thread after each round, and an exception the progress callback throws (a
// cancellation) ends the run there and propagates.
class PyannoteDiarizationPipeline : public SpeakerDiarizationPipeline {
public:
    // pool: empty for the process-wide one; threads: 0 for all of its threads.
    PyannoteDiarizationPipeline(std::shared_ptr<const SegmentationNetwork> segmentation,
                                std::shared_ptr<const SpeakerEmbeddingNetwork> embedding, DiarizationConfig config = {},
                                std::shared_ptr<compute::ThreadPool> pool = {}, int threads = 0);
    ~PyannoteDiarizationPipeline() override;

    std::vector<SpeakerSegment> diarize(std::span<const float> samples, int sampleRate,
                                        const std::function<void(int, int)> &progress) override;

private:
    struct TaskWorkspace;
    std::unique_ptr<TaskWorkspace> takeWorkspace();
    void returnWorkspace(std::unique_ptr<TaskWorkspace> workspace);

    std::shared_ptr<const SegmentationNetwork> m_segmentation;
    std::shared_ptr<const SpeakerEmbeddingNetwork> m_embedding;
    DiarizationConfig m_config;
    std::shared_ptr<compute::ThreadPool> m_pool;
    int m_threads;
    // One per task running at once, kept across windows and calls: a task's
    // arrays are tens of megabytes, and mapping them afresh for every four
    // windows cost more in page faults than the arithmetic of a layer.
    std::mutex m_workspacesLock;
    std::vector<std::unique_ptr<TaskWorkspace>> m_workspaces;
};

} // namespace brintovale::pyannote
