// The diarization algorithm on segmentations and embeddings made here: windows,
// masks, clustering, reassignment of small clusters and the file's timeline.
#include "Platform/SpeechModels/Pyannote/DiarizationClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using namespace brintovale;
using namespace brintovale::pyannote;

namespace {

TEST(DiarizationAlgorithm, WindowsCoverTheFileWithOnePaddedWindowForTheRest)
{
    struct Case {
        int64_t samples;
        std::vector<int64_t> starts;
    } cases[] = {
        {0, {}},
        {1, {0}},
        {159999, {0}},
        {160000, {0}},
        {160001, {0, 16000}},
        {176000, {0, 16000}},
        {176001, {0, 16000, 32000}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(windowStarts(c.samples), c.starts) << c.samples;
}

TEST(DiarizationAlgorithm, PowersetClassesBecomeTheirSpeakers)
{
    // Frame f's most likely class is f: none, 1, 2, 3, 1+2, 1+3, 2+3.
    std::vector<float> logProbs(7 * 7, -5.f);
    for (int f = 0; f < 7; ++f)
        logProbs[size_t(f * 7 + f)] = -0.1f;
    const WindowActivity a = activityFromLogProbs(logProbs.data(), 7);
    const std::vector<uint8_t> expected = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1};
    EXPECT_EQ(a, expected);
}

WindowActivity silentWindow() { return WindowActivity(size_t(kFramesPerWindow) * kLocalSpeakers, 0); }

TEST(DiarizationAlgorithm, EmbeddingsLeaveOutOverlappedFramesUnlessTooFewAreLeft)
{
    WindowActivity a = silentWindow();
    auto set = [&](int speaker, int from, int to) {
        for (int f = from; f < to; ++f)
            a[size_t(f * kLocalSpeakers + speaker)] = 1;
    };
    set(0, 100, 300);
    set(1, 250, 400);
    const std::vector<float> m0 = embeddingMask(a, 0), m1 = embeddingMask(a, 1);
    EXPECT_EQ(std::count(m0.begin(), m0.end(), 1.f), 150); // 100…249
    EXPECT_EQ(m0[260], 0.f);
    EXPECT_EQ(std::count(m1.begin(), m1.end(), 1.f), 100); // 300…399
    EXPECT_TRUE(embeddingMask(a, 2).empty());
    // Speaker 2 only ever talks over someone else, or nearly: its whole activity is used.
    set(2, 120, 123);
    const std::vector<float> overlapped = embeddingMask(a, 2);
    EXPECT_EQ(std::count(overlapped.begin(), overlapped.end(), 1.f), 3);
    set(2, 20, 23);
    const std::vector<float> m2 = embeddingMask(a, 2);
    EXPECT_EQ(std::count(m2.begin(), m2.end(), 1.f), 3); // three clean frames are enough
    EXPECT_EQ(m2[121], 0.f);
}

std::vector<float> around(const std::vector<float> &centre, int count, double spread, std::mt19937 &rng)
{
    std::normal_distribution<double> noise(0, spread);
    std::vector<float> out;
    for (int i = 0; i < count; ++i)
        for (float v : centre)
            out.push_back(float(v + noise(rng)));
    return out;
}

std::vector<float> axis(int i, double scale = 1.0)
{
    std::vector<float> v(kEmbeddingDimension, 0.f);
    v[size_t(i)] = float(scale);
    return v;
}

TEST(DiarizationAlgorithm, SmallClustersJoinTheNearestLargeOne)
{
    std::mt19937 rng(3);
    // 30 near one axis, 20 near another, and 3 between the first and a third:
    // the three are a cluster of their own at the threshold but under the minimum
    // size (min(12, round(0.1 * 53)) = 5), so they join the first.
    std::vector<float> e = around(axis(0), 30, 0.01, rng);
    const std::vector<float> b = around(axis(1), 20, 0.01, rng);
    std::vector<float> between = axis(0, 0.45);
    between[2] = 0.89f;
    const std::vector<float> c = around(between, 3, 0.01, rng);
    e.insert(e.end(), b.begin(), b.end());
    e.insert(e.end(), c.begin(), c.end());
    const std::vector<int> clusters = clusterEmbeddings(e, kEmbeddingDimension, {});
    ASSERT_EQ(clusters.size(), 53u);
    for (int i = 1; i < 30; ++i)
        EXPECT_EQ(clusters[size_t(i)], clusters[0]);
    for (int i = 30; i < 50; ++i)
        EXPECT_EQ(clusters[size_t(i)], clusters[30]);
    EXPECT_NE(clusters[0], clusters[30]);
    for (int i = 50; i < 53; ++i)
        EXPECT_EQ(clusters[size_t(i)], clusters[0]) << i;
    EXPECT_EQ(*std::max_element(clusters.begin(), clusters.end()), 1);

    // Every cluster small (15 singletons under a minimum of 2): the cut nearest
    // the threshold that leaves one large cluster, and everything joins it.
    std::vector<float> few = around(axis(0), 8, 0.01, rng);
    const std::vector<float> other = around(axis(1), 7, 0.01, rng);
    few.insert(few.end(), other.begin(), other.end());
    DiarizationConfig strict;
    strict.clusteringThreshold = 1e-6;
    const std::vector<int> one = clusterEmbeddings(few, kEmbeddingDimension, strict);
    EXPECT_EQ(std::count(one.begin(), one.end(), 0), 15);
}

TEST(DiarizationAlgorithm, TheLinkageWithoutItsDistanceMatrixCutsTheSameClusters)
{
    // Three voices of loose embeddings: many merges near the threshold.
    std::mt19937 rng(11);
    std::vector<float> e;
    for (int i = 0; i < 300; ++i) {
        const std::vector<float> one = around(axis(i % 3), 1, 0.04, rng);
        e.insert(e.end(), one.begin(), one.end());
    }
    DiarizationConfig small;
    small.matrixLimit = 0;
    const std::vector<int> withMatrix = clusterEmbeddings(e, kEmbeddingDimension, {});
    EXPECT_EQ(clusterEmbeddings(e, kEmbeddingDimension, small), withMatrix);
    EXPECT_EQ(*std::max_element(withMatrix.begin(), withMatrix.end()), 2);
}

// A file of `seconds` whose speakers talk in `turns` (start, end, voice): each
// window's local speakers are the voices heard in it, in order of first
// appearance, and each embedding is the voice's direction with a little noise.
struct Constructed {
    int64_t samples = 0;
    std::vector<WindowActivity> activity;
    std::vector<float> embeddings;
};

Constructed construct(double seconds, const std::vector<std::tuple<double, double, int>> &turns,
                      const std::vector<std::vector<float>> &voices)
{
    std::mt19937 rng(5);
    Constructed c;
    c.samples = int64_t(seconds * 16000);
    const auto starts = windowStarts(c.samples);
    c.embeddings.assign(starts.size() * kLocalSpeakers * kEmbeddingDimension, NAN);
    for (size_t w = 0; w < starts.size(); ++w) {
        WindowActivity a = silentWindow();
        std::vector<int> local;
        for (int f = 0; f < kFramesPerWindow; ++f) {
            const double t = double(starts[w]) / 16000 + f * kFrameStepSeconds + kFrameDurationSeconds / 2;
            for (const auto &[from, to, voice] : turns) {
                if (t < from || t >= to || t >= seconds)
                    continue;
                auto it = std::find(local.begin(), local.end(), voice);
                if (it == local.end()) {
                    local.push_back(voice);
                    it = local.end() - 1;
                }
                a[size_t(f * kLocalSpeakers) + size_t(it - local.begin())] = 1;
            }
        }
        for (size_t s = 0; s < local.size(); ++s) {
            const std::vector<float> e = around(voices[size_t(local[s])], 1, 0.02, rng);
            std::copy(e.begin(), e.end(), c.embeddings.begin() + long((w * kLocalSpeakers + s) * kEmbeddingDimension));
        }
        c.activity.push_back(std::move(a));
    }
    return c;
}

TEST(DiarizationAlgorithm, TwoDistinctVoicesTakingTurnsAreTwoSpeakersOnTheFilesTimeline)
{
    const Constructed c = construct(60, {{1, 19, 0}, {20, 38, 1}, {39, 59, 0}}, {axis(0), axis(1)});
    const auto segments = diarizeWindows(c.samples, c.activity, c.embeddings, {});
    ASSERT_EQ(segments.size(), 3u);
    const double frame = kFrameStepSeconds + 1e-3;
    const double expected[3][2] = {{1, 19}, {20, 38}, {39, 59}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(segments[size_t(i)].startTime, expected[i][0], frame) << i;
        EXPECT_NEAR(segments[size_t(i)].endTime, expected[i][1], frame) << i;
    }
    EXPECT_EQ(segments[0].speaker, 0);
    EXPECT_EQ(segments[1].speaker, 1);
    EXPECT_EQ(segments[2].speaker, 0);
}

// An embedding of zeros has no direction: scaled to unit length it is NaNs, whose
// distances give no nearest neighbour to merge with. Such a speaker is left out of
// the clustering like a non-finite one; handed to the linkage itself, it is refused.
TEST(DiarizationAlgorithm, AZeroEmbeddingIsLeftOutAndTheLinkageRefusesOne)
{
    Constructed c = construct(60, {{1, 19, 0}, {20, 38, 1}, {39, 59, 0}}, {axis(0), axis(1)});
    std::fill_n(c.embeddings.begin() + size_t(5 * kLocalSpeakers) * kEmbeddingDimension, kEmbeddingDimension, 0.f);
    const auto segments = diarizeWindows(c.samples, c.activity, c.embeddings, {});
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].speaker, 0);
    EXPECT_EQ(segments[1].speaker, 1);
    std::vector<float> rows = axis(0);
    rows.resize(3 * kEmbeddingDimension, 0.f);
    std::copy_n(axis(1).begin(), kEmbeddingDimension, rows.begin() + 2 * kEmbeddingDimension);
    EXPECT_THROW(clusterEmbeddings(rows, kEmbeddingDimension, {}), std::invalid_argument);
}

TEST(DiarizationAlgorithm, OverlappedSpeechGivesBothSpeakersAtOnce)
{
    const Constructed c = construct(40, {{0, 25, 0}, {18, 40, 1}}, {axis(0), axis(1)});
    const auto segments = diarizeWindows(c.samples, c.activity, c.embeddings, {});
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_NEAR(segments[0].endTime, 25, 0.05);
    EXPECT_NEAR(segments[1].startTime, 18, 0.05);
    EXPECT_NE(segments[0].speaker, segments[1].speaker);
}

TEST(DiarizationAlgorithm, AVoiceHeardTooBrieflyForItsOwnClusterJoinsTheNearestSpeaker)
{
    // A third voice for 0.8 s (in the ten windows that hold any moment, under the
    // minimum of 12) far from both at the threshold: it still gets no speaker of
    // its own.
    std::vector<float> third = axis(0, 0.6);
    third[2] = 0.8f;
    const Constructed c = construct(150, {{0, 40, 0}, {40, 45, 2}, {45, 150, 1}}, {axis(0), axis(1), third});
    const Constructed brief = construct(150, {{0, 40, 0}, {40.1, 40.9, 2}, {41, 150, 1}}, {axis(0), axis(1), third});
    const auto segments = diarizeWindows(brief.samples, brief.activity, brief.embeddings, {});
    for (const SpeakerSegment &s : segments)
        EXPECT_LE(s.speaker, 1);
    // The short turn is labelled as the first voice, whose direction is nearer.
    bool found = false;
    for (const SpeakerSegment &s : segments)
        if (s.startTime > 40 && s.endTime < 41.1) {
            found = true;
            EXPECT_EQ(s.speaker, segments.front().speaker);
        }
    EXPECT_TRUE(found);
    // Heard for 5 s, in 15 windows, it is a speaker of its own.
    int most = 0;
    for (const SpeakerSegment &s : diarizeWindows(c.samples, c.activity, c.embeddings, {}))
        most = std::max(most, s.speaker);
    EXPECT_EQ(most, 2);
}

TEST(DiarizationAlgorithm, SilenceAndNothingGiveNoSegments)
{
    EXPECT_TRUE(diarizeWindows(0, {}, {}, {}).empty());
    const Constructed quiet = construct(30, {}, {axis(0)});
    EXPECT_TRUE(diarizeWindows(quiet.samples, quiet.activity, quiet.embeddings, {}).empty());
}

} // namespace
