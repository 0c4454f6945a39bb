#include "Platform/SpeechModels/Pyannote/PyannoteDiarizationPipeline.h"
#include "Platform/Logging/AppLog.h"

#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"
#include "Platform/SpeechModels/Pyannote/SpeakerEmbeddingNetwork.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brintovale::pyannote {

namespace {
// Windows one worker segments at once (their LSTM steps share one product:
// with two, each step's recurrent weights are read from cache for two rows and
// the step waits on the reads; four take a tenth less time a window), and tasks per thread in a round, so a thread
// the system holds back costs the round one task, not a whole share.
constexpr int kWindowsPerTask = 4;
constexpr int kTasksPerThread = 2;
} // namespace

PyannoteDiarizationPipeline::PyannoteDiarizationPipeline(std::shared_ptr<const SegmentationNetwork> segmentation,
                                                         std::shared_ptr<const SpeakerEmbeddingNetwork> embedding,
                                                         DiarizationConfig config, std::shared_ptr<compute::ThreadPool> pool,
                                                         int threads)
    : m_segmentation(std::move(segmentation)), m_embedding(std::move(embedding)), m_config(config), m_pool(std::move(pool)),
      m_threads(threads)
{
}

struct PyannoteDiarizationPipeline::TaskWorkspace {
    std::vector<float> windows, logProbs;
    SpeakerEmbeddingNetwork::Workspace embedding;
};

PyannoteDiarizationPipeline::~PyannoteDiarizationPipeline() = default;

std::unique_ptr<PyannoteDiarizationPipeline::TaskWorkspace> PyannoteDiarizationPipeline::takeWorkspace()
{
    const std::lock_guard lock(m_workspacesLock);
    if (m_workspaces.empty())
        return std::make_unique<TaskWorkspace>();
    std::unique_ptr<TaskWorkspace> workspace = std::move(m_workspaces.back());
    m_workspaces.pop_back();
    return workspace;
}

void PyannoteDiarizationPipeline::returnWorkspace(std::unique_ptr<TaskWorkspace> workspace)
{
    const std::lock_guard lock(m_workspacesLock);
    m_workspaces.push_back(std::move(workspace));
}

std::vector<SpeakerSegment> PyannoteDiarizationPipeline::diarize(std::span<const float> samples, int sampleRate,
                                                                 const std::function<void(int, int)> &progress)
{
    if (sampleRate != SegmentationNetwork::kSampleRate || samples.empty())
        return {};
    compute::ThreadPool &pool = m_pool ? *m_pool : compute::ThreadPool::shared();
    const int threads = m_threads > 0 ? std::min(m_threads, pool.size()) : pool.size();
    const std::vector<int64_t> starts = windowStarts(int64_t(samples.size()));
    const int total = int(starts.size());
    std::vector<WindowActivity> activity(static_cast<size_t>(total));
    std::vector<float> embeddings(size_t(total) * kLocalSpeakers * kEmbeddingDimension,
                                  std::numeric_limits<float>::quiet_NaN());

    auto runTask = [&](int first, int count) {
        // Given back however the task ends (an exception included).
        struct Held {
            PyannoteDiarizationPipeline *owner;
            std::unique_ptr<TaskWorkspace> workspace;
            ~Held() { owner->returnWorkspace(std::move(workspace)); }
        } held{this, takeWorkspace()};
        TaskWorkspace *const workspace = held.workspace.get();
        std::vector<float> &windows = workspace->windows, &logProbs = workspace->logProbs;
        windows.assign(size_t(count) * kWindowSamples, 0.f);
        for (int i = 0; i < count; ++i) {
            const int64_t s = starts[size_t(first + i)];
            const int64_t n = std::min<int64_t>(kWindowSamples, int64_t(samples.size()) - s);
            std::copy_n(samples.data() + s, n, windows.data() + size_t(i) * kWindowSamples);
        }
        logProbs.resize(size_t(count) * kFramesPerWindow * SegmentationNetwork::kClasses);
        // The segmentation works in the embedding's layer images, unused until
        // its pass is over: a task holds the larger of the two, not both.
        m_segmentation->forward(windows.data(), count, kWindowSamples, logProbs.data(), &workspace->embedding.images);
        for (int i = 0; i < count; ++i) {
            const int w = first + i;
            activity[size_t(w)] = activityFromLogProbs(logProbs.data() + size_t(i) * kFramesPerWindow * SegmentationNetwork::kClasses,
                                                       kFramesPerWindow);
            std::vector<float> masks;
            std::vector<int> speakers;
            for (int s = 0; s < kLocalSpeakers; ++s) {
                const std::vector<float> m = embeddingMask(activity[size_t(w)], s);
                if (m.empty())
                    continue;
                masks.insert(masks.end(), m.begin(), m.end());
                speakers.push_back(s);
            }
            if (speakers.empty())
                continue;
            // One pass of the network per window; each speaker only pools it differently.
            const auto &frames = m_embedding->run(windows.data() + size_t(i) * kWindowSamples, kWindowSamples,
                                                  workspace->embedding);
            std::vector<float> out(speakers.size() * kEmbeddingDimension);
            m_embedding->pool(frames, masks.data(), int(speakers.size()), kFramesPerWindow, out.data());
            for (size_t k = 0; k < speakers.size(); ++k)
                std::copy_n(out.data() + k * kEmbeddingDimension, kEmbeddingDimension,
                            embeddings.data() + (size_t(w) * kLocalSpeakers + size_t(speakers[k])) * kEmbeddingDimension);
        }
    };

    const int perRound = threads * kTasksPerThread * kWindowsPerTask;
    for (int done = 0; done < total;) {
        const int roundEnd = std::min(total, done + perRound);
        const int tasks = (roundEnd - done + kWindowsPerTask - 1) / kWindowsPerTask;
        pool.parallelFor(tasks, [&](int64_t t) {
            const int first = done + int(t) * kWindowsPerTask;
            runTask(first, std::min(kWindowsPerTask, roundEnd - first));
        }, threads);
        done = roundEnd;
        if (progress)
            progress(done, total);
    }
    // The workspaces pay across the windows of one recording; between recordings
    // they would only hold tens of megabytes a thread while the models stay loaded.
    {
        const std::lock_guard lock(m_workspacesLock);
        m_workspaces.clear();
    }
    std::vector<SpeakerSegment> segments = diarizeWindows(
        int64_t(samples.size()), activity, embeddings, m_config, [&](int64_t count, const std::function<void(int64_t)> &fn) {
            // Whole ranges per item: the clustering's loops are short and many.
            pool.parallelRanges(count, std::max<int64_t>(1, count / (4 * threads)), [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i)
                    fn(i);
            });
        });
    int speakers = 0;
    for (const SpeakerSegment &s : segments)
        speakers = std::max(speakers, s.speaker + 1);
    AppLog(QStringLiteral("Diarization"))
        .info(QStringLiteral("speaker networks ran: %1 windows, %2 segments, %3 speakers").arg(total).arg(segments.size()).arg(speakers));
    return segments;
}

} // namespace brintovale::pyannote
