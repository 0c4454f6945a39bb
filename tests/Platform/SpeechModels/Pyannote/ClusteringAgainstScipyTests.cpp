// The speaker clustering's tree and cut against scipy's own linkage(method=
// "centroid") and fcluster(criterion="distance"), run at test time
// (python3-scipy, from scripts/install-deps) on embeddings made here, among
// them trees where a later merge lies lower than an earlier one.
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Pyannote/DiarizationClustering.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

using namespace brintovale;
using namespace brintovale::pyannote;

namespace {

constexpr double kThreshold = DiarizationConfig{}.clusteringThreshold;

struct Case {
    const char *name;
    int dimension;
    std::vector<float> embeddings;
    std::vector<double> cutoffs;
    // Equal distances that scipy's own rounding orders: only the road that keeps
    // scipy's distances (and its arithmetic) can give its tree; the centroids'
    // road gives the same clusters.
    bool tiesOrderedByRounding = false;
};

struct Scipy {
    LinkageTree tree;
    std::vector<std::vector<int>> clusters; // per cutoff, numbered from 0
};

// Three points: A and B are the closest pair, but the centroid of the two lies
// nearer to C than A and B lie to each other, so the second merge is the lower.
// Cut between the two heights, nothing is joined: the first merge is above it.
Case invertedTriangle()
{
    const double s = 1.0; // merges at 0.709 and then 0.679, about the threshold
    const double points[3][2] = {{0, 0}, {1, 0}, {0.5, 0.87}};
    Case c{"inverted triangle", 3, {}, {kThreshold, 0.6, 0.69, 2}};
    for (const auto &p : points)
        for (float v : {1.f, float(s * p[0]), float(s * p[1])})
            c.embeddings.push_back(v);
    return c;
}

// Meetings of `voices` speakers whose embeddings scatter widely about their
// voice: many merges near the threshold, and inversions among them.
Case noisyMeeting(const char *name, int voices, int count, double noise, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0, 1);
    const int d = kEmbeddingDimension;
    std::vector<std::vector<double>> centres(static_cast<size_t>(voices), std::vector<double>(static_cast<size_t>(d)));
    for (auto &c : centres) {
        double norm = 0;
        for (double &v : c) {
            v = gauss(rng);
            norm += v * v;
        }
        for (double &v : c)
            v /= std::sqrt(norm);
    }
    Case c{name, d, {}, {kThreshold, 0.4, 0.55, 0.9, 1.1}};
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < d; ++k)
            c.embeddings.push_back(float(centres[size_t(i % voices)][size_t(k)] + noise * gauss(rng) / std::sqrt(double(d))));
    return c;
}

// Embeddings repeated exactly (a voice held still over windows): distances of
// 0 and other equal distances, where the order of merges is the tie-breaking's.
Case repeated()
{
    Case c{"repeated embeddings", 3, {}, {kThreshold, 0.1, 1.2}, true};
    const float points[][3] = {{1, 0, 0}, {1, 0.5f, 0}, {1, 0, 0.5f}, {1, 0.5f, 0}, {1, 0, 0}, {1, 0, 0.5f},
                               {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0.5f, 0}};
    for (const auto &p : points)
        c.embeddings.insert(c.embeddings.end(), p, p + 3);
    return c;
}

std::vector<Case> cases()
{
    return {invertedTriangle(), repeated(),
            noisyMeeting("one voice", 1, 40, 0.9, 1),
            noisyMeeting("two voices", 2, 60, 0.6, 2),
            noisyMeeting("three voices", 3, 72, 0.55, 3),
            noisyMeeting("four voices, loose", 4, 80, 0.9, 4)};
}

// scipy's answers for every case, or why there are none.
std::vector<Scipy> scipyOn(const std::vector<Case> &all, QString *failure)
{
    const QString dir = test::makeTempDir(QStringLiteral("scipy-linkage"));
    QJsonArray in;
    for (size_t i = 0; i < all.size(); ++i) {
        const Case &c = all[i];
        QJsonArray t;
        for (double v : c.cutoffs)
            t.append(v);
        QJsonObject one{{QStringLiteral("dimension"), c.dimension}, {QStringLiteral("cutoffs"), t}};
        if (c.embeddings.size() > 100000) {
            // A large case goes as raw float32 rows: the same values, without a text form.
            QFile raw(QDir(dir).filePath(QStringLiteral("case-%1.f32").arg(i)));
            raw.open(QIODevice::WriteOnly);
            raw.write(reinterpret_cast<const char *>(c.embeddings.data()), qint64(c.embeddings.size() * sizeof(float)));
            raw.close();
            one.insert(QStringLiteral("embeddingsFile"), raw.fileName());
        } else {
            QJsonArray e;
            for (float v : c.embeddings)
                e.append(double(v));
            one.insert(QStringLiteral("embeddings"), e);
        }
        in.append(one);
    }
    QFile f(QDir(dir).filePath(QStringLiteral("in.json")));
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(QJsonObject{{QStringLiteral("cases"), in}}).toJson(QJsonDocument::Compact));
    f.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/usr/bin/python3"),
            {QDir(test::sourceDir()).filePath(QStringLiteral("tests/Platform/SpeechModels/Pyannote/scipy_linkage.py")),
             f.fileName(), QDir(dir).filePath(QStringLiteral("out.json"))});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *failure = QString::fromUtf8(p.readAll());
        return {};
    }
    QFile o(QDir(dir).filePath(QStringLiteral("out.json")));
    o.open(QIODevice::ReadOnly);
    std::vector<Scipy> out;
    for (const QJsonValue &c : QJsonDocument::fromJson(o.readAll()).object().value(QLatin1String("cases")).toArray()) {
        Scipy s;
        const QJsonArray rows = c.toObject().value(QLatin1String("linkage")).toArray();
        s.tree.n = int(rows.size()) + 1;
        for (const QJsonValue &row : rows) {
            const QJsonArray r = row.toArray();
            s.tree.left.push_back(r.at(0).toInt());
            s.tree.right.push_back(r.at(1).toInt());
            s.tree.height.push_back(r.at(2).toDouble());
            s.tree.size.push_back(r.at(3).toInt());
        }
        for (const QJsonValue &labels : c.toObject().value(QLatin1String("clusters")).toArray()) {
            std::vector<int> zeroBased;
            for (const QJsonValue &v : labels.toArray())
                zeroBased.push_back(v.toInt() - 1);
            s.clusters.push_back(zeroBased);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Labels renumbered by first appearance: equal when the clusters are.
std::vector<int> partition(const std::vector<int> &labels)
{
    std::map<int, int> first;
    std::vector<int> out;
    for (int v : labels)
        out.push_back(first.emplace(v, int(first.size())).first->second);
    return out;
}

// Merges lower than a merge inside one of the clusters they join.
int inversions(const LinkageTree &z)
{
    int count = 0;
    for (size_t r = 0; r < z.height.size(); ++r)
        for (int child : {z.left[r], z.right[r]})
            if (child >= z.n && z.height[r] < z.height[size_t(child - z.n)])
                ++count;
    return count;
}

TEST(ClusteringAgainstScipy, TreeCutAndNumberingAreScipysWhereCentroidLinkageInverts)
{
    const std::vector<Case> all = cases();
    QString failure;
    const std::vector<Scipy> reference = scipyOn(all, &failure);
    ASSERT_EQ(reference.size(), all.size())
        << "scipy did not run (install python3-scipy through scripts/install-deps): " << failure.toStdString();
    int inverted = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const Case &c = all[i];
        const Scipy &theirs = reference[i];
        SCOPED_TRACE(c.name);
        inverted += inversions(theirs.tree);
        DiarizationConfig withoutMatrix;
        withoutMatrix.matrixLimit = 0;
        for (const DiarizationConfig &config : {DiarizationConfig{}, withoutMatrix}) {
            SCOPED_TRACE(config.matrixLimit > 0 ? "stored distances" : "centroids");
            const LinkageTree ours = centroidLinkageTree(c.embeddings, c.dimension, config);
            if (c.tiesOrderedByRounding && config.matrixLimit == 0) {
                for (size_t t = 0; t < c.cutoffs.size(); ++t)
                    EXPECT_EQ(partition(flatClustersAtDistance(ours, c.cutoffs[t])), partition(theirs.clusters[t]))
                        << "cut at " << c.cutoffs[t];
                continue;
            }
            ASSERT_EQ(ours.n, theirs.tree.n);
            EXPECT_EQ(ours.left, theirs.tree.left);
            EXPECT_EQ(ours.right, theirs.tree.right);
            EXPECT_EQ(ours.size, theirs.tree.size);
            ASSERT_EQ(ours.height.size(), theirs.tree.height.size());
            for (size_t r = 0; r < ours.height.size(); ++r)
                EXPECT_NEAR(ours.height[r], theirs.tree.height[r], 1e-5) << "merge " << r;
            for (size_t t = 0; t < c.cutoffs.size(); ++t)
                EXPECT_EQ(flatClustersAtDistance(ours, c.cutoffs[t]), theirs.clusters[t]) << "cut at " << c.cutoffs[t];
        }
        // Scipy's own tree, cut here: the same clusters under the same numbers.
        for (size_t t = 0; t < c.cutoffs.size(); ++t)
            EXPECT_EQ(flatClustersAtDistance(theirs.tree, c.cutoffs[t]), theirs.clusters[t]) << "cut at " << c.cutoffs[t];
        // With no cluster too small to stand, the clustering is the cut at the threshold.
        DiarizationConfig anySize;
        anySize.minClusterSize = 1;
        EXPECT_EQ(clusterEmbeddings(c.embeddings, c.dimension, anySize), theirs.clusters[0]);
    }
    EXPECT_EQ(inversions(reference[0].tree), 1) << "the triangle's second merge lies below its first";
    EXPECT_GT(inverted, 3) << "the noisy meetings have inversions to test";
    // The triangle at the threshold: three clusters, none joined across the higher first merge.
    const std::vector<int> &triangle = reference[0].clusters[0];
    EXPECT_EQ(std::set<int>(triangle.begin(), triangle.end()).size(), 3u);
}

// An hour's meeting: 5,000 embeddings of six voices, loose enough that many
// merges lie near the threshold, with every fortieth embedding repeated
// exactly. Both roads of the linkage, the stored distances and the centroids,
// give scipy's tree merge for merge.
TEST(ClusteringAgainstScipy, AnHoursEmbeddingsGiveScipysTreeOnBothRoads)
{
    Case c = noisyMeeting("an hour", 6, 5000, 0.8, 7);
    const int d = c.dimension;
    for (int i = 40; i < 5000; i += 40)
        std::copy_n(c.embeddings.begin() + (i - 1) * d, d, c.embeddings.begin() + i * d);
    c.cutoffs = {kThreshold};
    QString failure;
    const std::vector<Scipy> reference = scipyOn({c}, &failure);
    ASSERT_EQ(reference.size(), 1u)
        << "scipy did not run (install python3-scipy through scripts/install-deps): " << failure.toStdString();
    const Scipy &theirs = reference[0];
    compute::ThreadPool pool(4);
    const ParallelFor parallel = [&](int64_t count, const std::function<void(int64_t)> &fn) {
        pool.parallelRanges(count, std::max<int64_t>(1, count / 16), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i)
                fn(i);
        });
    };
    DiarizationConfig withoutMatrix;
    withoutMatrix.matrixLimit = 0;
    for (const DiarizationConfig &config : {DiarizationConfig{}, withoutMatrix}) {
        SCOPED_TRACE(config.matrixLimit > 0 ? "stored distances" : "centroids");
        const LinkageTree ours = centroidLinkageTree(c.embeddings, d, config, parallel);
        ASSERT_EQ(ours.n, theirs.tree.n);
        int firstApart = -1;
        double worst = 0;
        for (size_t r = 0; r < ours.height.size(); ++r) {
            if (firstApart < 0 && (ours.left[r] != theirs.tree.left[r] || ours.right[r] != theirs.tree.right[r]))
                firstApart = int(r);
            worst = std::max(worst, std::fabs(ours.height[r] - theirs.tree.height[r]));
        }
        EXPECT_EQ(firstApart, -1) << "the trees part at merge " << firstApart;
        EXPECT_EQ(ours.size, theirs.tree.size);
        EXPECT_LT(worst, 1e-9);
        EXPECT_EQ(flatClustersAtDistance(ours, kThreshold), theirs.clusters[0]);
    }
    EXPECT_GT(inversions(theirs.tree), 3);
}

} // namespace
