/*
 * Checks how recognition results and single utterances turn into JSON and back, and which input
 * the readers refuse. Writing leaves out optional values that are unset, while reading separates
 * two cases: a broken required key fails the whole read, but a broken speaker count is dropped and
 * the transcript kept. Much of the bad input is spliced into JSON text and parsed again, so the
 * readers see what a damaged file would give them. The tests share no state and can run in any
 * order.
 */
#include "Services/Recognition/RecognitionResult.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace brintovale;

TEST(RecognitionResultTest, JsonRoundTripAndOptionalKeys)
{
    RecognitionResult r;
    r.language = QStringLiteral("Chinese");
    // The two utterances differ on purpose: one has a label and text ending in a newline, the
    // other has no label, so the round trip covers both forms.
    r.utterances.append({QStringLiteral("spk_0"), 1.5, 2.25, QStringLiteral("你好\n"), 0, 0});
    r.utterances.append({std::nullopt, 3, 4, QStringLiteral("b"), 0.5, 1});
    const QJsonObject json = r.toJson();
    EXPECT_FALSE(json.value(QStringLiteral("utterances")).toArray().at(1).toObject().contains(QStringLiteral("diarizationLabel")));
    EXPECT_EQ(RecognitionResult::fromJson(json), r);
    EXPECT_EQ(r.fullText(), QStringLiteral("你好\n\nb")) << "texts are joined untrimmed";

    const RecognitionResult empty;
    // An empty result still writes its utterances array, because reading fails without that key;
    // language and speaker count are left out.
    EXPECT_EQ(empty.toJson(), QJsonObject({{QStringLiteral("utterances"), QJsonArray()}}));
    EXPECT_EQ(empty.fullText(), QString());

    // Empty text still makes one utterance with zero times, not an empty list.
    const RecognitionResult flat = RecognitionResult::fromText(QString());
    ASSERT_EQ(flat.utterances.size(), 1);
    EXPECT_EQ(flat.utterances[0], (RecognitionUtterance{std::nullopt, 0, 0, QString(), 0, 0}));
    EXPECT_FALSE(flat.language);
}

TEST(RecognitionResultTest, ReadingFailsOnMissingOrMistypedKeys)
{
    // The index 3 matters: the loop over bad indexes finds the text "sequenceIndex":3 and replaces
    // it.
    const QJsonObject good = RecognitionUtterance{std::nullopt, 1, 2, QStringLiteral("x"), 0, 3}.toJson();
    for (const char *key : {"startTime", "endTime", "text", "confidence", "sequenceIndex"}) {
        SCOPED_TRACE(key);
        QJsonObject missing = good;
        missing.remove(QLatin1String(key));
        EXPECT_FALSE(RecognitionUtterance::fromJson(missing));
        QJsonObject mistyped = good;
        // None of the five keys holds a boolean, so true is the wrong type for each of them.
        mistyped.insert(QLatin1String(key), QJsonValue(true));
        EXPECT_FALSE(RecognitionUtterance::fromJson(mistyped));
    }
    // A fraction, a negative index or one past 64 bits is a decode error, never a cast.
    for (const char *index : {"1.5", "-1", "1e300", "9223372036854775808"}) {
        QByteArray json = QJsonDocument(good).toJson(QJsonDocument::Compact);
        json.replace("\"sequenceIndex\":3", QByteArray(QByteArray("\"sequenceIndex\":") + index));
        const QJsonObject hostile = QJsonDocument::fromJson(json).object();
        // The parser must still see a number here, so that the refusal below comes from its value
        // and not from its type. The last entry is 2^63, one more than a signed 64-bit integer
        // holds.
        ASSERT_TRUE(hostile.value(QStringLiteral("sequenceIndex")).isDouble()) << index;
        EXPECT_FALSE(RecognitionUtterance::fromJson(hostile)) << index;
    }
    // Unknown keys are ignored.
    QJsonObject extra = good;
    extra.insert(QStringLiteral("other"), 1);
    EXPECT_TRUE(RecognitionUtterance::fromJson(extra));

    // Three ways to fail as a whole: no utterances key, a language that is not a string, and a
    // list entry that is not an object.
    EXPECT_FALSE(RecognitionResult::fromJson(QJsonObject{}));
    EXPECT_FALSE(RecognitionResult::fromJson(QJsonObject{{QStringLiteral("utterances"), QJsonArray{good}},
                                                         {QStringLiteral("language"), 3}}));
    EXPECT_FALSE(RecognitionResult::fromJson(QJsonObject{{QStringLiteral("utterances"), QJsonArray{1}}}));
}

// A speaker job's result says how many speakers it found; one written before the count
// existed, or with a count that cannot be trusted, makes no claim and still loads.
TEST(RecognitionResultTest, SpeakerCountIsWrittenOnlyWhenAskedAndReadOnlyWhenWhole)
{
    RecognitionResult r;
    r.utterances = {{QStringLiteral("spk_0"), 0, 1, QStringLiteral("a"), 0, 0},
                    {QStringLiteral("spk_0"), 1, 2, QStringLiteral("b"), 0, 1},
                    {QStringLiteral("spk_1"), 2, 3, QStringLiteral("  "), 0, 2},
                    {QString(), 3, 4, QStringLiteral("c"), 0, 3},
                    {std::nullopt, 4, 5, QStringLiteral("d"), 0, 4}};
    EXPECT_EQ(RecognitionResult::countSpeakers(r.utterances), 1) << "blank turns and empty labels name nobody";
    EXPECT_FALSE(r.toJson().contains(QStringLiteral("speakerCount")));
    EXPECT_FALSE(RecognitionResult::fromJson(r.toJson())->speakerCount);
    // Zero is a real count and is written; the -1 default tells a missing key from a stored 0.
    for (const int n : {0, 1, 3}) {
        r.speakerCount = n;
        EXPECT_EQ(r.toJson().value(QStringLiteral("speakerCount")).toInt(-1), n);
        EXPECT_EQ(RecognitionResult::fromJson(r.toJson()), r);
    }
    r.speakerCount.reset();
    for (const char *hostile : {"\"1\"", "-1", "1.5", "1e300", "null", "true", "[1]"}) {
        QByteArray json = QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact);
        // Position 1 is just after the opening brace. The trailing comma is valid because the
        // utterances key is still to follow.
        json.insert(1, QByteArray("\"speakerCount\":") + hostile + ',');
        const auto read = RecognitionResult::fromJson(QJsonDocument::fromJson(json).object());
        ASSERT_TRUE(read) << hostile << ": the transcript itself still loads";
        EXPECT_FALSE(read->speakerCount) << hostile;
        EXPECT_EQ(read->utterances, r.utterances);
    }
}
