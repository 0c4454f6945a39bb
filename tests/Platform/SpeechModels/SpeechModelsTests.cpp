#include "Platform/SpeechModels/EnergyVoiceActivityDetector.h"
#include "Platform/SpeechModels/ForcedAlignerModel.h"
#include "Platform/SpeechModels/SpeakerDiarizationPipeline.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"
#include "Platform/SpeechModels/SpeechTextUnits.h"
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include "tests/Support/PitchStandInDiarizer.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Platform/SpeechModels/VoiceActivityModel.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QtEndian>
#include <map>
#include <set>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// The registry is reached through static functions and would outlive a test's own objects, so it
// is cleared both before and after: one test's tones must not be answered with another test's
// transcripts.
class SpeechModelsTest : public ::testing::Test {
protected:
    void SetUp() override { StandInTranscriptRegistry::clear(); }
    void TearDown() override { StandInTranscriptRegistry::clear(); }
    StandInSpeechModelLibrary library;
};

// Turns a load into a string that can be compared: the error's message on refusal, an empty string
// on success. An exception of another type is not caught here and fails the calling test. Each
// call loads the folder afresh, so a test can change a file and ask again.
QString loadError(const QString &dir)
{
    try {
        StandInSpeechModelLibrary().loadRecognitionModel({dir, QStringLiteral("owner/model")});
    } catch (const SpeechModelError &e) {
        return e.message();
    }
    return QString();
}

} // namespace

TEST_F(SpeechModelsTest, LoadsAValidFolderAndRejectsEachBrokenFile)
{
    const QString good = writeRecognitionModelFolder(makeTempDir() + QStringLiteral("/good"));
    auto model = library.loadRecognitionModel({good, QStringLiteral("owner/model")});
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->isLoaded());
    EXPECT_EQ(model->repositoryID(), QStringLiteral("owner/model"));

    // A safetensors file starts with the length of its JSON header as eight little-endian bytes.
    // This one announces 1000 bytes of header and then ends.
    QByteArray lengthOnly(8, '\0');
    qToLittleEndian<quint64>(1000, reinterpret_cast<uchar *>(lengthOnly.data()));
    // Takes the eight bytes as a buffer to overwrite. Writing through data() detaches the copy, so
    // lengthOnly keeps its 1000 while this one says 4, the true length of "nope". The length check
    // therefore passes and the JSON parser is what refuses.
    QByteArray notJson = lengthOnly.left(8);
    qToLittleEndian<quint64>(4, reinterpret_cast<uchar *>(notJson.data()));
    notJson += "nope";
    QByteArray noTensors(8, '\0');
    // The length 2 is right for "{}", so this header is well formed and fails only because it
    // lists nothing.
    qToLittleEndian<quint64>(2, reinterpret_cast<uchar *>(noTensors.data()));
    noTensors += "{}";
    QByteArray outside(8, '\0');
    // Two F32 values take 8 bytes, yet the offsets claim 800 and no data follows the header at
    // all.
    const QByteArray outsideJson = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,800]}})";
    qToLittleEndian<quint64>(quint64(outsideJson.size()), reinterpret_cast<uchar *>(outside.data()));
    outside += outsideJson;
    // Headers the loader refuses: the check must refuse them too.
    auto weights = [](const QByteArray &json, int dataBytes) -> QByteArray {
        // Builds a whole file with a correct length prefix, the given header and zeroed data, so a
        // refusal comes from what the header says and not from its framing.
        QByteArray b(8, '\0');
        qToLittleEndian<quint64>(quint64(json.size()), reinterpret_cast<uchar *>(b.data()));
        return b + json + QByteArray(dataBytes, '\0');
    };

    // 2 MB of empty arrays: three bytes each in the file, tens once parsed.
    QByteArray emptyArrays = "{\"w\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]},\"pad\":[";
    // The tensor "w" before the padding is valid: an empty shape is one F32 value, 4 bytes, and
    // the case supplies 4 data bytes. That leaves the 700,001 empty arrays as the reason to
    // refuse. The last one is added after the loop because JSON allows no trailing comma.
    for (int i = 0; i < 700'000; ++i)
        emptyArrays += "[],";
    emptyArrays += "[]]}";
    // A length of 2^64 - 8 in a file of 26 bytes: a sum past it wraps to a small number.
    QByteArray wrappingLength(8, '\0');
    // Inverting zero gives 2^64 - 1, and 7 less is 2^64 - 8. Adding the 8 bytes of the prefix
    // gives exactly 0 in 64 bits, so a check written as "8 + length <= file size" would let it
    // through.
    qToLittleEndian<quint64>(~quint64(0) - 7, reinterpret_cast<uchar *>(wrappingLength.data()));
    wrappingLength += QByteArray(18, '{');

    struct Case {
        const char *name;
        const char *file;
        std::optional<QByteArray> contents; // nullopt removes the file
        // A part of the message, not all of it: the file's name where that is what matters,
        // otherwise the reason.
        const char *expected;
    };
    // The tensor cases differ from a valid header in one respect. Shape [3] of F32 needs 12 bytes
    // but the offsets span 8. In the last case 2^32 times 2^32 is 2^64, which wraps to 0 and would
    // agree with the empty range [0,0] if the product were not checked for overflow.
    const Case cases[] = {
        {"missing config", "config.json", std::nullopt, "config.json"},
        {"config not JSON", "config.json", QByteArray("{oops"), "config.json"},
        {"vocab not an object", "vocab.json", QByteArray("[1,2]"), "vocab.json"},
        {"missing merges", "merges.txt", std::nullopt, "merges.txt"},
        {"empty merges", "merges.txt", QByteArray(" \n"), "merges.txt"},
        {"missing weights", "model.safetensors", std::nullopt, "model.safetensors"},
        {"weights too short", "model.safetensors", QByteArray("abc"), "too short"},
        {"header longer than file", "model.safetensors", lengthOnly, "header length"},
        {"header not JSON", "model.safetensors", notJson, "not JSON"},
        {"header names no tensor", "model.safetensors", noTensors, "no tensors"},
        {"tensor outside the file", "model.safetensors", outside, "outside"},
        {"negative dimension", "model.safetensors",
         weights(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "bad dimension"},
        {"unknown dtype", "model.safetensors", weights(R"({"w":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", 8),
         "unknown dtype"},
        {"size differs from the shape", "model.safetensors",
         weights(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "does not match"},
        {"header of empty arrays", "model.safetensors", weights(emptyArrays, 4), "far more structure"},
        {"header length of 2^64 - 8", "model.safetensors", wrappingLength, "header length"},
        {"element count wraps", "model.safetensors",
         weights(R"({"w":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0), "large"},
    };
    // Every case starts from a new valid folder and spoils one file in it, so cases cannot affect
    // each other.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = writeRecognitionModelFolder(makeTempDir());
        const QString path = dir + QLatin1Char('/') + QLatin1String(c.file);
        if (c.contents)
            writeFile(path, *c.contents);
        else
            QFile::remove(path);
        // A load that wrongly succeeds gives an empty string, which contains none of the expected
        // texts, so it fails here too. The second loadError runs only when the check fails, to
        // print the message.
        EXPECT_TRUE(loadError(dir).contains(QLatin1String(c.expected))) << loadError(dir).toStdString();
    }
    EXPECT_TRUE(loadError(makeTempDir() + QStringLiteral("/absent")).contains(QStringLiteral("不存在")));
}

TEST_F(SpeechModelsTest, ShardedWeightsAreCheckedThroughTheIndex)
{
    // With the single weights file removed, the loader has to go through the index. The steps then
    // change one thing at a time: a shard that is named but absent, both shards present, and an
    // index cut off in the middle although both shards are still there.
    const QString dir = writeRecognitionModelFolder(makeTempDir());
    QFile::remove(dir + QStringLiteral("/model.safetensors"));
    writeFile(dir + QStringLiteral("/model.safetensors.index.json"),
              R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors"}})");
    writeSafetensors(dir + QStringLiteral("/model-1.safetensors"), {QStringLiteral("a")});
    EXPECT_TRUE(loadError(dir).contains(QStringLiteral("model-2.safetensors")));
    writeSafetensors(dir + QStringLiteral("/model-2.safetensors"), {QStringLiteral("b")});
    EXPECT_EQ(loadError(dir), QString());
    writeFile(dir + QStringLiteral("/model.safetensors.index.json"), "{\"weight_map\": {");
    EXPECT_TRUE(loadError(dir).contains(QStringLiteral("not JSON"))) << loadError(dir).toStdString();
}

TEST_F(SpeechModelsTest, DecodeReturnsFixturesSilenceAndRefusesUnknownSpeech)
{
    auto model = library.loadRecognitionModel({writeRecognitionModelFolder(makeTempDir()), QStringLiteral("m")});
    const auto speech = concat({silence(0.5), tone(2.0), silence(0.5)});
    // The spaces around the text are deliberate: decode hands the transcript back untrimmed.
    StandInTranscriptRegistry::registerTranscript(speech, QStringLiteral(" 你好 世界 "));

    EXPECT_EQ(model->decode(speech, 16000, {}), QStringLiteral(" 你好 世界 "));
    // The limit of 2 counts 你 and 好 as one unit each, and the leading space is kept without being
    // counted.
    EXPECT_EQ(model->decode(speech, 16000, {std::nullopt, 2, std::nullopt}), QStringLiteral(" 你好"));
    EXPECT_EQ(model->decode({}, 16000, {}), QString());
    // Silence gives an empty text without a registered transcript, whereas a tone without one
    // throws below.
    EXPECT_EQ(model->decode(silence(3), 16000, {}), QString());

    const auto unknown = tone(1.5, 440);
    EXPECT_THROW(model->decode(unknown, 16000, {}), SpeechModelError);
    StandInTranscriptRegistry::setPlaceholderEnabled(true);
    EXPECT_TRUE(model->decode(unknown, 16000, {}).startsWith(QStringLiteral("voice-")));

    // With this switch on, silence returns the context string passed in the options instead of an
    // empty text.
    StandInTranscriptRegistry::setEchoContextOnSilence(true);
    EXPECT_EQ(model->decode(silence(1), 16000, {std::nullopt, 448, QStringLiteral("ctx")}), QStringLiteral("ctx"));

    // The same speech decoded at the top of the test, so the throw comes from the unloaded model
    // and not from a missing transcript.
    model->unload();
    EXPECT_FALSE(model->isLoaded());
    EXPECT_THROW(model->decode(speech, 16000, {}), SpeechModelError);
}

// A long hold's clip, fed a block at a time and decoded in two parts: the second part
// still starts where the first decode ended (the first one's room is given back), and
// the next recording starts a clip of its own.
TEST_F(SpeechModelsTest, TheLiveClipGoesOnFromEachDecodesEnd)
{
    LiveLogCapture log;
    auto model = library.loadRecognitionModel({writeRecognitionModelFolder(makeTempDir()), QStringLiteral("m")});
    // Neither tone has a transcript, and without placeholders decode would throw.
    StandInTranscriptRegistry::setPlaceholderEnabled(true);
    const auto first = tone(10.0, 220), second = tone(1.0, 330);
    auto feed = [&](const std::vector<float> &samples) {
        // Blocks of 320 samples are 20 ms, so the 10 s part arrives as 500 blocks. The min() cuts
        // the last block short if a length is not a multiple of 320.
        for (size_t at = 0; at < samples.size(); at += 320)
            model->appendLive(std::span<const float>(samples).subspan(at, std::min<size_t>(320, samples.size() - at)));
    };
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        // The capture keeps the lines of earlier recordings, so the count taken here lets mid()
        // below pick out this recording's lines alone.
        const qsizetype before = log.matching(QStringLiteral("from the live clip")).size();
        model->beginLive({});
        feed(first);
        // Both parts are fed before either is decoded, so the second decode has to begin 10 s into
        // the clip, at sample 160000.
        feed(second);
        model->decode(first, 16000, {});
        model->decode(second, 16000, {});
        const QStringList decoded = log.matching(QStringLiteral("from the live clip")).mid(before);
        ASSERT_EQ(decoded.size(), 2) << decoded.join(u'\n').toStdString();
        EXPECT_TRUE(decoded[0].contains(QStringLiteral("decoded 10.00 s from the live clip, 10.00 s of it fed")));
        // The figure is 1.00 s and not 11.00 s because the clip's first part is no longer counted
        // once it has been decoded.
        EXPECT_TRUE(decoded[1].contains(QStringLiteral("decoded 1.00 s from the live clip, 1.00 s of it fed")));
    }
}

TEST_F(SpeechModelsTest, VoiceActivityFollowsEnergyWithAnAdaptiveFloor)
{
    // Steady noise floor, two bursts of speech, the second longer than the cap.
    std::vector<float> noise = tone(1.0, 50, 0.003f);
    const auto audio = concat({noise, tone(2.0), noise, tone(14.0), noise});
    // The bursts lie at 1 to 3 s and 4 to 18 s. The second runs from sample 64000 to 288000, and
    // the 12 s cap cuts it at 256000, leaving a third region of 2 s that ends where the voice
    // does.
    const auto regions = EnergyVoiceActivityDetector::regions(audio, 16000, 12.0);
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0], (SpeechRegion{16000, 48000}));
    EXPECT_EQ(regions[1].startSample, 64000);
    EXPECT_EQ(regions[1].endSample - regions[1].startSample, 12 * 16000);
    EXPECT_EQ(regions[2].endSample, 64000 + 14 * 16000);

    EXPECT_TRUE(EnergyVoiceActivityDetector::isSilent(silence(5), 16000));
    EXPECT_TRUE(EnergyVoiceActivityDetector::isSilent(noise, 16000));
    // A floor that rose to the level of a constant tone would call it silence; noise alone, just
    // above, must still count as silent.
    EXPECT_FALSE(EnergyVoiceActivityDetector::isSilent(tone(5), 16000)) << "a steady voice is still voice";
    // A short pause stays inside one region.
    EXPECT_EQ(EnergyVoiceActivityDetector::regions(concat({tone(1), silence(0.2), tone(1)}), 16000, 12).size(), 1u);
}

TEST_F(SpeechModelsTest, StreamingEmitsPartialsThenFinalsAndFlushesTheOpenRegion)
{
    StandInTranscriptRegistry::setPlaceholderEnabled(true);
    auto model = library.loadRecognitionModel({writeRecognitionModelFolder(makeTempDir()), QStringLiteral("m")});
    auto vad = library.loadVoiceActivityModel({});
    const auto first = tone(2.0);
    const auto second = tone(3.0, 330);
    StandInTranscriptRegistry::registerTranscript(first, QStringLiteral("one two three four"));
    StandInTranscriptRegistry::registerTranscript(second, QStringLiteral("五六七"));
    // Speech lies at 1 to 3 s and 4 to 7 s. With no silence after the second tone, nothing in the
    // audio closes that region.
    const auto audio = concat({silence(1), first, silence(1), second}); // ends inside speech

    StreamingTranscriptionConfig config;
    config.emitPartialResults = true;
    config.partialResultInterval = 0.5;
    std::vector<StreamingSegment> got;
    library.transcribeStreaming(*model, *vad, audio, 16000, config, [&](const StreamingSegment &s) { got.push_back(s); });

    std::vector<StreamingSegment> finals;
    // Partials and finals arrive through the same callback, and isFinal tells them apart.
    for (const auto &s : got)
        if (s.isFinal)
            finals.push_back(s);
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].text, QStringLiteral("one two three four"));
    EXPECT_FLOAT_EQ(finals[0].startTime, 1.0f);
    EXPECT_FLOAT_EQ(finals[0].endTime, 3.0f);
    EXPECT_EQ(finals[1].text, QStringLiteral("五六七"));
    EXPECT_EQ(finals[1].index, 1);
    EXPECT_FLOAT_EQ(finals[1].endTime, 7.0f) << "the region open at the end is flushed as final";
    EXPECT_FALSE(got.front().isFinal);
    // The index belongs to the region: the first partial and the final that replaces it are both
    // 0, and the second region's final is 1.
    EXPECT_EQ(got.front().index, 0);
    EXPECT_TRUE(QStringLiteral("one two three four").startsWith(got.front().text));

    // An error thrown by the consumer ends the stream.
    int seen = 0;
    EXPECT_THROW(library.transcribeStreaming(*model, *vad, audio, 16000, {},
                                             [&](const StreamingSegment &) { ++seen; throw std::runtime_error("stop"); }),
                 std::runtime_error);
    // One call means that nothing more was delivered after the throw.
    EXPECT_EQ(seen, 1);
}

TEST_F(SpeechModelsTest, DiarizationAndAlignmentWorkOnEnergy)
{
    // The stand-in guesses no speakers; the tests' pitch diarizer tells tones apart.
    EXPECT_THROW(library.loadDiarizationPipeline({}), SpeechModelError);
    // The library is a temporary that is gone after this line, so the diarizer has to work without
    // it.
    auto diarizer = PitchDiarizingStandInLibrary().loadDiarizationPipeline({});
    // Two voices (120 and 240 Hz): the low one pauses long mid-turn and keeps its label.
    const auto audio = concat({tone(2, 120), silence(0.5), tone(1, 120), silence(1.5), tone(2, 240), silence(1.2),
                               tone(1.5, 120), silence(2), tone(1, 125), silence(1.5), tone(1, 235), silence(8)});
    std::vector<std::pair<int, int>> progress;
    const auto segments = diarizer->diarize(audio, 16000, [&](int d, int t) { progress.emplace_back(d, t); });
    std::vector<int> speakers;
    for (const auto &s : segments)
        speakers.push_back(s.speaker);
    // One label per tone, in order. 125 Hz is close enough to 120 to stay speaker 0, and 235 close
    // enough to 240 to stay 1. The third tone starts at 2 + 0.5 + 1 + 1.5 = 5 s.
    EXPECT_EQ(speakers, (std::vector<int>{0, 0, 1, 0, 0, 1}));
    ASSERT_EQ(segments.size(), 6u);
    EXPECT_FLOAT_EQ(segments[2].startTime, 5.0f);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));

    auto aligner = library.loadForcedAligner({});
    const auto words = aligner->align(concat({silence(1), tone(2), silence(1)}), QStringLiteral("你好 world"), 16000,
                                      QStringLiteral("Chinese"));
    // 你, 好 and "world" are three units. They are spread over the tone from 1 to 3 s, not over the
    // silence around it.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, QStringLiteral("你"));
    EXPECT_EQ(words[2].text, QStringLiteral("world"));
    EXPECT_NEAR(words[0].startTime, 1.0, 1e-4);
    EXPECT_NEAR(words[2].endTime, 3.0, 1e-4);
    EXPECT_TRUE(aligner->align({}, QStringLiteral("x"), 16000, QStringLiteral("English")).empty());

    // An empty location loaded above, but a named folder that does not exist is refused.
    EXPECT_THROW(library.loadForcedAligner({makeTempDir() + QStringLiteral("/none"), QStringLiteral("a")}), SpeechModelError);
}


// Two synthetic voices of different pitch take turns for a minute, each turn two
// sentences with a long pause between them: one label per voice, kept across pauses.
TEST_F(SpeechModelsTest, TwoVoicesTakingTurnsKeepOneLabelEach)
{
    const TwoVoiceTurns meeting = twoVoicesTakingTurns(60);
    if (meeting.audio.empty())
        GTEST_SKIP() << "espeak-ng is not installed";
    const auto segments = PitchDiarizingStandInLibrary().loadDiarizationPipeline({})->diarize(meeting.audio, 16000, {});
    // A turn holds a long pause and may come back as several segments, so there can be more
    // segments than turns.
    ASSERT_GE(segments.size(), meeting.turns.size());
    std::map<int, std::set<int>> labelsOfVoice;
    std::set<int> labels;
    for (const auto &s : segments) {
        // The midpoint decides whose segment it is, so a slightly early or late edge does not
        // change the answer.
        const int voice = meeting.voiceAt((s.startTime + s.endTime) / 2);
        labelsOfVoice[voice].insert(s.speaker);
        labels.insert(s.speaker);
    }
    EXPECT_EQ(labels.size(), 2u);
    // Indexing a voice that had no segment yields an empty set, so this fails for a voice that was
    // missed as well as for one that was split.
    EXPECT_EQ(labelsOfVoice[0].size(), 1u);
    EXPECT_EQ(labelsOfVoice[1].size(), 1u);
    EXPECT_NE(labelsOfVoice[0], labelsOfVoice[1]);
}

TEST(SpeechTextUnitsTest, CountsCjkCharactersAndLatinWords)
{
    // The full-width comma is a unit of its own, while the ASCII "!" stays attached to its word.
    EXPECT_EQ(SpeechTextUnits::words(QStringLiteral("Hi 你好，ok!")),
              (QStringList{QStringLiteral("Hi"), QStringLiteral("你"), QStringLiteral("好"), QStringLiteral("，"),
                           QStringLiteral("ok!")}));
    // The prefix keeps the leading space and stops right after the second unit, without the space
    // that follows.
    EXPECT_EQ(SpeechTextUnits::prefix(QStringLiteral(" a b c"), 2), QStringLiteral(" a b"));
    EXPECT_EQ(SpeechTextUnits::prefix(QStringLiteral("abc"), 0), QString());
}
