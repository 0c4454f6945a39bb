#include "Platform/SpeechModels/Pyannote/DiarizationClustering.h"

#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>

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

// The Euclidean distance of two rows, with eight running sums so the additions do
// not wait on each other. Symmetric to the bit: (a - b)² is (b - a)².
double euclidean(const double *a, const double *b, int d)
{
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
}

struct Nearest {
    int index = -1;
    double distance = std::numeric_limits<double>::infinity();
};

// Where the linkage reads its distances between clusters. Clusters are slots
// 0…n-1; a slot whose size is 0 has been merged away.
class LinkageDistances {
public:
    virtual ~LinkageDistances() = default;
    // The distance between the live clusters a < b as it stands now.
    virtual double between(int a, int b) const = 0;
    // The nearest live cluster to x among slots [from, to), the first of equals.
    virtual Nearest nearestIn(int x, int from, int to, const std::vector<int> &size) const = 0;
    // Whether one cluster's scan is worth spreading over the threads.
    virtual bool scansAreCostly() const = 0;
    // x (nx leaves) has joined y (ny leaves) at distance dxy and the cluster lives
    // on in slot y (size already holds it). toY[z] receives the distance from the
    // new cluster to every other live z.
    virtual void merge(int x, int y, double dxy, int nx, int ny, const std::vector<int> &size,
                       std::vector<double> &toY) = 0;
};

// The distances of all pairs, kept up to date by the Lance-Williams rule for
// centroids, d(k, i∪j)² = (ni d(k,i)² + nj d(k,j)²) / (ni + nj) - ni nj d(i,j)² /
// (ni + nj)²: a scan is a run of stored values. n(n-1)/2 doubles.
class MatrixDistances final : public LinkageDistances {
public:
    MatrixDistances(const std::vector<double> &x, int n, int d, const ParallelFor &parallel)
        : m_n(n), m_d(size_t(n) * size_t(n - 1) / 2)
    {
        parallel(n, [&](int64_t ii) {
            const int i = int(ii);
            double *row = m_d.data() + index(i, i + 1);
            for (int j = i + 1; j < n; ++j)
                row[j - i - 1] = euclidean(x.data() + size_t(i) * d, x.data() + size_t(j) * d, d);
        });
    }
    double between(int a, int b) const override { return m_d[index(a, b)]; }
    Nearest nearestIn(int x, int from, int to, const std::vector<int> &size) const override
    {
        Nearest best;
        for (int z = from; z < to; ++z)
            if (size[size_t(z)] > 0 && z != x) {
                const double v = m_d[z > x ? index(x, z) : index(z, x)];
                if (v < best.distance)
                    best = {z, v};
            }
        return best;
    }
    bool scansAreCostly() const override { return false; }
    void merge(int x, int y, double dxy, int nx, int ny, const std::vector<int> &size, std::vector<double> &toY) override
    {
        const double a = nx, b = ny, ab = a + b;
        for (int z = 0; z < m_n; ++z) {
            if (size[size_t(z)] == 0 || z == y)
                continue;
            double &zy = m_d[z < y ? index(z, y) : index(y, z)];
            const double zx = m_d[z < x ? index(z, x) : index(x, z)];
            // Rounding can take a vanishing square below zero.
            zy = std::sqrt(std::max(0.0, ((a * zx * zx + b * zy * zy) - a * b * dxy * dxy / ab) / ab));
            toY[size_t(z)] = zy;
        }
    }

private:
    size_t index(int i, int j) const { return size_t(m_n) * size_t(i) - size_t(i) * size_t(i + 1) / 2 + size_t(j - i - 1); }
    int m_n;
    std::vector<double> m_d;
};

// The distances computed from the clusters' centroids whenever asked: nothing
// quadratic is stored, at the cost of d operations a distance.
class CentroidDistances final : public LinkageDistances {
public:
    CentroidDistances(std::vector<double> x, int n, int d, const ParallelFor &parallel)
        : m_n(n), m_dim(d), m_c(std::move(x)), m_parallel(parallel)
    {
    }
    double between(int a, int b) const override { return euclidean(row(a), row(b), m_dim); }
    Nearest nearestIn(int x, int from, int to, const std::vector<int> &size) const override
    {
        Nearest best;
        for (int z = from; z < to; ++z)
            if (size[size_t(z)] > 0 && z != x) {
                const double v = euclidean(row(x), row(z), m_dim);
                if (v < best.distance)
                    best = {z, v};
            }
        return best;
    }
    bool scansAreCostly() const override { return true; }
    void merge(int x, int y, double, int nx, int ny, const std::vector<int> &size, std::vector<double> &toY) override
    {
        // Moved towards x by its share: clusters of one same embedding keep it to
        // the bit, so distances equal in exact arithmetic stay equal (and tie).
        const double share = double(nx) / double(nx + ny);
        double *cy = m_c.data() + size_t(y) * size_t(m_dim);
        const double *cx = row(x);
        for (int k = 0; k < m_dim; ++k)
            cy[k] += (cx[k] - cy[k]) * share;
        m_parallel(m_n, [&](int64_t zz) {
            const int z = int(zz);
            if (size[size_t(z)] > 0 && z != y)
                toY[size_t(z)] = euclidean(row(z), cy, m_dim);
        });
    }

private:
    const double *row(int i) const { return m_c.data() + size_t(i) * size_t(m_dim); }
    int m_n, m_dim;
    std::vector<double> m_c;
    ParallelFor m_parallel;
};

// A binary min-heap of the clusters' nearest-neighbour distances, keyed by slot,
// whose sifting (strict comparisons, the right child only when smaller) decides
// among equal distances the way scipy's linkage does.
class NearestHeap {
public:
    explicit NearestHeap(const std::vector<double> &values)
        : m_values(values), m_keyAt(values.size()), m_indexOf(values.size()), m_size(int(values.size()))
    {
        std::iota(m_keyAt.begin(), m_keyAt.end(), 0);
        std::iota(m_indexOf.begin(), m_indexOf.end(), 0);
        for (int i = m_size / 2 - 1; i >= 0; --i)
            siftDown(i);
    }
    std::pair<int, double> top() const { return {m_keyAt[0], m_values[0]}; }
    void pop()
    {
        swap(0, m_size - 1);
        --m_size;
        siftDown(0);
    }
    void change(int key, double value)
    {
        const int i = m_indexOf[size_t(key)];
        const double old = m_values[size_t(i)];
        m_values[size_t(i)] = value;
        if (value < old)
            siftUp(i);
        else
            siftDown(i);
    }

private:
    void siftUp(int i)
    {
        while (i > 0 && m_values[size_t((i - 1) >> 1)] > m_values[size_t(i)]) {
            swap(i, (i - 1) >> 1);
            i = (i - 1) >> 1;
        }
    }
    void siftDown(int i)
    {
        for (int child = 2 * i + 1; child < m_size; child = 2 * i + 1) {
            if (child + 1 < m_size && m_values[size_t(child + 1)] < m_values[size_t(child)])
                ++child;
            if (!(m_values[size_t(i)] > m_values[size_t(child)]))
                break;
            swap(i, child);
            i = child;
        }
    }
    void swap(int i, int j)
    {
        std::swap(m_values[size_t(i)], m_values[size_t(j)]);
        std::swap(m_keyAt[size_t(i)], m_keyAt[size_t(j)]);
        m_indexOf[size_t(m_keyAt[size_t(i)])] = i;
        m_indexOf[size_t(m_keyAt[size_t(j)])] = j;
    }
    std::vector<double> m_values;
    std::vector<int> m_keyAt, m_indexOf;
    int m_size;
};

// Centroid linkage by the generic algorithm scipy's linkage runs for it: every
// cluster keeps its nearest neighbour among the slots above it, exact or a
// lower bound once that neighbour has changed, in a heap; the smallest entry is
// made exact before it merges, so a merge is always of the closest pair while
// most clusters are never scanned again. The merged cluster lives on in the
// higher slot. The tree comes out in merge order, as scipy's linkage matrix
// holds it: centroid linkage is not monotone (a later merge can lie lower than
// an earlier one), and reordering by height would build another tree.
LinkageTree centroidLinkage(int n, LinkageDistances &distances, const ParallelFor &parallel)
{
    LinkageTree z;
    z.n = n;
    if (n <= 1)
        return z;
    std::vector<int> size(static_cast<size_t>(n), 1), id(static_cast<size_t>(n)), neighbour(static_cast<size_t>(n - 1));
    std::iota(id.begin(), id.end(), 0);
    std::vector<double> nearest(static_cast<size_t>(n - 1)), toY(static_cast<size_t>(n));
    parallel(n - 1, [&](int64_t x) {
        const Nearest found = distances.nearestIn(int(x), int(x) + 1, n, size);
        neighbour[size_t(x)] = found.index;
        nearest[size_t(x)] = found.distance;
    });
    // A costly scan is cut in parts scanned side by side and joined in order,
    // which finds the same first nearest as one pass would.
    constexpr int kParts = 64;
    std::vector<Nearest> parts(kParts);
    auto nearestAbove = [&](int x) {
        if (!distances.scansAreCostly())
            return distances.nearestIn(x, x + 1, n, size);
        const int per = (n - x - 1 + kParts - 1) / kParts;
        parallel(kParts, [&](int64_t p) {
            const int from = x + 1 + int(p) * per;
            parts[size_t(p)] = distances.nearestIn(x, from, std::min(n, from + per), size);
        });
        Nearest best;
        for (const Nearest &part : parts)
            if (part.distance < best.distance)
                best = part;
        return best;
    };
    NearestHeap heap(nearest);
    for (int k = 0; k + 1 < n; ++k) {
        int x = 0, y = 0;
        double dxy = 0;
        // At most one scan per live cluster: the bounds only rise towards the truth.
        for (int tries = 0; tries < n - k; ++tries) {
            std::tie(x, dxy) = heap.top();
            y = neighbour[size_t(x)];
            if (dxy == distances.between(x, y))
                break;
            const Nearest found = nearestAbove(x);
            y = found.index;
            dxy = found.distance;
            neighbour[size_t(x)] = y;
            nearest[size_t(x)] = dxy;
            heap.change(x, dxy);
        }
        heap.pop();
        const int nx = size[size_t(x)], ny = size[size_t(y)];
        z.left.push_back(std::min(id[size_t(x)], id[size_t(y)]));
        z.right.push_back(std::max(id[size_t(x)], id[size_t(y)]));
        z.height.push_back(dxy);
        z.size.push_back(nx + ny);
        size[size_t(x)] = 0;
        size[size_t(y)] = nx + ny;
        id[size_t(y)] = n + k;
        distances.merge(x, y, dxy, nx, ny, size, toY);
        for (int c = 0; c < x; ++c)
            if (size[size_t(c)] > 0 && neighbour[size_t(c)] == x)
                neighbour[size_t(c)] = y;
        for (int c = 0; c < y; ++c)
            if (size[size_t(c)] > 0 && toY[size_t(c)] < nearest[size_t(c)]) {
                neighbour[size_t(c)] = y;
                nearest[size_t(c)] = toY[size_t(c)];
                heap.change(c, toY[size_t(c)]);
            }
        if (y < n - 1) {
            Nearest found;
            for (int c = y + 1; c < n; ++c)
                if (size[size_t(c)] > 0 && toY[size_t(c)] < found.distance)
                    found = {c, toY[size_t(c)]};
            if (found.index >= 0) {
                neighbour[size_t(y)] = found.index;
                nearest[size_t(y)] = found.distance;
                heap.change(y, found.distance);
            }
        }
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
    // A distance that is not a number has no nearest neighbour: the linkage would
    // merge with nothing. Such rows are the caller's to leave out.
    if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }))
        throw std::invalid_argument("embeddings to cluster must be finite and not zero");
    if (n <= 1) {
        LinkageTree z;
        z.n = n;
        return z;
    }
    if (n <= config.matrixLimit) {
        MatrixDistances distances(x, n, d, parallel);
        return centroidLinkage(n, distances, parallel);
    }
    CentroidDistances distances(std::move(x), n, d, parallel);
    return centroidLinkage(n, distances, parallel);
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
            // A zero embedding has no direction to cluster by (it cannot be scaled to unit length).
            const bool valid = active && std::all_of(e, e + kEmbeddingDimension, [](float v) { return std::isfinite(v); })
                && std::any_of(e, e + kEmbeddingDimension, [](float v) { return v != 0.f; });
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
