/*
 * Checks how diarization labels on transcript utterances become named speakers, paragraphs and
 * published text, and how that state is validated and read back from disk. The resolution and
 * normalisation tests build a state in memory, install participants for its labels, alter names,
 * overrides or reviews, and then compare the resolved turns or text. The loading tests write an
 * artifact and a names file beside it, then pass both through Names::load with a small file
 * reader. Steps there share one directory and overwrite the same two files, so each check depends
 * on what was written just before it.
 */
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace brintovale;
using Names = NoteTakerSpeakerNames;
using Kind = Names::FailureKind;

namespace {

// An empty label stands for an utterance without diarization. Fields not set here keep the
// defaults of RecognitionUtterance.
RecognitionUtterance utterance(std::optional<QString> label, double start, double end, QString text)
{
    RecognitionUtterance u;
    u.diarizationLabel = std::move(label);
    u.startTime = start;
    u.endTime = end;
    u.text = std::move(text);
    return u;
}

// Fills the state directly instead of through Names::load, so there are no participants until a
// test installs or inserts them. The digest only has the length of a real one and is not computed
// from any bytes.
Names state(QList<RecognitionUtterance> utterances)
{
    Names n;
    n.artifactURL = QStringLiteral("/v/m/speaker-transcript-A.json");
    n.digest = QString(64, u'd');
    n.result.utterances = std::move(utterances);
    return n;
}

// Returns the kind of a Names::Failure, or nothing when f completes. Other exceptions pass through
// and fail the calling test, so "no failure" cannot be confused with a different error.
std::optional<Kind> failureOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Names::Failure &failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// The vault's bounded read, reduced to what these tests exercise.
QByteArray plainRead(const QString &file, const QString &, qint64 limit)
{
    // Must come before the open, because QFile follows links and would read the target.
    if (QFileInfo(file).isSymLink())
        throw std::runtime_error("link");
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing");
    // The size is checked before reading, so an oversized file is not loaded into memory; a file
    // of exactly the limit passes.
    if (f.size() > limit)
        throw std::runtime_error("too large");
    return f.readAll();
}

// Replaces the whole file. A failed ASSERT returns only from this helper, so the calling test
// carries on with the old contents on disk.
void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(SpeakerResolution, LabelsKeysFallbacksAndUnknownSpeakers)
{
    Names n = state({utterance(QStringLiteral("spk_0"), 0, 1, QStringLiteral("a")),
                     utterance(QStringLiteral("spk_-1"), 10, 11, QStringLiteral("b")),
                     utterance(QStringLiteral("spk_1"), 20, 21, QStringLiteral("c"))});
    // Gives a participant to each ordinary label that has none. The label spk_-1 is left out,
    // which is why three labels yield two participants.
    n.installDeterministicParticipantsForUnassignedLabels();
    EXPECT_EQ(n.labels(), (QStringList{QStringLiteral("spk_0"), QStringLiteral("spk_-1"), QStringLiteral("spk_1")}));
    EXPECT_EQ(n.participants.size(), 2);
    EXPECT_FALSE(n.labelAssignments.contains(Names::unknownLabel));
    const auto turns = n.resolvedTurns();
    EXPECT_EQ(turns[0].speakerLabel, QStringLiteral("Speaker 1"));
    EXPECT_TRUE(turns[1].isUnknown);
    EXPECT_EQ(turns[1].speakerLabel, QStringLiteral("Unknown speaker"));
    EXPECT_EQ(turns[2].speakerLabel, QStringLiteral("Speaker 3")); // the unknown label used up number 2
    // The colour follows from the key alone, so a participant keeps it when the state is rebuilt.
    // The fixed value on the next line makes a change of that mapping visible.
    EXPECT_EQ(n.participants.value(*turns[0].participantKey).colorToken, Names::colorToken(*turns[0].participantKey));
    EXPECT_EQ(Names::colorToken(QStringLiteral("abc")), QStringLiteral("speaker-teal"));

    // A display name wins over the fallback; an unknown override wins over both.
    n.participants[*turns[0].participantKey].displayName = QStringLiteral("Alice");
    // Overrides are keyed by utterance index, so this touches only the third turn; the assignment
    // of spk_1 to its participant stays.
    n.turnOverrides.insert(2, Names::TurnOverride{std::nullopt, true});
    const auto named = n.resolvedTurns();
    EXPECT_EQ(named[0].speakerLabel, QStringLiteral("Alice"));
    EXPECT_TRUE(named[2].isUnknown);
    EXPECT_EQ(named[2].speakerLabel, QStringLiteral("Unknown speaker"));
}

TEST(SpeakerResolution, ParagraphMergingBoundsAndPublishedText)
{
    const auto key = [](const Names &n) { return n.participantKey(QStringLiteral("spk_0")); };
    // The first utterance runs from 0 to 1 s. The gap is the second start minus the first end: 6 -
    // 1 = 5 merges, 6.001 - 1 does not. The span cases start at 2 to keep the gap at 1 s, so only
    // the length decides: 60 merges, 60.5 does not. In the last case the second utterance starts
    // at -2, before the first one.
    const struct {
        const char *name;
        double secondStart, secondEnd;
        bool merges;
    } cases[] = {{"gap of exactly 5 s", 6, 7, true},   {"gap above 5 s", 6.001, 7, false},
                 {"span of exactly 60 s", 2, 60, true}, {"span above 60 s", 2, 60.5, false},
                 {"starts 3 s before the end", -2, 3, true}};
    for (const auto &c : cases) {
        Names n = state({utterance(QStringLiteral("spk_0"), 0, 1, QStringLiteral("Hello")),
                         utterance(QStringLiteral("spk_0"), c.secondStart, c.secondEnd, QStringLiteral("world"))});
        n.installDeterministicParticipantsForUnassignedLabels();
        ASSERT_TRUE(key(n));
        const auto paragraphs = n.resolvedParagraphs();
        EXPECT_EQ(paragraphs.size(), c.merges ? 1 : 2) << c.name;
        if (c.merges) {
            // A merged paragraph takes the earlier start of its parts, so the out-of-order case
            // begins at -2 and not at 0.
            EXPECT_EQ(paragraphs[0].startTime, std::min(0.0, c.secondStart)) << c.name;
        }
    }

    // An emptied review splits; different sources split; the stamp is mm:ss unwrapped.
    Names n = state({utterance(QStringLiteral("spk_0"), 3725.9, 3726, QStringLiteral("你好")),
                     utterance(QStringLiteral("spk_0"), 3726, 3727, QStringLiteral("世界")),
                     utterance(QStringLiteral("spk_0"), 3727, 3728, QStringLiteral("gone")),
                     utterance(QStringLiteral("spk_0"), 3728, 3729, QStringLiteral("after"))});
    n.installDeterministicParticipantsForUnassignedLabels();
    // An empty review removes the turn from the text but still ends the paragraph, although
    // "after" starts only 1 s after the emptied turn ends.
    n.turnReviews.insert(2, Names::TurnReview{QString(), true});
    // The stamp drops the fraction and does not roll minutes into hours: 3725.9 s becomes 3725 =
    // 62 * 60 + 5, so 62:05.
    EXPECT_EQ(n.publishedText(), QStringLiteral("[62:05] Speaker 1\n你好世界\n\n[62:08] Speaker 1\nafter"));
    // Same speaker and close in time, but the first two turns now differ in source, so they part;
    // with "after" that makes three paragraphs. The emptied turn adds none.
    n.sourceAssignments = {{0, Names::TranscriptSource::microphone}, {1, Names::TranscriptSource::system}};
    EXPECT_EQ(n.resolvedParagraphs().size(), 3);

    // 800 characters merge, 801 do not.
    Names longText = state({utterance(QStringLiteral("spk_0"), 0, 1, QString(399, u'x')),
                            utterance(QStringLiteral("spk_0"), 1, 2, QString(400, u'y'))});
    // The joining space counts towards the limit: 399 + 1 + 400 = 800 still merges, and one more
    // letter in the second utterance makes 801.
    longText.installDeterministicParticipantsForUnassignedLabels();
    EXPECT_EQ(longText.resolvedParagraphs().size(), 1);
    longText.result.utterances[1].text = QString(401, u'y');
    EXPECT_EQ(longText.resolvedParagraphs().size(), 2);

    // A negative start is stamped as 00:00 instead of producing a negative time.
    Names early = state({utterance(std::nullopt, -2, 0, QStringLiteral("x"))});
    EXPECT_TRUE(early.publishedText().startsWith(QStringLiteral("[00:00] Unknown speaker\n")));
    EXPECT_EQ(state({}).publishedText(), QString());
}

TEST(SpeakerResolution, TextJoining)
{
    // A space goes between the parts unless the left one already ends in a space, is empty, or
    // Chinese text or punctuation stands on both sides. One Chinese side is not enough, as "Hello
    // 世界" shows.
    const struct {
        const char *a, *b, *joined;
    } cases[] = {{"你好", "世界", "你好世界"}, {"Hello", "world", "Hello world"}, {"你好", "，对", "你好，对"},
                 {"abc ", "def", "abc def"}, {"Hello", "世界", "Hello 世界"},     {"", "b", "b"}};
    for (const auto &c : cases)
        EXPECT_EQ(Names::joinedParagraphText(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), QString::fromUtf8(c.joined))
            << c.a << "|" << c.b;
}

TEST(SpeakerNormalisation, CoalescesSameNamesKeepsTheEarliestAndIsIdempotent)
{
    Names n = state({utterance(QStringLiteral("spk_0"), 0, 1, QStringLiteral("a")),
                     utterance(QStringLiteral("spk_1"), 2, 3, QStringLiteral("b")),
                     utterance(QStringLiteral("spk_2"), 4, 5, QStringLiteral("c")),
                     utterance(QStringLiteral("spk_3"), 6, 7, QStringLiteral("d")),
                     utterance(QStringLiteral("spk_4"), 8, 9, QStringLiteral("e"))});
    n.installDeterministicParticipantsForUnassignedLabels();
    // Dereferences the optional key, so it may be called only after participants have been
    // installed for the label.
    const auto key = [&](const char *label) { return *n.participantKey(QLatin1String(label)); };
    const QString k0 = key("spk_0"), k1 = key("spk_1"), k2 = key("spk_2");
    n.participants[k0].displayName = QStringLiteral("Alice");
    n.participants[k0].recognizedPersonIDs = {QStringLiteral("p1")};
    n.participants[k1].displayName = QStringLiteral("alice ");
    n.participants[k1].recognizedPersonIDs = {QStringLiteral("p2"), QStringLiteral("p1")};
    // Names are compared with case, outer spaces, character width and accents ignored, so spk_0,
    // spk_1 and spk_2 all count as one person.
    n.participants[k2].displayName = QStringLiteral("ＡＬＩＣÉ"); // full width with an accent
    n.turnOverrides.insert(4, Names::TurnOverride{k2, false});
    n.normalise();
    EXPECT_EQ(n.participants.size(), 3); // Alice plus the two unnamed speakers, never merged
    EXPECT_EQ(n.participants.value(k0).displayName, QStringLiteral("Alice"));
    // Identifiers of merged participants are joined in order without repeats: p1 from the first,
    // then p2 from the second, whose own p1 is already there.
    EXPECT_EQ(n.participants.value(k0).recognizedPersonIDs, (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
    // Assignments and overrides that pointed at a merged participant must move to the surviving
    // key, or they would refer to one that no longer exists.
    EXPECT_EQ(n.labelAssignments.value(QStringLiteral("spk_2")), k0);
    EXPECT_EQ(n.turnOverrides.value(4).participantKey, k0);

    const Names once = n;
    const QString digest = n.computedSemanticDigest();
    n.normalise();
    EXPECT_EQ(n.participants, once.participants);
    EXPECT_EQ(n.computedSemanticDigest(), digest);
}

TEST(SpeakerResolution, SpeakingOrderThenSilentParticipantsByCodePoint)
{
    Names n = state({utterance(QStringLiteral("spk_1"), 0, 1, QStringLiteral("a")),
                     utterance(QStringLiteral("spk_0"), 2, 3, QStringLiteral("b"))});
    n.installDeterministicParticipantsForUnassignedLabels();
    const QString first = *n.participantKey(QStringLiteral("spk_1")), second = *n.participantKey(QStringLiteral("spk_0"));
    // U+FF21 comes before U+1F600 by code point, after it by UTF-16 code unit.
    const QString wide = QStringLiteral("participant-") + QChar(0xFF21);
    // In UTF-16 this character starts with the surrogate 0xD83D, which is below 0xFF21, so a plain
    // QString comparison would put it first and reverse the expected order.
    const QString emoji = QStringLiteral("participant-") + QString::fromUcs4(U"\U0001F600", 1);
    // No label is assigned to these keys, so they never speak and must follow the two speakers.
    for (const QString &key : {wide, emoji})
        n.participants.insert(key, Names::Participant{QString(), QStringLiteral("speaker-blue"), {}});
    EXPECT_EQ(n.orderedParticipantKeys(), (QStringList{first, second, wide, emoji}));
}

TEST(SpeakerNormalisation, AutomaticUnknownAssignmentIsDroppedUnlessNamed)
{
    // The assignment is inserted by hand because installing participants skips the unknown label.
    // Without a name normalise drops the participant and the turn stays unknown; with "Bob" both
    // are kept and the turn resolves to him.
    for (const bool named : {false, true}) {
        Names n = state({utterance(Names::unknownLabel, 0, 1, QStringLiteral("a"))});
        const QString k = n.deterministicKey(Names::unknownLabel);
        n.labelAssignments.insert(Names::unknownLabel, k);
        n.participants.insert(k, Names::Participant{named ? QStringLiteral("Bob") : QString(), Names::colorToken(k), {}});
        n.normalise();
        EXPECT_EQ(n.participants.contains(k), named);
        EXPECT_EQ(n.resolvedTurns()[0].isUnknown, !named);
    }
}

TEST(SpeakerValidation, LimitsKeysAndOverrides)
{
    Names n = state({utterance(QStringLiteral("spk_0"), 0, 1, QStringLiteral("a"))});
    const auto participants = [](QString key, QString color, QString name, QStringList ids) {
        return QMap<QString, Names::Participant>{{key, Names::Participant{name, color, ids}}};
    };
    const QString ok = QStringLiteral("participant-x");
    const struct {
        const char *name;
        QMap<QString, Names::Participant> value;
        // Empty means the value is accepted. The first case has 102 characters as given and passes
        // because the outer spaces are trimmed before the length is checked.
        std::optional<Kind> kind;
    } cases[] = {
        {"100 characters after trimming", participants(ok, QStringLiteral("c"), QStringLiteral(" ") + QString(100, u'n') + QStringLiteral(" "), {}), std::nullopt},
        {"101 characters", participants(ok, QStringLiteral("c"), QString(101, u'n'), {}), Kind::invalidName},
        {"201-character key", participants(QString(201, u'k'), QStringLiteral("c"), QString(), {}), Kind::conflict},
        {"empty colour", participants(ok, QString(), QString(), {}), Kind::conflict},
        {"line feed inside an identifier", participants(ok, QStringLiteral("c"), QString(), {QStringLiteral("a\nb")}), Kind::conflict},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failureOf([&] { Names::validatedParticipants(c.value); }), c.kind) << c.name;
    // Trimming comes before the check for control characters and before duplicates are removed:
    // the blank entry disappears, and "\nid\n" becomes "id" and collapses with the next one. A
    // line feed in the middle is still refused, as above.
    const auto cleaned = Names::validatedParticipants(
        participants(ok, QStringLiteral("c"), QString(), {QStringLiteral("   "), QStringLiteral("\nid\n"), QStringLiteral("id")}));
    EXPECT_EQ(cleaned.value(ok).recognizedPersonIDs, QStringList{QStringLiteral("id")});

    const auto known = participants(ok, QStringLiteral("c"), QString(), {});
    // Keys must be the plain decimal form of an existing index. The first three would all parse as
    // 0 and could stand beside "0" for the same turn; "1" is past the end, as there is one
    // utterance.
    for (const char *bad : {"+0", "00", "-0", "1"})
        EXPECT_EQ(failureOf([&] { n.validatedTurnOverrides({{QLatin1String(bad), Names::TurnOverride{ok, false}}}, known); }),
                  Kind::conflict)
            << bad;
    EXPECT_EQ(n.validatedTurnOverrides({{QStringLiteral("0"), Names::TurnOverride{ok, false}}}, known).size(), 1);
    // An override either names a participant or marks the turn unknown. Both together, or neither
    // as on the next line, is a conflict.
    EXPECT_EQ(failureOf([&] { n.validatedTurnOverrides({{QStringLiteral("0"), Names::TurnOverride{ok, true}}}, known); }), Kind::conflict);
    EXPECT_EQ(failureOf([&] { n.validatedTurnOverrides({{QStringLiteral("0"), Names::TurnOverride{std::nullopt, false}}}, known); }), Kind::conflict);

    // Review text may contain line feeds and tabs, but a carriage return or 100001 characters is
    // refused.
    EXPECT_FALSE(failureOf([&] { n.validatedTurnReviews({{QStringLiteral("0"), Names::TurnReview{QStringLiteral("a\n\tb"), true}}}); }));
    EXPECT_EQ(failureOf([&] { n.validatedTurnReviews({{QStringLiteral("0"), Names::TurnReview{QStringLiteral("a\rb"), true}}}); }), Kind::invalidArtifact);
    EXPECT_EQ(failureOf([&] { n.validatedTurnReviews({{QStringLiteral("0"), Names::TurnReview{QString(100001, u'x'), true}}}); }), Kind::invalidArtifact);
    EXPECT_EQ(failureOf([&] { n.validated({{QStringLiteral("spk_9"), QStringLiteral("x")}}); }), Kind::unknownLabel);
    // A blank name is left out of the result instead of being treated as an error, unlike an
    // unknown label or a line break inside the name.
    EXPECT_EQ(n.validated({{QStringLiteral("spk_0"), QStringLiteral("  ")}}).size(), 0);
    EXPECT_EQ(failureOf([&] { n.validated({{QStringLiteral("spk_0"), QStringLiteral("a\nb")}}); }), Kind::invalidName);
}

TEST(SpeakerNamesLoading, ArtifactShapesNamesFileSchemasAndConflicts)
{
    const QString dir = test::makeTempDir(QStringLiteral("names"));
    const QString artifact = dir + QStringLiteral("/speaker-transcript-0F.json");
    // Both channels have a spk_0, and the prefix keeps them apart as two speakers. The entries of
    // "sources" match the utterances by position.
    const QByteArray artifactBytes =
        R"({"result":{"utterances":[{"confidence":0,"diarizationLabel":"microphone:spk_0","endTime":1,"sequenceIndex":0,"startTime":0,"text":"hi"},{"confidence":0,"diarizationLabel":"system:spk_0","endTime":3,"sequenceIndex":0,"startTime":2,"text":"yo"}]},"schema":1,"sources":["microphone","system"]})";
    write(artifact, artifactBytes);

    // No names file: deterministic participants only.
    Names fresh = Names::load(artifact, std::nullopt, plainRead);
    EXPECT_EQ(fresh.participants.size(), 2);
    // Schema 0 together with an empty version means that no names file was found.
    EXPECT_EQ(fresh.loadedSchema, 0);
    EXPECT_FALSE(fresh.version);
    EXPECT_EQ(fresh.sourceAssignments.value(1), Names::TranscriptSource::system);
    EXPECT_EQ(fresh.namesFileURL(), dir + QStringLiteral("/speaker-transcript-0F.names.json"));

    // A schema-4 record written from the state loads back with its revision and journal.
    Names named = fresh;
    named.participants[*named.participantKey(QStringLiteral("microphone:spk_0"))].displayName = QStringLiteral("Ann");
    named.normalise();
    named.semanticRevision = 3;
    // Computed after the name is set and normalised, because loading compares the stored digest
    // with the content. Changing the name afterwards would make the record a conflict.
    named.semanticDigest = named.computedSemanticDigest();
    // A journal for a first publication still under way: nothing published at revision 0, and a
    // pending entry for this digest at revision 3.
    const Names::Publication journal{QString(), QString(64, u'0'), 0, Names::Publication::Pending{named.semanticDigest, QString(64, u'1'), 3, std::nullopt}};
    const QByteArray record = named.record(journal).encoded();
    write(fresh.namesFileURL(), record);
    Names loaded = Names::load(artifact, std::nullopt, plainRead);
    EXPECT_EQ(loaded.loadedSchema, 4);
    EXPECT_EQ(loaded.semanticRevision, 3u);
    EXPECT_EQ(loaded.publication, journal);
    // The version is the fingerprint of the names file's exact bytes, so it changes with any
    // rewrite that alters them.
    EXPECT_EQ(loaded.version, Names::fingerprint(record));
    EXPECT_TRUE(loaded.publishedText().contains(QStringLiteral("Ann")));

    // A revision past 2^53 reads back exactly as written.
    write(fresh.namesFileURL(), QByteArray(record).replace("\"semanticRevision\":3", "\"semanticRevision\":9007199254740993"));
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the number
    // must not pass through one. The load also shows that the semantic digest does not cover the
    // revision.
    EXPECT_EQ(Names::load(artifact, std::nullopt, plainRead).semanticRevision, 9007199254740993ull);

    // The same content as schema 3 takes the computed digest and revision 0.
    QByteArray schema3 = record;
    // The replacements in this test rely on the encoder writing no space after the colon. A
    // pattern that is not found leaves the record unchanged.
    schema3.replace("\"schema\":4", "\"schema\":3");
    write(fresh.namesFileURL(), schema3);
    const Names older = Names::load(artifact, std::nullopt, plainRead);
    EXPECT_EQ(older.semanticRevision, 0u);
    EXPECT_FALSE(older.publication);

    // Each entry changes one thing in a record that loads. "edited by hand" alters a name without
    // updating the stored digest.
    const struct {
        const char *name;
        QByteArray names;
    } conflicts[] = {
        {"schema 5", QByteArray(record).replace("\"schema\":4", "\"schema\":5")},
        {"schema -1", QByteArray(record).replace("\"schema\":4", "\"schema\":-1")},
        {"another artifact", QByteArray(record).replace("speaker-transcript-0F.json", "speaker-transcript-0E.json")},
        {"edited by hand", QByteArray(record).replace("Ann", "Bob")},
        {"revision 0", QByteArray(record).replace("\"semanticRevision\":3", "\"semanticRevision\":0")},
    };
    for (const auto &c : conflicts) {
        write(fresh.namesFileURL(), c.names);
        EXPECT_EQ(failureOf([&] { Names::load(artifact, std::nullopt, plainRead); }), Kind::conflict) << c.name;
    }
    // The comma is removed with the member so that the JSON stays valid and only the missing
    // schema is at fault.
    write(fresh.namesFileURL(), QByteArray(record).replace("\"schema\":4,", ""));
    EXPECT_THROW(Names::load(artifact, std::nullopt, plainRead), std::runtime_error);

    // The artifact changed by one byte after the names file was written.
    write(fresh.namesFileURL(), record);
    // The names file is intact here, but it holds the digest of the earlier artifact bytes, so its
    // names no longer belong to this transcript.
    write(artifact, QByteArray(artifactBytes).replace("\"hi\"", "\"hI\""));
    EXPECT_EQ(failureOf([&] { Names::load(artifact, std::nullopt, plainRead); }), Kind::conflict);

    // Schema 1 names its labels.
    write(artifact, artifactBytes);
    // Schema 1 maps labels straight to names, without participants. Loading creates the
    // participant and trims " Zoe " to "Zoe". The digest from the first load fits because the
    // artifact has just been restored.
    write(fresh.namesFileURL(), QByteArray(R"({"schema":1,"artifact":"speaker-transcript-0F.json","digest":")")
                                   + fresh.digest.toLatin1() + R"(","names":{"system:spk_0":" Zoe "}})");
    const Names legacy = Names::load(artifact, std::nullopt, plainRead);
    EXPECT_EQ(legacy.loadedSchema, 1);
    EXPECT_EQ(legacy.participants.value(*legacy.participantKey(QStringLiteral("system:spk_0"))).displayName, QStringLiteral("Zoe"));
}

TEST(SpeakerNamesLoading, RawArtifactsAreProjectedOntoTheirSpan)
{
    // This shape has one source and time span for the whole artifact. The utterance carries 0 for
    // both times and takes the outer span, 12.5 to 40.
    const auto [result, sources] = Names::decodedArtifact(
        R"({"source":"microphone","startTime":12.5,"endTime":40,"result":{"utterances":[{"confidence":0,"endTime":0,"sequenceIndex":0,"startTime":0,"text":"x"}]}})");
    EXPECT_EQ(result.utterances[0].startTime, 12.5);
    EXPECT_EQ(result.utterances[0].endTime, 40);
    EXPECT_EQ(sources.value(0), Names::TranscriptSource::microphone);
    const auto other = Names::decodedArtifact(
        R"({"source":"phone","startTime":1,"endTime":2,"result":{"utterances":[]}})");
    EXPECT_TRUE(other.second.isEmpty());
    // A whole but unsupported schema number is reported as a conflict, which keeps it apart from
    // input that cannot be read as an artifact.
    EXPECT_EQ(failureOf([] { Names::decodedArtifact(R"({"schema":2,"result":{"utterances":[]},"sources":[]})"); }), Kind::conflict);
    // A schema that is no whole number is not the pipeline's artifact at all.
    EXPECT_THROW(Names::decodedArtifact(R"({"schema":1.5,"result":{"utterances":[]},"sources":[]})"), std::runtime_error);
    EXPECT_EQ(Names::fingerprint(QByteArray()), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}
