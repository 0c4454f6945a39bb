#pragma once
#include "Platform/SpeechModels/SpeakerSegment.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace brintovale::pyannote {

// The speaker-diarization algorithm on what the two networks give: per window,
// which of its three local speakers is active in each frame (the powerset's
// most likely class) and one embedding per active local speaker. Its steps and
// defaults are the published pipeline's: 10 s windows every 1 s, the frame-level
// speaker count averaged over the windows, embeddings of each window's
// speakers with overlapped frames left out, centroid-linkage agglomerative
// clustering of the unit-normalised embeddings cut at a distance threshold,
// clusters below a minimum size folded into the nearest large one, every local
// speaker assigned to the closest centroid, and the clustered activity summed
// back onto the file's frames, where each frame keeps its counted number of
// the most active speakers.
struct DiarizationConfig {
    double clusteringThreshold = 0.7045654963945799;
    int minClusterSize = 12;
    // Up to this many embeddings the linkage keeps the distances of all pairs
    // (n(n-1)/2 doubles: 400 MB at 10,000); above it, only their centroids (slower).
    int matrixLimit = 16000;
};

constexpr int kWindowSamples = 160000;
constexpr int kWindowStepSamples = 16000;
constexpr int kFramesPerWindow = 589;
constexpr int kLocalSpeakers = 3;
constexpr int kEmbeddingDimension = 256;
constexpr double kFrameStepSeconds = 270.0 / 16000.0;
constexpr double kFrameDurationSeconds = 991.0 / 16000.0;
// An embedding from fewer clean frames than this falls back to the speaker's
// whole activity (the embedding network needs one fbank frame of audio).
constexpr int kMinCleanFrames = 2; // ceil(589 * 400 / 160000)

// Sample offsets of the windows over a file: whole windows every step, then one
// zero-padded window for the rest (or the only one for a file under 10 s).
std::vector<int64_t> windowStarts(int64_t samples);

// activity[frame * kLocalSpeakers + speaker] of one window.
using WindowActivity = std::vector<uint8_t>;

// The powerset's most likely class per frame as local-speaker activity.
WindowActivity activityFromLogProbs(const float *logProbs, int frames);

// The mask an embedding of `speaker` is pooled with: its frames where no other
// speaker talks, unless that leaves too few, then all its frames. Empty when
// the speaker never talks in the window.
std::vector<float> embeddingMask(const WindowActivity &activity, int speaker);

// Runs fn(i) for i in [0, count), in any order and on any threads; empty: in order here.
using ParallelFor = std::function<void(int64_t count, const std::function<void(int64_t)> &fn)>;

// A centroid-linkage tree as scipy's linkage matrix holds it: row r is the r-th
// merge in the order the merges were made (not sorted by height: centroid
// linkage is not monotone), joining clusters left < right at `height` into a
// cluster of `size` leaves (leaves 0…n-1, row r makes cluster n + r).
struct LinkageTree {
    int n = 0;
    std::vector<int> left, right, size;
    std::vector<double> height;
};

// Centroid linkage of the unit-normalised embeddings (rows of `dimension` values).
// Throws std::invalid_argument for a row that is zero or not finite.
LinkageTree centroidLinkageTree(const std::vector<float> &embeddings, int dimension, const DiarizationConfig &config,
                                const ParallelFor &parallel = {});

// The tree cut as scipy's fcluster(criterion="distance") cuts it: a cluster is
// a subtree whose every merge lies at or below the cutoff, numbered from 0 in
// scipy's order.
std::vector<int> flatClustersAtDistance(const LinkageTree &tree, double cutoff);

// Flat clusters of the embeddings (rows of `dimension` values), numbered from 0.
std::vector<int> clusterEmbeddings(const std::vector<float> &embeddings, int dimension, const DiarizationConfig &config,
                                   const ParallelFor &parallel = {});

// The whole algorithm. embeddings[(window * kLocalSpeakers + speaker) * kEmbeddingDimension ...],
// meaningful where embeddingMask() of that speaker is not empty.
std::vector<SpeakerSegment> diarizeWindows(int64_t samples, const std::vector<WindowActivity> &activity,
                                           const std::vector<float> &embeddings, const DiarizationConfig &config,
                                           const ParallelFor &parallel = {});

} // namespace brintovale::pyannote
