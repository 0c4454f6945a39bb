// The forced aligner: word units, timestamp repair, the network pass against the
// plain reference, and the library's choice between it and the stand-in.
#include "ReferenceModel.h"

#include "Platform/SpeechModels/ForcedAlignerModel.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/Qwen3ForcedAligner.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>
#include <cmath>

using namespace brintovale;
using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

// A sine under a slow envelope that moves between 0 and 1, so loudness changes over the clip and
// the peak stays within 0.3. It has no random part, so repeated calls give the same samples.
std::vector<float> tone(int samples, float freq = 0.05f)
{
    std::vector<float> a(static_cast<size_t>(samples));
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = 0.3f * std::sin(float(i) * freq) * (0.5f + 0.5f * std::sin(float(i) * 0.0007f));
    return a;
}

// Shared by the network test and the library test. The class count fixes the latest time that can
// be expressed: classes run from 0 to 63, and 63 × 80 ms is 5.04 s.
SyntheticSpec alignerSpec()
{
    SyntheticSpec dims; // full vocabulary: the prompt's special ids must exist
    dims.aligner = true;
    dims.classifyNum = 64; // 64 × 80 ms: audio up to 5.04 s
    dims.seed = 11;
    return dims;
}

} // namespace

// The expected lists fix the repair policy. A run of one or two outliers copies a neighbour, while
// three are spread evenly: between 100 and 500 the step is (500 - 100) / 4, giving 200, 300 and
// 400. A run at either end has one good side and takes that value.
TEST(AlignerRepair, MakesCraftedSequencesMonotonic)
{
    struct Case {
        const char *name;
        std::vector<double> in, out;
    } cases[] = {
        {"already monotonic", {0, 80, 80, 160, 400}, {0, 80, 80, 160, 400}},
        {"one spike takes the left neighbour", {0, 80, 5000, 160, 240}, {0, 80, 80, 160, 240}},
        {"one dip", {0, 80, 160, 40, 240, 320}, {0, 80, 160, 160, 240, 320}},
        {"two outliers take the nearer side each", {0, 80, 9000, 9000, 240, 320, 400}, {0, 80, 80, 240, 240, 320, 400}},
        {"three outliers are interpolated",
         {0, 100, 9000, 9000, 9000, 500, 600, 700, 800},
         {0, 100, 200, 300, 400, 500, 600, 700, 800}},
        {"leading run takes its right side", {5000, 0, 80, 160}, {0, 0, 80, 160}},
        {"trailing run takes its left side", {0, 80, 160, 240, 40, 0}, {0, 80, 160, 240, 240, 240}},
        {"single value", {640}, {640}},
        {"empty", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Qwen3ForcedAligner::repairTimestamps(c.in);
        // Repair must keep the count, because align pairs times with words by position. Stopping
        // here also keeps the loop below within bounds.
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_DOUBLE_EQ(got[i], c.out[i]) << i;
        // Equal neighbours count as sorted, so a word may end up with zero length.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
}

// Punctuation and spaces separate or vanish, but the apostrophe in "It's" stays and the hyphen in
// "déjà-vu" goes without splitting the word. Latin and digit runs stay whole inside Chinese text.
// The lowercase "japanese" case shows that the language name need not be capitalised, and text
// with nothing but punctuation gives an empty list.
TEST(AlignerUnits, WordsAndCharactersPerLanguage)
{
    struct Case {
        QString text, language;
        QStringList units;
    } cases[] = {
        {QStringLiteral("Hello, world!  It's fine..."), QStringLiteral("English"),
         {QStringLiteral("Hello"), QStringLiteral("world"), QStringLiteral("It's"), QStringLiteral("fine")}},
        {QStringLiteral("甚至出现。"), QStringLiteral("Chinese"),
         {QStringLiteral("甚"), QStringLiteral("至"), QStringLiteral("出"), QStringLiteral("现")}},
        {QStringLiteral("我用iPhone 15拍照"), QStringLiteral("Chinese"),
         {QStringLiteral("我"), QStringLiteral("用"), QStringLiteral("iPhone"), QStringLiteral("15"), QStringLiteral("拍"),
          QStringLiteral("照")}},
        // Kana are words of their own only for Japanese; ideographs always are.
        {QStringLiteral("こんにちは世界"), QStringLiteral("English"),
         {QStringLiteral("こんにちは"), QStringLiteral("世"), QStringLiteral("界")}},
        {QStringLiteral("すし、世界"), QStringLiteral("japanese"),
         {QStringLiteral("す"), QStringLiteral("し"), QStringLiteral("世"), QStringLiteral("界")}},
        {QStringLiteral("안녕 하세요"), QStringLiteral("Korean"),
         {QStringLiteral("안"), QStringLiteral("녕"), QStringLiteral("하"), QStringLiteral("세"), QStringLiteral("요")}},
        {QStringLiteral("Cafe\u0301 déjà-vu"), QStringLiteral("French"), {QStringLiteral("Café"), QStringLiteral("déjàvu")}},
        {QStringLiteral(" -- ... "), QStringLiteral("English"), {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Qwen3ForcedAligner::wordUnits(c.text, c.language), c.units) << c.text.toStdString();
}

// Follows one clip through each stage: input ids, raw class times, repair, then words. The same
// synthetic weights feed the aligner, through the folder on disk, and the plain reference, so
// their choices can be compared directly.
TEST(Aligner, TimesWordsAsTheReferenceNetworkClassifiesThem)
{
    const SyntheticSpec dims = alignerSpec();
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("aligner"));
    SyntheticCheckpoint ckpt;
    QString error;
    ASSERT_TRUE(ckpt.write(dir, dims, &error)) << error.toStdString();
    std::vector<std::pair<double, QString>> reports;
    // The callback stores each progress report, and the last one must say "Ready".
    auto aligner = Qwen3ForcedAligner::load(dir, &error, [&](double f, const QString &s) { reports.push_back({f, s}); });
    ASSERT_TRUE(aligner) << error.toStdString();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().second, QStringLiteral("Ready"));
    EXPECT_DOUBLE_EQ(aligner->maxSeconds(), 63 * 0.08);

    // 64800 samples at 16 kHz last 4.05 s, and one frame per 160 samples gives 405 frames.
    const auto audio = tone(16000 * 4 + 800); // 4.05 s: 405 frames
    const QStringList units = {QStringLiteral("the"), QStringLiteral("quick"), QStringLiteral("fox")};
    const int rows = aligner->model().audioTokenCount(405);

    // Input layout: audio between its markers, then each word and two timestamps.
    const auto ids = aligner->buildInput(rows, units);
    // Audio rows, two markers and two timestamps for each of three words are the minimum. The
    // words' own tokens come on top, so the exact size is left open. The fixed positions read
    // below depend on this check.
    ASSERT_GE(ids.size(), size_t(rows + 2 + 6));
    EXPECT_EQ(ids.front(), 151669);
    // The opening marker is at index 0 and the audio fills 1 to rows, so the closing marker is at
    // rows + 1.
    EXPECT_EQ(ids[size_t(rows + 1)], 151670);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 151676), rows);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 151705), 6);
    EXPECT_EQ(ids.back(), 151705);
    EXPECT_EQ(ids[ids.size() - 2], 151705);

    // Every raw time is the reference's argmax at that <timestamp> position × 80 ms.
    const auto raw = aligner->rawTimestamps(audio.data(), int(audio.size()), units);
    // A start and an end for each of the three words, in that order.
    ASSERT_EQ(raw.size(), 6u);
    qwen3::test::ReferenceModel ref(dims, ckpt.weights());
    const LogMelSpectrogram mel(dims.melBins);
    const auto enc = ref.encode(mel.compute(audio.data(), int(audio.size())), 405);
    std::vector<std::vector<float>> inputs;
    int audioRow = 0, stamp = 0, compared = 0;
    // Rebuilds the network's input one position at a time. An audio placeholder takes the next
    // encoder row of dims.hidden floats, and any other id takes its embedding.
    for (int id : ids) {
        inputs.push_back(id == 151676 ? std::vector<float>(enc.begin() + size_t(audioRow) * dims.hidden,
                                                           enc.begin() + size_t(audioRow + 1) * dims.hidden)
                                      : ref.embed(id));
        // Moves on by one after a placeholder. This has to follow the slice above, which uses the
        // current row.
        audioRow += id == 151676;
        if (id != 151705)
            continue;
        // The reference runs again on everything up to and including this timestamp, and its
        // highest class is the expected time. Class 12, for example, means 960 ms.
        const auto logits = ref.logitsAll(inputs);
        std::vector<float> sorted = logits;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        // When the two best classes are within 0.1% of the larger, small rounding differences
        // between the implementations could swap them, so that stamp is not compared.
        if (sorted[0] - sorted[1] > 1e-3f * std::abs(sorted[0])) {
            EXPECT_EQ(raw[size_t(stamp)], 80 * int(std::max_element(logits.begin(), logits.end()) - logits.begin()))
                << stamp;
            ++compared;
        }
        // Counts skipped stamps too, so that it keeps pointing at the matching entry of raw.
        ++stamp;
    }
    // Without this floor the test could pass with nearly every stamp skipped as a tie.
    EXPECT_GE(compared, 4); // near ties aside, every stamp is checked

    // The words come back in order with the repaired times, in seconds within the audio.
    std::vector<double> want(raw.begin(), raw.end());
    want = Qwen3ForcedAligner::repairTimestamps(want);
    const auto words = aligner->align(audio.data(), int(audio.size()), QStringLiteral("The quick, fox!"),
                                      QStringLiteral("English"));
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1].text, QStringLiteral("quick"));
    for (size_t i = 0; i < words.size(); ++i) {
        // Word i owns entries 2i and 2i + 1, in milliseconds. Times are cut to the clip's 4.05 s:
        // class 60 would be 4.8 s and comes back as 4.05.
        EXPECT_NEAR(words[i].start, std::min(want[2 * i] / 1000.0, 4.05), 1e-9);
        EXPECT_NEAR(words[i].end, std::min(want[2 * i + 1] / 1000.0, 4.05), 1e-9);
        EXPECT_LE(words[i].start, words[i].end);
        if (i) {
            // Words may touch but not overlap, which follows from the repaired times being in
            // order.
            EXPECT_LE(words[i - 1].end, words[i].start);
        }
    }

    // Nothing to time, or audio longer than 64 classes can place: no words.
    EXPECT_TRUE(aligner->align(audio.data(), int(audio.size()), QStringLiteral("..."), QStringLiteral("English")).empty());
    // Six seconds is past the 5.04 s limit, and the result is an empty list rather than words
    // squeezed into the range.
    const auto longer = tone(16000 * 6);
    EXPECT_TRUE(aligner->align(longer.data(), int(longer.size()), QStringLiteral("a b"), QStringLiteral("English")).empty());
}

// Checks the lookup on two folder layouts, then what the library loads for a found model, for no
// model and for a model of the wrong kind.
TEST(Qwen3Library, AlignerComesFromQwen3FoldersAndTheDefaultLookup)
{
    const QString root = brintovale::test::makeTempDir(QStringLiteral("models"));
    const QString hubDir = QDir(root).filePath(QStringLiteral("qwen3-speech/models/someone/Qwen3-ForcedAligner-0.6B-4bit"));
    // An empty root gives an empty path, not an error.
    EXPECT_TRUE(Qwen3SpeechModelLibrary::findForcedAligner(root).isEmpty());
    SyntheticSpec dims = alignerSpec();
    // This test does not compare against the reference network, so the weights need not stay in
    // memory after writing.
    dims.keepWeights = false;
    SyntheticCheckpoint ckpt;
    QString error;
    ASSERT_TRUE(ckpt.write(hubDir, dims, &error)) << error.toStdString();
    EXPECT_EQ(Qwen3SpeechModelLibrary::findForcedAligner(root), hubDir);
    const QString flatRoot = brintovale::test::makeTempDir(QStringLiteral("flat"));
    // In this layout owner and model share one folder name, joined by an underscore, directly
    // under qwen3-speech. The nested layout above has separate folders for them below models.
    const QString flatDir = QDir(flatRoot).filePath(QStringLiteral("qwen3-speech/someone_Qwen3-ForcedAligner-0.6B-4bit"));
    ASSERT_TRUE(ckpt.write(flatDir, dims, &error));
    EXPECT_EQ(Qwen3SpeechModelLibrary::findForcedAligner(flatRoot), flatDir);

    const auto audio = tone(16000);
    const QString text = QStringLiteral("one two three");
    // The default source resolves through the lookup to the real aligner.
    Qwen3SpeechModelLibrary lib([root] { return Qwen3SpeechModelLibrary::findForcedAligner(root); });
    auto aligner = lib.loadForcedAligner({});
    ASSERT_TRUE(aligner);
    const auto words = aligner->align(audio, text, 16000, QStringLiteral("English"));
    ASSERT_EQ(words.size(), 3u);
    // The same samples labelled 44100 Hz give no words, where 16000 Hz gives three.
    EXPECT_TRUE(aligner->align(audio, text, 44100, QStringLiteral("English")).empty());

    // Nothing installed: the stand-in spreads the words instead of failing.
    Qwen3SpeechModelLibrary bare;
    auto standIn = bare.loadForcedAligner({});
    ASSERT_TRUE(standIn);
    EXPECT_EQ(standIn->align(audio, text, 16000, QStringLiteral("English")).size(), 3u);

    // A recognition folder named as the aligner is an error, not a stand-in.
    const QString asrDir = brintovale::test::makeTempDir(QStringLiteral("asr"));
    // A default spec, without the aligner settings, stands for a speech recognition model.
    SyntheticSpec asr;
    asr.keepWeights = false;
    ASSERT_TRUE(ckpt.write(asrDir, asr, &error));
    // A folder named explicitly must hold the right kind of model. Falling back here would hide a
    // wrong setting behind invented times. The next line checks the opposite mix-up, an aligner
    // folder loaded for recognition.
    EXPECT_THROW(lib.loadForcedAligner({asrDir, QStringLiteral("owner/x")}), SpeechModelError);
    EXPECT_THROW(lib.loadRecognitionModel({hubDir, QStringLiteral("owner/y")}), SpeechModelError);
}
