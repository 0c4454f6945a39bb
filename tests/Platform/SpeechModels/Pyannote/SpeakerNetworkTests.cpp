// The speaker networks against PyTorch running the same random weights, read
// from the checkpoints torch.save wrote; and the checkpoint reader's refusals.
#include "Platform/SpeechModels/Pyannote/DiarizationClustering.h"
#include "Platform/SpeechModels/Pyannote/KaldiFbank.h"
#include "Platform/SpeechModels/Pyannote/PyannoteDiarizationPipeline.h"
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"
#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"
#include "Platform/SpeechModels/Pyannote/SpeakerEmbeddingNetwork.h"
#include "Platform/SpeechModels/Pyannote/TorchCheckpoint.h"
#include "Platform/SpeechModels/Compute/Dispatch.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace brintovale;
using namespace brintovale::pyannote;

namespace {

// The reference run once for the whole program: python with torch writes the
// checkpoints, the inputs and PyTorch's outputs.
struct Reference {
    QString dir;
    QJsonObject cases;
    QString failure;
};

const Reference &reference()
{
    static const Reference r = [] {
        Reference out;
        out.dir = test::makeTempDir(QStringLiteral("speaker-ref"));
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("/usr/bin/python3"),
                {QDir(test::sourceDir()).filePath(QStringLiteral("tests/Platform/SpeechModels/Pyannote/speaker_reference.py")),
                 out.dir});
        if (!p.waitForFinished(600000) || p.exitCode() != 0) {
            out.failure = QString::fromUtf8(p.readAll());
            return out;
        }
        QFile f(QDir(out.dir).filePath(QStringLiteral("cases.json")));
        f.open(QIODevice::ReadOnly);
        out.cases = QJsonDocument::fromJson(f.readAll()).object();
        return out;
    }();
    return r;
}

std::vector<float> floats(const QString &name)
{
    QFile f(QDir(reference().dir).filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    std::vector<float> v(size_t(b.size()) / 4);
    std::memcpy(v.data(), b.constData(), v.size() * 4);
    return v;
}

// Largest difference, relative to the reference's own scale (at least 1).
double worstDifference(const std::vector<float> &ours, const std::vector<float> &theirs)
{
    EXPECT_EQ(ours.size(), theirs.size());
    double scale = 1, worst = 0;
    for (float v : theirs)
        scale = std::max(scale, double(std::fabs(v)));
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
        worst = std::max(worst, std::fabs(double(ours[i]) - theirs[i]) / scale);
    return worst;
}

#define REQUIRE_REFERENCE()                                                                                          \
    do {                                                                                                             \
        if (!reference().failure.isEmpty())                                                                          \
            FAIL() << "the PyTorch reference did not run (install python3-torch through scripts/install-deps): "    \
                   << reference().failure.toStdString();                                                            \
    } while (0)

QString segmentationDir() { return QDir(reference().dir).filePath(QStringLiteral("segmentation")); }
QString embeddingDir() { return QDir(reference().dir).filePath(QStringLiteral("embedding")); }
QString spreadEmbeddingDir() { return QDir(reference().dir).filePath(QStringLiteral("embedding-spread")); }

TEST(SpeakerNetworks, SegmentationMatchesPyTorchOnNoiseSpeechAndAShortWindow)
{
    REQUIRE_REFERENCE();
    const auto net = loadSegmentationModel(segmentationDir());
    // The same weights from torch.onnx's export (filters computed in its graph,
    // LSTMs in the format's gate order, products as MatMul and Add).
    const auto exported = loadSegmentationModel(QDir(reference().dir).filePath(QStringLiteral("segmentation-onnx")));
    for (const auto &c : reference().cases.value(QLatin1String("segmentation")).toArray()) {
        const QJsonObject o = c.toObject();
        const std::vector<float> in = floats(o.value(QLatin1String("input")).toString());
        const std::vector<float> expected = floats(o.value(QLatin1String("output")).toString());
        const int samples = o.value(QLatin1String("samples")).toInt();
        ASSERT_EQ(SegmentationNetwork::framesFor(samples), o.value(QLatin1String("frames")).toInt());
        std::vector<float> out(size_t(SegmentationNetwork::framesFor(samples)) * SegmentationNetwork::kClasses);
        net->forward(in.data(), 1, samples, out.data());
        EXPECT_LT(worstDifference(out, expected), 1e-4) << o.value(QLatin1String("input")).toString().toStdString();
        exported->forward(in.data(), 1, samples, out.data());
        EXPECT_LT(worstDifference(out, expected), 1e-4) << "ONNX, " << o.value(QLatin1String("input")).toString().toStdString();
    }
    // Windows run side by side give what each gives alone.
    const auto arr = reference().cases.value(QLatin1String("segmentation")).toArray();
    std::vector<float> two = floats(arr[0].toObject().value(QLatin1String("input")).toString());
    const std::vector<float> second = floats(arr[1].toObject().value(QLatin1String("input")).toString());
    two.insert(two.end(), second.begin(), second.end());
    std::vector<float> out(size_t(2) * SegmentationNetwork::kFrames * SegmentationNetwork::kClasses);
    net->forward(two.data(), 2, SegmentationNetwork::kWindowSamples, out.data());
    std::vector<float> expected = floats(arr[0].toObject().value(QLatin1String("output")).toString());
    const std::vector<float> e2 = floats(arr[1].toObject().value(QLatin1String("output")).toString());
    expected.insert(expected.end(), e2.begin(), e2.end());
    EXPECT_LT(worstDifference(out, expected), 1e-4);
}

TEST(SpeakerNetworks, FbankMatchesTheDocumentedKaldiDefinition)
{
    REQUIRE_REFERENCE();
    const QJsonObject o = reference().cases.value(QLatin1String("fbank")).toObject();
    const std::vector<float> in = floats(o.value(QLatin1String("input")).toString());
    const int frames = o.value(QLatin1String("frames")).toInt();
    ASSERT_EQ(KaldiFbank::framesFor(int(in.size())), frames);
    std::vector<float> out(size_t(frames) * KaldiFbank::kBins);
    KaldiFbank().compute(in.data(), int(in.size()), out.data());
    EXPECT_LT(worstDifference(out, floats(o.value(QLatin1String("output")).toString())), 1e-4);
    // The vector path (four frames at once, the rest one by one) gives the
    // portable path's bits, so no tier moves a turn through its features.
    const compute::Isa vector = compute::activeIsa();
    if (vector != compute::Isa::Scalar) {
        ASSERT_NE(frames % 4, 0) << "the input should leave frames for the one-by-one path";
        ASSERT_TRUE(compute::setIsa(compute::Isa::Scalar));
        std::vector<float> portable(out.size());
        KaldiFbank().compute(in.data(), int(in.size()), portable.data());
        compute::setIsa(vector);
        EXPECT_EQ(out, portable);
    }
}

TEST(SpeakerNetworks, EmbeddingsMatchPyTorchWithMasksAndWithout)
{
    REQUIRE_REFERENCE();
    const auto net = loadSpeakerEmbeddingModel(embeddingDir(), EmbeddingPrecision::Reference);
    {
        const QJsonObject o = reference().cases.value(QLatin1String("embedding")).toObject();
        const std::vector<float> in = floats(o.value(QLatin1String("input")).toString());
        const std::vector<float> masks = floats(o.value(QLatin1String("masks")).toString());
        const auto frames = net->frames(in.data(), int(in.size()));
        std::vector<float> out(size_t(2) * SpeakerEmbeddingNetwork::kDimension);
        net->pool(frames, masks.data(), 2, SegmentationNetwork::kFrames, out.data());
        EXPECT_LT(worstDifference(out, floats(o.value(QLatin1String("output")).toString())), 1e-4);
    }
    {
        // A length that ends inside a frame and a stride-2 stage's odd step.
        const QJsonObject o = reference().cases.value(QLatin1String("embedding_unmasked")).toObject();
        const std::vector<float> in = floats(o.value(QLatin1String("input")).toString());
        const auto frames = net->frames(in.data(), int(in.size()));
        std::vector<float> out(SpeakerEmbeddingNetwork::kDimension);
        net->poolAll(frames, out.data());
        EXPECT_LT(worstDifference(out, floats(o.value(QLatin1String("output")).toString())), 1e-4);
    }
}

// A kept workspace carries what the previous pass left in it, and the
// pipeline lends the embedding's layer images to the segmentation between
// passes: passes of other lengths in between (a shorter stretch, one window
// among four) and the other network's work must not change a result by a bit.
TEST(SpeakerNetworks, AKeptWorkspaceGivesWhatAFreshOneGivesWhateverRanBefore)
{
    REQUIRE_REFERENCE();
    const auto embedding = loadSpeakerEmbeddingModel(embeddingDir(), EmbeddingPrecision::Reference);
    const auto segmentation = loadSegmentationModel(segmentationDir());
    const std::vector<float> window =
        floats(reference().cases.value(QLatin1String("embedding")).toObject().value(QLatin1String("input")).toString());
    const std::vector<float> odd = floats(
        reference().cases.value(QLatin1String("embedding_unmasked")).toObject().value(QLatin1String("input")).toString());
    ASSERT_NE(window.size(), odd.size());
    const auto arr = reference().cases.value(QLatin1String("segmentation")).toArray();
    std::vector<float> four;
    for (int i = 0; i < 4; ++i) {
        const std::vector<float> w = floats(arr[i % 2].toObject().value(QLatin1String("input")).toString());
        four.insert(four.end(), w.begin(), w.end());
    }
    const std::vector<float> shortWindow = floats(arr[2].toObject().value(QLatin1String("input")).toString());
    struct Pass {
        const std::vector<float> *stretch; // for the embedding network
        const float *windows;               // for the segmentation
        int count, samples;
    };
    const int full = SegmentationNetwork::kWindowSamples, shortSamples = int(shortWindow.size());
    SpeakerEmbeddingNetwork::Workspace kept;
    for (const Pass &p : {Pass{&window, four.data(), 4, full}, Pass{&odd, shortWindow.data(), 1, shortSamples},
                          Pass{&window, four.data(), 4, full}, Pass{&odd, four.data(), 2, full}}) {
        std::vector<float> fresh(size_t(p.count) * SegmentationNetwork::framesFor(p.samples) * SegmentationNetwork::kClasses);
        std::vector<float> reused(fresh.size());
        segmentation->forward(p.windows, p.count, p.samples, fresh.data());
        segmentation->forward(p.windows, p.count, p.samples, reused.data(), &kept.images);
        EXPECT_EQ(reused, fresh) << p.count << " windows of " << p.samples << " samples";

        const SpeakerEmbeddingNetwork::Frames once = embedding->frames(p.stretch->data(), int(p.stretch->size()));
        const SpeakerEmbeddingNetwork::Frames &again = embedding->run(p.stretch->data(), int(p.stretch->size()), kept);
        EXPECT_EQ(again.frames, once.frames);
        EXPECT_EQ(again.values, once.values) << p.stretch->size() << " samples";
    }
}

QString copyOf(const QString &from, qint64 keep)
{
    const QString dir = test::makeTempDir(QStringLiteral("spk-bad"));
    QFile in(from);
    in.open(QIODevice::ReadOnly);
    QFile out(QDir(dir).filePath(QStringLiteral("pytorch_model.bin")));
    out.open(QIODevice::WriteOnly);
    out.write(in.read(keep));
    return dir;
}

TEST(SpeakerNetworks, BrokenWeightsFilesFailWithTheFileAndTheReason)
{
    REQUIRE_REFERENCE();
    const QString real = QDir(segmentationDir()).filePath(QStringLiteral("pytorch_model.bin"));
    const qint64 size = QFileInfo(real).size();
    struct Case {
        const char *what;
        QString dir;
    } cases[] = {
        {"an 8-byte stand-in", [] {
             const QString dir = test::makeTempDir(QStringLiteral("spk-8"));
             QFile f(QDir(dir).filePath(QStringLiteral("pytorch_model.bin")));
             f.open(QIODevice::WriteOnly);
             f.write("12345678");
             return dir;
         }()},
        {"the first half", copyOf(real, size / 2)},
        {"all but the last byte", copyOf(real, size - 1)},
        {"no weights file", test::makeTempDir(QStringLiteral("spk-none"))},
        {"a truncated ONNX export", [] {
             const QString dir = test::makeTempDir(QStringLiteral("spk-onnx"));
             QFile in(QDir(reference().dir).filePath(QStringLiteral("segmentation-onnx/model.onnx")));
             in.open(QIODevice::ReadOnly);
             QFile out(QDir(dir).filePath(QStringLiteral("model.onnx")));
             out.open(QIODevice::WriteOnly);
             out.write(in.read(in.size() / 3));
             return dir;
         }()},
        // A real checkpoint of the other network: names and shapes are checked.
        {"the embedding network's weights", embeddingDir()},
    };
    for (const Case &c : cases) {
        try {
            loadSegmentationModel(c.dir);
            ADD_FAILURE() << c.what << " loaded";
        } catch (const SpeechModelError &e) {
            EXPECT_FALSE(e.message().isEmpty()) << c.what;
        }
    }
    EXPECT_THROW(loadSpeakerEmbeddingModel(segmentationDir()), SpeechModelError);
}

TEST(SpeakerNetworks, TheCheckpointReaderRunsNothingTheFileNames)
{
    REQUIRE_REFERENCE();
    // The file torch.save made of an object that asks to be rebuilt by os.system.
    TensorMap tensors;
    QString why;
    EXPECT_FALSE(readTorchCheckpoint(QDir(reference().dir).filePath(QStringLiteral("hostile/pytorch_model.bin")), &tensors, &why));
    EXPECT_TRUE(why.contains(QLatin1String("system"))) << why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QDir(reference().dir).filePath(QStringLiteral("hostile/ran"))));
    // The real ones: their configuration records are read past, their tensors kept.
    ASSERT_TRUE(readTorchCheckpoint(QDir(segmentationDir()).filePath(QStringLiteral("pytorch_model.bin")), &tensors, &why))
        << why.toStdString();
    EXPECT_EQ(tensors.at("lstm.weight_hh_l3_reverse").shape, (std::vector<int64_t>{512, 128}));
}

TEST(SpeakerNetworks, TheLibraryRunsTheNetworksOnceBothModelsAreInstalled)
{
    REQUIRE_REFERENCE();
    // The models folder as the store lays it out.
    const QString root = test::makeTempDir(QStringLiteral("spk-root"));
    auto install = [&](const QString &repo, const QString &from) {
        const QString dir = QDir(root).filePath(QStringLiteral("qwen3-speech/models/") + repo);
        QDir().mkpath(dir);
        QFile::copy(QDir(from).filePath(QStringLiteral("pytorch_model.bin")), QDir(dir).filePath(QStringLiteral("pytorch_model.bin")));
    };
    Qwen3SpeechModelLibrary lib({}, [root] { return Qwen3SpeechModelLibrary::findSpeakerModels(root); });
    {
        // The authors' checkpoint where their own repository's copy lies.
        const QString onnxRoot = test::makeTempDir(QStringLiteral("spk-onnx-root"));
        const QString seg = QDir(onnxRoot).filePath(QStringLiteral("qwen3-speech/models/pyannote/segmentation-3.0"));
        const QString emb = QDir(onnxRoot).filePath(QStringLiteral("qwen3-speech/models/pyannote/wespeaker-voxceleb-resnet34-LM"));
        QDir().mkpath(seg);
        QDir().mkpath(emb);
        QFile::copy(QDir(segmentationDir()).filePath(QStringLiteral("pytorch_model.bin")), QDir(seg).filePath(QStringLiteral("pytorch_model.bin")));
        QFile::copy(QDir(embeddingDir()).filePath(QStringLiteral("pytorch_model.bin")), QDir(emb).filePath(QStringLiteral("pytorch_model.bin")));
        Qwen3SpeechModelLibrary onnxLib({}, [onnxRoot] { return Qwen3SpeechModelLibrary::findSpeakerModels(onnxRoot); });
        EXPECT_TRUE(std::dynamic_pointer_cast<PyannoteDiarizationPipeline>(onnxLib.loadDiarizationPipeline({})));
    }
    // One model missing.
    {
        // The default segmentation: the converted copy's ONNX export, in onnx/.
        const QString dir = QDir(root).filePath(QStringLiteral("qwen3-speech/models/") + Qwen3SpeechModelLibrary::segmentationRepositoryID() + QStringLiteral("/onnx"));
        QDir().mkpath(dir);
        QFile::copy(QDir(reference().dir).filePath(QStringLiteral("segmentation-onnx/model.onnx")), QDir(dir).filePath(QStringLiteral("model.onnx")));
    }
    // Refused, naming the missing model: speakers are never guessed without the networks.
    try {
        lib.loadDiarizationPipeline({});
        ADD_FAILURE() << "a diarizer without the embedding model";
    } catch (const SpeechModelError &e) {
        EXPECT_TRUE(e.message().contains(Qwen3SpeechModelLibrary::speakerEmbeddingRepositoryID())) << e.message().toStdString();
        EXPECT_FALSE(e.message().contains(Qwen3SpeechModelLibrary::segmentationRepositoryID())) << e.message().toStdString();
    }
    install(Qwen3SpeechModelLibrary::speakerEmbeddingRepositoryID(), embeddingDir());
    EXPECT_TRUE(std::dynamic_pointer_cast<PyannoteDiarizationPipeline>(lib.loadDiarizationPipeline({})));
    // An installed model that cannot be read is an error too.
    QFile f(QDir(root).filePath(QStringLiteral("qwen3-speech/models/pyannote/wespeaker-voxceleb-resnet34-LM/pytorch_model.bin")));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write("12345678");
    f.close();
    EXPECT_THROW(lib.loadDiarizationPipeline({}), SpeechModelError);
}

TEST(SpeakerNetworks, TheRunReportsEachRoundAndStopsWhereTheReportThrows)
{
    REQUIRE_REFERENCE();
    auto pool = std::make_shared<compute::ThreadPool>(1);
    PyannoteDiarizationPipeline pipeline(loadSegmentationModel(segmentationDir()), loadSpeakerEmbeddingModel(embeddingDir()),
                                         {}, pool, 1);
    const std::vector<float> speech = floats(reference().cases.value(QLatin1String("fbank")).toObject().value(QLatin1String("input")).toString());
    // 19 s: 10 windows, a round of 8 on one thread and then the rest.
    std::vector<float> file;
    while (file.size() < 304000)
        file.insert(file.end(), speech.begin(), speech.end());
    file.resize(304000);
    std::vector<std::pair<int, int>> reports;
    struct Stop {};
    EXPECT_THROW(pipeline.diarize(file, 16000, [&](int done, int total) {
        reports.emplace_back(done, total);
        throw Stop{};
    }), Stop);
    EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{8, 10}}));

    reports.clear();
    const auto segments = pipeline.diarize(file, 16000, [&](int done, int total) { reports.emplace_back(done, total); });
    EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{8, 10}, {10, 10}}));
    for (const SpeakerSegment &s : segments) {
        EXPECT_LE(s.startTime, s.endTime);
        EXPECT_GE(s.speaker, 0);
    }
    EXPECT_TRUE(pipeline.diarize({}, 16000, {}).empty());
}

// Voices (pitch and brightness of their own; three unless told) taking turns
// (of 2.5 to 4.6 s unless told), with pauses and the odd overlap, plus a little noise.
std::vector<float> constructedMeeting(double seconds, int voices = 3, double turnSeconds = 0)
{
    const int64_t n = int64_t(seconds * 16000);
    std::vector<float> x(size_t(n), 0.f);
    // Each voice's syllables at a rate of its own: the fbank's per-bin means
    // are taken out, so its pitch alone would barely move a random network.
    const double f0[4] = {105, 185, 290, 140}, tilt[4] = {1.0, 0.6, 1.6, 2.2}, rate[4] = {2.9, 4.3, 1.7, 6.1};
    int64_t t = 0;
    for (int turn = 0; t < n; ++turn) {
        const int v = turn % voices;
        const int64_t len = int64_t((turnSeconds > 0 ? turnSeconds : 2.5 + 0.7 * (turn % 4)) * 16000);
        double phase = 0;
        for (int64_t i = 0; i < len && t + i < n; ++i) {
            const double s = double(i) / 16000;
            phase += 2 * M_PI * (f0[v] * (1 + 0.04 * std::sin(2 * M_PI * 0.7 * s))) / 16000;
            double y = 0;
            for (int k = 1; k < 12; ++k)
                y += std::sin(k * phase) / std::pow(k, tilt[v]);
            x[size_t(t + i)] += float(0.2 * y * (0.3 + 0.7 * std::fabs(std::sin(2 * M_PI * rate[v] * s))));
        }
        t += len + (turn % 5 == 4 ? -8000 : 6000); // now and then the next voice starts half a second early
    }
    uint32_t r = 7;
    for (float &v : x) {
        r = r * 1664525u + 1013904223u;
        v += float(int(r >> 20) - 2048) / 2048.f * 0.004f;
    }
    return x;
}

// The vector kernels (the widest tier here) give the speaker turns of the
// portable fp32 loops, and network outputs within a few units of fp32
// rounding of theirs: the changes of summation order, fused multiply-adds and
// vector exp and tanh stay far below what moves a frame's class or an
// embedding across the clustering's threshold.
TEST(SpeakerNetworks, TheVectorKernelsGiveTheTurnsOfThePortableLoops)
{
    REQUIRE_REFERENCE();
    if (compute::activeTier() == compute::Tier::Scalar)
        GTEST_SKIP() << "this CPU has no vector tier to compare with the portable loops";
    const std::vector<float> meeting = constructedMeeting(12);
    auto pool = std::make_shared<compute::ThreadPool>(4);
    struct Run {
        std::vector<SpeakerSegment> turns;
        std::vector<float> logProbs, embedding;
    };
    auto run = [&] {
        // The weights are packed for the instruction set in force when they load.
        Run r;
        const auto segmentation = loadSegmentationModel(segmentationDir());
        const auto embedding = loadSpeakerEmbeddingModel(embeddingDir(), EmbeddingPrecision::Reference);
        r.turns = PyannoteDiarizationPipeline(segmentation, embedding, {}, pool, 4).diarize(meeting, 16000, {});
        const float *window = meeting.data() + 16000;
        r.logProbs.resize(size_t(SegmentationNetwork::kFrames) * SegmentationNetwork::kClasses);
        segmentation->forward(window, 1, SegmentationNetwork::kWindowSamples, r.logProbs.data());
        r.embedding.resize(SpeakerEmbeddingNetwork::kDimension);
        embedding->poolAll(embedding->frames(window, SegmentationNetwork::kWindowSamples), r.embedding.data());
        return r;
    };
    const Run vector = run();
    ASSERT_TRUE(compute::setTier(compute::Tier::Scalar));
    const Run portable = run();
    compute::resetTier();

    EXPECT_LT(worstDifference(vector.logProbs, portable.logProbs), 1e-5);
    EXPECT_LT(worstDifference(vector.embedding, portable.embedding), 1e-5);
    for (int f = 0; f < SegmentationNetwork::kFrames; ++f) {
        auto best = [&](const std::vector<float> &p) {
            const float *row = p.data() + size_t(f) * SegmentationNetwork::kClasses;
            return int(std::max_element(row, row + SegmentationNetwork::kClasses) - row);
        };
        ASSERT_EQ(best(vector.logProbs), best(portable.logProbs)) << "frame " << f;
    }
    ASSERT_FALSE(portable.turns.empty());
    ASSERT_EQ(vector.turns.size(), portable.turns.size());
    for (size_t i = 0; i < portable.turns.size(); ++i) {
        EXPECT_EQ(vector.turns[i].speaker, portable.turns[i].speaker) << "turn " << i;
        EXPECT_EQ(vector.turns[i].startTime, portable.turns[i].startTime) << "turn " << i;
        EXPECT_EQ(vector.turns[i].endTime, portable.turns[i].endTime) << "turn " << i;
    }
}

// The fast mode (what the application runs) gives the reference's speaker
// labels and turns to the sample, on the tier in force, on AVX2 and on the
// portable tier, whose fast products are 13-bit integers. The random-weight
// network with its projection centred (embedding-spread) points the
// embeddings of stretches where one voice talks one way and those of turn
// changes the other: two clusters.
TEST(SpeakerNetworks, TheFastModeGivesTheLabelsAndTurnsOfTheReferenceOnEveryTier)
{
    REQUIRE_REFERENCE();
    struct Reset {
        ~Reset() { compute::resetTier(); }
    } reset;
    auto pool = std::make_shared<compute::ThreadPool>(4);
    std::vector<compute::Tier> tiers{compute::activeTier()};
    for (compute::Tier t : {compute::Tier::Avx2, compute::Tier::Scalar})
        if (t != tiers.front() && compute::tierSupported(t))
            tiers.push_back(t);
    constexpr int D = SpeakerEmbeddingNetwork::kDimension;
    for (compute::Tier tier : tiers) {
        SCOPED_TRACE(compute::tierName(tier));
        ASSERT_TRUE(compute::setTier(tier));
        const auto reference = loadSpeakerEmbeddingModel(spreadEmbeddingDir(), EmbeddingPrecision::Reference);
        const auto fast = loadSpeakerEmbeddingModel(spreadEmbeddingDir(), EmbeddingPrecision::Fast);

        // One-second stretches of four voices taking three-second turns (the
        // portable loops take some thirty times as long as the vector ones
        // for a window), clustered as the pipeline clusters embeddings.
        const int chunks = 30;
        const std::vector<float> talk = constructedMeeting(chunks, 4, 3);
        std::vector<float> expected(size_t(chunks) * D), got(expected.size());
        pool->parallelFor(chunks, [&](int64_t i) {
            const float *x = talk.data() + size_t(i) * 16000;
            reference->poolAll(reference->frames(x, 16000), expected.data() + size_t(i) * D);
            fast->poolAll(fast->frames(x, 16000), got.data() + size_t(i) * D);
        });
        DiarizationConfig config;
        config.minClusterSize = 3;
        const std::vector<int> labels = clusterEmbeddings(expected, D, config);
        // The integer products' rounding, relative to the embeddings' largest value.
        EXPECT_LT(worstDifference(got, expected), 2e-2);
        EXPECT_GE(*std::max_element(labels.begin(), labels.end()), 1) << "the stretches fell into one cluster";
        EXPECT_EQ(clusterEmbeddings(got, D, config), labels);
        if (tier == compute::Tier::Scalar)
            continue;

        // The whole pipeline on a meeting of four voices (its random
        // segmentation network hears one speaker throughout).
        const auto segmentation = loadSegmentationModel(segmentationDir());
        const std::vector<float> meeting = constructedMeeting(40, 4, 10);
        const auto want = PyannoteDiarizationPipeline(segmentation, reference, {}, pool, 4).diarize(meeting, 16000, {});
        const auto turns = PyannoteDiarizationPipeline(segmentation, fast, {}, pool, 4).diarize(meeting, 16000, {});
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(turns.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(turns[i].speaker, want[i].speaker) << "turn " << i;
            EXPECT_EQ(turns[i].startTime, want[i].startTime) << "turn " << i;
            EXPECT_EQ(turns[i].endTime, want[i].endTime) << "turn " << i;
        }
    }
}

} // namespace
