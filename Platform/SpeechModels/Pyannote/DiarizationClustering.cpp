#include "Platform/SpeechModels/Pyannote/DiarizationClustering.h"

#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace brintovale::pyannote {

std::vector<int64_t> windowStarts(int64_t samples)
{
    std::vector<int64_t> starts;
    if (samples <= 0)
        return starts;
    int64_t whole = 0;
    if (samples >= kWindowSamples) {
        whole = (samples - kWindowSamples) / kWindowStepSamples + 1;
        for (int64_t c = 0; c < whole; ++c)
            starts.push_back(c * kWindowStepSamples);
    }
    if (samples < kWindowSamples || (samples - kWindowSamples) % kWindowStepSamples > 0)
        starts.push_back(whole * kWindowStepSamples);
    return starts;
}

WindowActivity activityFromLogProbs(const float *logProbs, int frames)
{
    WindowActivity a(size_t(frames) * kLocalSpeakers, 0);
    for (int f = 0; f < frames; ++f) {
        const float *p = logProbs + size_t(f) * SegmentationNetwork::kClasses;
        int best = 0;
        for (int k = 1; k < SegmentationNetwork::kClasses; ++k)
            if (p[k] > p[best])
                best = k;
        for (int s = 0; s < kLocalSpeakers; ++s)
            a[size_t(f) * kLocalSpeakers + size_t(s)] = (kPowersetSpeakers[best] >> s) & 1;
    }
    return a;
}

std::vector<float> embeddingMask(const WindowActivity &activity, int speaker)
{
    const int frames = int(activity.size() / kLocalSpeakers);
    std::vector<float> mask(static_cast<size_t>(frames)), clean(static_cast<size_t>(frames));
    int active = 0, cleanCount = 0;
    for (int f = 0; f < frames; ++f) {
        const uint8_t *row = activity.data() + size_t(f) * kLocalSpeakers;
        const int together = row[0] + row[1] + row[2];
        mask[size_t(f)] = row[speaker];
        clean[size_t(f)] = together < 2 ? float(row[speaker]) : 0.f;
        active += row[speaker];
        cleanCount += int(clean[size_t(f)]);
    }
    if (active == 0)
        return {};
    return cleanCount > kMinCleanFrames ? clean : mask;
}

namespace {

// One merge of the dendrogram: two leaves standing for the clusters merged, at a distance.
struct Merge {
    int a, b;
    double distance;
};

// Centroid linkage over unit vectors, as a list of merges in the order they
// happen. Distances between clusters are those between their centroids, so
// nothing quadratic is stored: each cluster keeps the distance to its nearest
// neighbour, exact or (after that neighbour was merged away) a lower bound, and
// a bound is made exact only when it is the smallest of all, so a merge is
// always of the closest pair while most clusters are never rescanned.
std::vector<Merge> centroidLinkage(const std::vector<double> &x, int n, int d, const ParallelFor &parallel)
{
    std::vector<double> centroid(x);
    std::vector<int> size(size_t(n), 1), nn(size_t(n), -1);
    std::vector<double> value(size_t(n), std::numeric_limits<double>::infinity());
    std::vector<char> alive(size_t(n), 1), exact(size_t(n), 1);
    auto dist = [&](int i, int j) {
        const double *a = centroid.data() + size_t(i) * d, *b = centroid.data() + size_t(j) * d;
        // Eight running sums, so the additions do not wait on each other.
        double s[8] = {};
        int k = 0;
        for (; k + 8 <= d; k += 8)
            for (int l = 0; l < 8; ++l) {
                const double t = a[k + l] - b[k + l];
                s[l] += t * t;
            }
        for (; k < d; ++k) {
            const double t = a[k] - b[k];
            s[0] += t * t;
        }
        return std::sqrt(((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])));
    };
    auto rescan = [&](int i) {
        nn[size_t(i)] = -1;
        value[size_t(i)] = std::numeric_limits<double>::infinity();
        for (int j = 0; j < n; ++j)
            if (j != i && alive[size_t(j)]) {
                const double v = dist(i, j);
                if (v < value[size_t(i)]) {
                    value[size_t(i)] = v;
                    nn[size_t(i)] = j;
                }
            }
        exact[size_t(i)] = 1;
    };
    parallel(n, [&](int64_t i) { rescan(int(i)); });
    // One cluster's rescan spread over the threads: the lazily kept bounds make
    // a few of these per merge, each over every cluster.
    constexpr int kParts = 64;
    std::vector<double> partValue(kParts);
    std::vector<int> partIndex(kParts);
    auto rescanSpread = [&](int i) {
        const int per = (n + kParts - 1) / kParts;
        parallel(kParts, [&](int64_t p) {
            double best = std::numeric_limits<double>::infinity();
            int at = -1;
            for (int j = int(p) * per; j < std::min(n, int(p + 1) * per); ++j)
                if (j != i && alive[size_t(j)]) {
                    const double v = dist(i, j);
                    if (v < best) {
                        best = v;
                        at = j;
                    }
                }
            partValue[size_t(p)] = best;
            partIndex[size_t(p)] = at;
        });
        nn[size_t(i)] = -1;
        value[size_t(i)] = std::numeric_limits<double>::infinity();
        for (int p = 0; p < kParts; ++p)
            if (partValue[size_t(p)] < value[size_t(i)]) {
                value[size_t(i)] = partValue[size_t(p)];
                nn[size_t(i)] = partIndex[size_t(p)];
            }
        exact[size_t(i)] = 1;
    };
    std::vector<Merge> merges;
    merges.reserve(size_t(n > 0 ? n - 1 : 0));
    std::vector<double> toMerged(static_cast<size_t>(n));
    for (int step = 0; step + 1 < n;) {
        int i = -1;
        for (int k = 0; k < n; ++k)
            if (alive[size_t(k)] && (i < 0 || value[size_t(k)] < value[size_t(i)]))
                i = k;
        if (!exact[size_t(i)]) {
            rescanSpread(i);
            continue;
        }
        const int j = nn[size_t(i)];
        merges.push_back({std::min(i, j), std::max(i, j), value[size_t(i)]});
        ++step;
        // The merged cluster lives on in slot i.
        const double si = size[size_t(i)], sj = size[size_t(j)];
        for (int k = 0; k < d; ++k) {
            double &c = centroid[size_t(i) * d + k];
            c = (si * c + sj * centroid[size_t(j) * d + k]) / (si + sj);
        }
        size[size_t(i)] += size[size_t(j)];
        alive[size_t(j)] = 0;
        parallel(n, [&](int64_t kk) {
            const int k = int(kk);
            if (!alive[size_t(k)] || k == i)
                return;
            const double v = dist(i, k);
            toMerged[size_t(k)] = v;
            if (exact[size_t(k)] && (nn[size_t(k)] == i || nn[size_t(k)] == j)) {
                // Its neighbour is gone: the others were no nearer than it was.
                exact[size_t(k)] = v <= value[size_t(k)];
                value[size_t(k)] = std::min(value[size_t(k)], v);
                nn[size_t(k)] = i;
            } else if (v < value[size_t(k)]) {
                value[size_t(k)] = v;
                if (exact[size_t(k)])
                    nn[size_t(k)] = i;
            }
        });
        nn[size_t(i)] = -1;
        value[size_t(i)] = std::numeric_limits<double>::infinity();
        for (int k = 0; k < n; ++k)
            if (alive[size_t(k)] && k != i && toMerged[size_t(k)] < value[size_t(i)]) {
                value[size_t(i)] = toMerged[size_t(k)];
                nn[size_t(i)] = k;
            }
        exact[size_t(i)] = 1;
    }
    return merges;
}

// The same linkage over a matrix of squared distances kept up to date by the
// Lance-Williams rule for centroids, d²(k, i∪j) = (ni d²(k,i) + nj d²(k,j)) /
// (ni + nj) - ni nj d²(i,j) / (ni + nj)²: a rescan is one row of the matrix, not
// every centroid, which is what makes an hour's embeddings quick. The matrix is
// n² floats, so it is used up to the configuration's matrix limit.

std::vector<Merge> centroidLinkageMatrix(const std::vector<double> &x, int n, int d, const ParallelFor &parallel)
{
    std::vector<float> D(size_t(n) * size_t(n), 0.f);
    parallel(n, [&](int64_t ii) {
        const int i = int(ii);
        const double *a = x.data() + size_t(i) * d;
        for (int j = 0; j < n; ++j) {
            const double *b = x.data() + size_t(j) * d;
            double s[8] = {};
            for (int k = 0; k + 8 <= d; k += 8)
                for (int l = 0; l < 8; ++l) {
                    const double t = a[k + l] - b[k + l];
                    s[l] += t * t;
                }
            for (int k = d - d % 8; k < d; ++k) {
                const double t = a[k] - b[k];
                s[0] += t * t;
            }
            D[size_t(i) * n + size_t(j)] = float(((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])));
        }
    });
    std::vector<int> size(size_t(n), 1), nn(size_t(n), -1);
    std::vector<float> value(size_t(n), std::numeric_limits<float>::infinity());
    std::vector<char> alive(size_t(n), 1), exact(size_t(n), 1);
    auto rescan = [&](int i) {
        const float *row = D.data() + size_t(i) * n;
        float best = std::numeric_limits<float>::infinity();
        int at = -1;
        for (int j = 0; j < n; ++j)
            if (j != i && alive[size_t(j)] && row[j] < best) {
                best = row[j];
                at = j;
            }
        value[size_t(i)] = best;
        nn[size_t(i)] = at;
        exact[size_t(i)] = 1;
    };
    parallel(n, [&](int64_t i) { rescan(int(i)); });
    std::vector<Merge> merges;
    merges.reserve(size_t(n > 0 ? n - 1 : 0));
    for (int step = 0; step + 1 < n;) {
        int i = -1;
        for (int k = 0; k < n; ++k)
            if (alive[size_t(k)] && (i < 0 || value[size_t(k)] < value[size_t(i)]))
                i = k;
        if (!exact[size_t(i)]) {
            rescan(i);
            continue;
        }
        const int j = nn[size_t(i)];
        const double dij = D[size_t(i) * n + size_t(j)];
        merges.push_back({std::min(i, j), std::max(i, j), std::sqrt(std::max(0.0, dij))});
        ++step;
        const double ni = size[size_t(i)], nj = size[size_t(j)], nk = ni + nj;
        size[size_t(i)] += size[size_t(j)];
        alive[size_t(j)] = 0;
        float *rowI = D.data() + size_t(i) * n;
        const float *rowJ = D.data() + size_t(j) * n;
        for (int k = 0; k < n; ++k) {
            if (!alive[size_t(k)] || k == i)
                continue;
            const double v = std::max(0.0, (ni * rowI[k] + nj * rowJ[k]) / nk - ni * nj * dij / (nk * nk));
            rowI[k] = float(v);
            D[size_t(k) * n + size_t(i)] = float(v);
            const float fv = float(v);
            if (exact[size_t(k)] && (nn[size_t(k)] == i || nn[size_t(k)] == j)) {
                exact[size_t(k)] = fv <= value[size_t(k)];
                value[size_t(k)] = std::min(value[size_t(k)], fv);
                nn[size_t(k)] = i;
            } else if (fv < value[size_t(k)]) {
                value[size_t(k)] = fv;
                if (exact[size_t(k)])
                    nn[size_t(k)] = i;
            }
        }
        rescan(i);
    }
    return merges;
}

// The tree in the order its merges were made, as scipy's linkage matrix holds
// it for centroid linkage: centroid linkage is not monotone (a later merge can be
// lower than an earlier one), and ordering the merges by height would build a
// different tree and cut it elsewhere. Row r joins clusters left < right (leaves
// 0…n-1, row r makes cluster n + r).
LinkageTree treeInMergeOrder(const std::vector<Merge> &merges, int n)
{
    LinkageTree z;
    z.n = n;
    std::vector<int> parent(size_t(2 * n), -1), count(size_t(2 * n), 1);
    auto find = [&](int v) {
        int r = v;
        while (parent[size_t(r)] >= 0)
            r = parent[size_t(r)];
        while (parent[size_t(v)] >= 0) {
            const int next = parent[size_t(v)];
            parent[size_t(v)] = r;
            v = next;
        }
        return r;
    };
    for (size_t r = 0; r < merges.size(); ++r) {
        const int x = find(merges[r].a), y = find(merges[r].b);
        const int id = n + int(r);
        z.left.push_back(std::min(x, y));
        z.right.push_back(std::max(x, y));
        z.height.push_back(merges[r].distance);
        count[size_t(id)] = count[size_t(x)] + count[size_t(y)];
        z.size.push_back(count[size_t(id)]);
        parent[size_t(x)] = id;
        parent[size_t(y)] = id;
    }
    return z;
}

// The rows of `embeddings` scaled to unit length, as doubles.
std::vector<double> unitRows(const std::vector<float> &embeddings, int d)
{
    std::vector<double> x(embeddings.begin(), embeddings.end());
    const size_t n = x.size() / size_t(d);
    for (size_t i = 0; i < n; ++i) {
        double norm = 0;
        for (int k = 0; k < d; ++k)
            norm += x[i * d + k] * x[i * d + k];
        norm = std::sqrt(norm);
        for (int k = 0; k < d; ++k)
            x[i * d + k] /= norm;
    }
    return x;
}

double cosineDistance(const double *a, const double *b, int d)
{
    double ab = 0, aa = 0, bb = 0;
    for (int k = 0; k < d; ++k) {
        ab += a[k] * b[k];
        aa += a[k] * a[k];
        bb += b[k] * b[k];
    }
    return 1.0 - ab / std::sqrt(aa * bb);
}

} // namespace

std::vector<int> flatClustersAtDistance(const LinkageTree &z, double cutoff)
{
    const int n = z.n;
    std::vector<int> labels(size_t(std::max(n, 0)), 0);
    if (n <= 1)
        return labels;
    // The highest merge inside each cluster: a cluster is cut off whole only when
    // every merge under it lies at or below the cutoff. Children come before
    // their parent in merge order.
    std::vector<double> maxHeight(z.height);
    for (size_t r = 0; r < z.height.size(); ++r) {
        if (z.left[r] >= n)
            maxHeight[r] = std::max(maxHeight[r], maxHeight[size_t(z.left[r] - n)]);
        if (z.right[r] >= n)
            maxHeight[r] = std::max(maxHeight[r], maxHeight[size_t(z.right[r] - n)]);
    }
    // Depth first from the root, the left subtree before the right; a cluster
    // takes its number when its top is entered, a leaf on its own when its
    // parent is left (after that parent's subtrees), which is scipy's numbering.
    std::vector<char> visited(size_t(2 * n - 1), 0);
    std::vector<int> stack{2 * n - 2};
    int clusters = 0, leader = -1;
    while (!stack.empty()) {
        const int row = stack.back() - n;
        const int l = z.left[size_t(row)], r = z.right[size_t(row)];
        if (leader < 0 && maxHeight[size_t(row)] <= cutoff) {
            leader = row;
            ++clusters;
        }
        if (l >= n && !visited[size_t(l)]) {
            visited[size_t(l)] = 1;
            stack.push_back(l);
            continue;
        }
        if (r >= n && !visited[size_t(r)]) {
            visited[size_t(r)] = 1;
            stack.push_back(r);
            continue;
        }
        for (const int leaf : {l, r})
            if (leaf < n) {
                if (leader < 0)
                    ++clusters;
                labels[size_t(leaf)] = clusters - 1;
            }
        if (leader == row)
            leader = -1;
        stack.pop_back();
    }
    return labels;
}

LinkageTree centroidLinkageTree(const std::vector<float> &embeddings, int d, const DiarizationConfig &config,
                                const ParallelFor &parallelFor)
{
    const ParallelFor parallel = parallelFor ? parallelFor : ParallelFor([](int64_t count, const std::function<void(int64_t)> &fn) {
        for (int64_t i = 0; i < count; ++i)
            fn(i);
    });
    const int n = int(embeddings.size() / size_t(d));
    std::vector<double> x = unitRows(embeddings, d);
    if (n <= 1) {
        LinkageTree z;
        z.n = n;
        return z;
    }
    return treeInMergeOrder(n <= config.matrixLimit ? centroidLinkageMatrix(x, n, d, parallel)
                                                    : centroidLinkage(x, n, d, parallel),
                            n);
}

std::vector<int> clusterEmbeddings(const std::vector<float> &embeddings, int d, const DiarizationConfig &config,
                                   const ParallelFor &parallelFor)
{
    const int n = int(embeddings.size() / size_t(d));
    if (n <= 1)
        return std::vector<int>(size_t(n), 0);
    const int minClusterSize =
        std::min(config.minClusterSize, std::max(1, int(std::nearbyint(0.1 * n))));
    const std::vector<double> x = unitRows(embeddings, d);
    const LinkageTree z = centroidLinkageTree(embeddings, d, config, parallelFor);
    std::vector<int> clusters = flatClustersAtDistance(z, config.clusteringThreshold);

    auto largeAndSmall = [&](const std::vector<int> &c, std::vector<int> *large, std::vector<int> *small) {
        std::map<int, int> counts;
        for (int v : c)
            ++counts[v];
        large->clear();
        small->clear();
        for (const auto &[id, count] : counts)
            (count >= minClusterSize ? large : small)->push_back(id);
    };
    std::vector<int> large, small;
    largeAndSmall(clusters, &large, &small);
    if (large.empty()) {
        // Every cluster is small: walk the merges from the one nearest the
        // threshold outwards for a cut that leaves exactly one large cluster.
        // The same tree with merge r at height r, cut at an iteration.
        LinkageTree byIteration = z;
        std::iota(byIteration.height.begin(), byIteration.height.end(), 0.0);
        std::vector<int> order(z.height.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return std::fabs(z.height[size_t(a)] - config.clusteringThreshold) <
                std::fabs(z.height[size_t(b)] - config.clusteringThreshold);
        });
        for (int iteration : order) {
            if (z.size[size_t(iteration)] < minClusterSize)
                continue;
            clusters = flatClustersAtDistance(byIteration, double(iteration));
            largeAndSmall(clusters, &large, &small);
            if (large.size() == 1)
                break;
        }
        if (large.empty())
            return std::vector<int>(size_t(n), 0);
    }
    if (small.empty())
        return clusters;
    // Each small cluster joins the large one whose centroid is nearest (cosine).
    auto centroidOf = [&](int id) {
        std::vector<double> c(size_t(d), 0.0);
        int count = 0;
        for (int i = 0; i < n; ++i)
            if (clusters[size_t(i)] == id) {
                ++count;
                for (int k = 0; k < d; ++k)
                    c[size_t(k)] += x[size_t(i) * d + k];
            }
        for (double &v : c)
            v /= count;
        return c;
    };
    std::vector<std::vector<double>> largeCentroids;
    for (int id : large)
        largeCentroids.push_back(centroidOf(id));
    std::map<int, int> target;
    for (int id : small) {
        const std::vector<double> c = centroidOf(id);
        size_t best = 0;
        double bestDist = std::numeric_limits<double>::infinity();
        for (size_t l = 0; l < large.size(); ++l) {
            const double v = cosineDistance(largeCentroids[l].data(), c.data(), d);
            if (v < bestDist) {
                bestDist = v;
                best = l;
            }
        }
        target[id] = large[best];
    }
    for (int &v : clusters)
        if (auto it = target.find(v); it != target.end())
            v = it->second;
    // Numbered again from 0 in the order of the remaining ids.
    std::map<int, int> renumber;
    for (int v : clusters)
        renumber.emplace(v, 0);
    int next = 0;
    for (auto &[id, number] : renumber)
        number = next++;
    for (int &v : clusters)
        v = renumber[v];
    return clusters;
}

std::vector<SpeakerSegment> diarizeWindows(int64_t samples, const std::vector<WindowActivity> &activity,
                                           const std::vector<float> &embeddings, const DiarizationConfig &config,
                                           const ParallelFor &parallel)
{
    const int chunks = int(activity.size());
    if (chunks == 0)
        return {};
    const double stepSeconds = double(kWindowStepSamples) / 16000.0;
    const double windowSeconds = double(kWindowSamples) / 16000.0;
    auto startFrame = [&](int c) { return int(std::nearbyint(c * stepSeconds / kFrameStepSeconds)); };
    const int totalFrames = int(std::nearbyint((windowSeconds + (chunks - 1) * stepSeconds) / kFrameStepSeconds)) + 1;
    (void)samples;

    // Frame-level speaker count: each window's number of active speakers,
    // averaged over the windows covering the frame, rounded.
    std::vector<double> countSum(size_t(totalFrames), 0.0), coverage(size_t(totalFrames), 0.0);
    for (int c = 0; c < chunks; ++c) {
        const int s0 = startFrame(c);
        const int frames = int(activity[size_t(c)].size() / kLocalSpeakers);
        for (int f = 0; f < frames && s0 + f < totalFrames; ++f) {
            const uint8_t *row = activity[size_t(c)].data() + size_t(f) * kLocalSpeakers;
            countSum[size_t(s0 + f)] += row[0] + row[1] + row[2];
            coverage[size_t(s0 + f)] += 1;
        }
    }
    std::vector<int> count(size_t(totalFrames), 0);
    int maxCount = 0;
    for (int f = 0; f < totalFrames; ++f) {
        count[size_t(f)] = coverage[size_t(f)] > 0 ? int(std::nearbyint(countSum[size_t(f)] / coverage[size_t(f)])) : 0;
        maxCount = std::max(maxCount, count[size_t(f)]);
    }
    if (maxCount == 0)
        return {};

    // The local speakers worth clustering: those active somewhere in their window.
    std::vector<int> trainIndex;
    for (int c = 0; c < chunks; ++c)
        for (int s = 0; s < kLocalSpeakers; ++s) {
            const WindowActivity &a = activity[size_t(c)];
            bool active = false;
            for (size_t f = size_t(s); f < a.size() && !active; f += kLocalSpeakers)
                active = a[f] != 0;
            const float *e = embeddings.data() + size_t(c * kLocalSpeakers + s) * kEmbeddingDimension;
            const bool valid = active && std::all_of(e, e + kEmbeddingDimension, [](float v) { return std::isfinite(v); });
            if (valid)
                trainIndex.push_back(c * kLocalSpeakers + s);
        }
    std::vector<int> hard(size_t(chunks) * kLocalSpeakers, -2);
    if (!trainIndex.empty()) {
        std::vector<float> train(trainIndex.size() * kEmbeddingDimension);
        for (size_t i = 0; i < trainIndex.size(); ++i)
            std::copy_n(embeddings.data() + size_t(trainIndex[i]) * kEmbeddingDimension, kEmbeddingDimension,
                        train.data() + i * kEmbeddingDimension);
        const std::vector<int> trainClusters = trainIndex.size() < 2
            ? std::vector<int>(trainIndex.size(), 0)
            : clusterEmbeddings(train, kEmbeddingDimension, config, parallel);
        const int clusters = *std::max_element(trainClusters.begin(), trainClusters.end()) + 1;
        // Centroids of the embeddings as extracted (not normalised), then every
        // active local speaker to the nearest by cosine.
        std::vector<double> centroids(size_t(clusters) * kEmbeddingDimension, 0.0);
        std::vector<int> members(size_t(clusters), 0);
        for (size_t i = 0; i < trainIndex.size(); ++i) {
            const int k = trainClusters[i];
            ++members[size_t(k)];
            for (int j = 0; j < kEmbeddingDimension; ++j)
                centroids[size_t(k) * kEmbeddingDimension + j] += train[i * kEmbeddingDimension + size_t(j)];
        }
        for (int k = 0; k < clusters; ++k)
            for (int j = 0; j < kEmbeddingDimension; ++j)
                centroids[size_t(k) * kEmbeddingDimension + j] /= members[size_t(k)];
        std::vector<double> e(kEmbeddingDimension);
        for (size_t i = 0; i < trainIndex.size(); ++i) {
            std::copy_n(train.data() + i * kEmbeddingDimension, kEmbeddingDimension, e.begin());
            int best = 0;
            double bestSimilarity = -std::numeric_limits<double>::infinity();
            for (int k = 0; k < clusters; ++k) {
                const double similarity = 2.0 - cosineDistance(e.data(), centroids.data() + size_t(k) * kEmbeddingDimension, kEmbeddingDimension);
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    best = k;
                }
            }
            hard[size_t(trainIndex[i])] = best;
        }
    }
    int clusters = 0;
    for (int h : hard)
        clusters = std::max(clusters, h + 1);

    // Clustered activity summed over the windows: per window and cluster, the
    // most active of its local speakers in that cluster.
    const int columns = std::max(clusters, maxCount);
    std::vector<double> activation(size_t(totalFrames) * columns, 0.0);
    for (int c = 0; c < chunks; ++c) {
        const int s0 = startFrame(c);
        const WindowActivity &a = activity[size_t(c)];
        const int frames = int(a.size() / kLocalSpeakers);
        for (int k = 0; k < clusters; ++k) {
            bool present = false;
            for (int s = 0; s < kLocalSpeakers; ++s)
                present = present || hard[size_t(c * kLocalSpeakers + s)] == k;
            if (!present)
                continue;
            for (int f = 0; f < frames && s0 + f < totalFrames; ++f) {
                uint8_t v = 0;
                for (int s = 0; s < kLocalSpeakers; ++s)
                    if (hard[size_t(c * kLocalSpeakers + s)] == k)
                        v = std::max(v, a[size_t(f) * kLocalSpeakers + size_t(s)]);
                activation[size_t(s0 + f) * columns + size_t(k)] += v;
            }
        }
    }
    // Each frame keeps its counted number of the most active speakers (ties to
    // the lower number).
    std::vector<uint8_t> binary(size_t(totalFrames) * columns, 0);
    std::vector<int> order(static_cast<size_t>(columns));
    for (int f = 0; f < totalFrames; ++f) {
        std::iota(order.begin(), order.end(), 0);
        const double *row = activation.data() + size_t(f) * columns;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return row[a] > row[b]; });
        for (int i = 0; i < count[size_t(f)] && i < columns; ++i)
            binary[size_t(f) * columns + size_t(order[size_t(i)])] = 1;
    }

    // Regions from frame middles: a speaker's turn runs from the middle of its
    // first active frame to the middle of the first frame it is quiet in.
    auto middle = [](int f) { return f * kFrameStepSeconds + kFrameDurationSeconds / 2; };
    struct Turn {
        double start, end;
        int column;
    };
    std::vector<Turn> turns;
    for (int k = 0; k < columns; ++k) {
        bool active = binary[size_t(k)] != 0;
        double start = middle(0);
        for (int f = 1; f < totalFrames; ++f) {
            const bool on = binary[size_t(f) * columns + size_t(k)] != 0;
            if (active && !on) {
                turns.push_back({start, middle(f), k});
                active = false;
            } else if (!active && on) {
                start = middle(f);
                active = true;
            }
        }
        if (active)
            turns.push_back({start, middle(totalFrames - 1), k});
    }
    std::map<int, int> numbers;
    for (const Turn &t : turns)
        numbers.emplace(t.column, 0);
    int next = 0;
    for (auto &[column, number] : numbers)
        number = next++;
    std::sort(turns.begin(), turns.end(), [](const Turn &a, const Turn &b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.end != b.end)
            return a.end < b.end;
        return a.column < b.column;
    });
    std::vector<SpeakerSegment> out;
    out.reserve(turns.size());
    for (const Turn &t : turns)
        out.push_back({float(t.start), float(t.end), numbers[t.column]});
    return out;
}

} // namespace brintovale::pyannote
