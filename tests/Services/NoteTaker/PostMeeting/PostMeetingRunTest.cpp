/*
 * Checks post-meeting runs, the durable record, timeline validation and draft rendering against
 * exact phases, counters and bytes. A run test sets up a MeetingFixture, adjusts its job results
 * or hooks, runs a coordinator to its end and then reads the record and files back. The resume and
 * staleness tests build further coordinators over saved or shared files to see what is accepted
 * from disk. The adoption and renderer tests need no meeting folder and call static functions on
 * bytes directly.
 */
#include "PostMeetingFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using Phase = Coordinator::Phase;
using Kind = Coordinator::FailureKind;

TEST(PostMeetingRun, GoesFromSavedAudioToAPublishedDraftWritingEachStepFirst)
{
    MeetingFixture m;
    QList<QByteArray> writes;
    // Installed before authorized(), because the coordinator receives the files object when it is
    // built. The path check keeps writes of other files out of the list.
    m.files.afterWrite = [&](const QString &path) {
        if (path.endsWith(Coordinator::recordFileName))
            writes << readFile(path);
    };
    auto c = m.authorized();
    runToEnd(c->run(false));
    const auto &r = c->record();
    ASSERT_EQ(r.phase, Phase::correcting) << r.error.value_or(QString()).toStdString();
    EXPECT_TRUE(r.applied);
    EXPECT_EQ(m.applyCalls, 1);
    // One submission for each source, microphone and system.
    EXPECT_EQ(m.jobs.submissions, 2);
    // A resumed run finds its jobs by this key, so a change to its format would cut existing
    // records off from their jobs. The UUID is in upper case and without braces.
    EXPECT_EQ(r.tracks[0].idempotencyKey,
              QStringLiteral("meeting:") + r.intentID.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(":microphone"));

    // Phases reach the disk in order, each before its work.
    QList<QString> phases;
    // Several writes in one phase count once, but a step back to an earlier phase would still add
    // an entry and fail the comparison.
    for (const QByteArray &bytes : writes) {
        const QString phase = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("phase")).toString();
        if (phases.isEmpty() || phases.last() != phase)
            phases << phase;
    }
    EXPECT_EQ(phases, (QList<QString>{QStringLiteral("awaitingTranscription"), QStringLiteral("preparing"),
                                      QStringLiteral("transcribing"), QStringLiteral("applying"),
                                      QStringLiteral("correcting")}));

    // The artifact: both sources on the meeting timeline, labels kept apart, zero fill named.
    const QByteArray artifact = readFile(m.folder + u'/' + c->speakerTranscriptFileName());
    // The digest covers the file's exact bytes, so even a change of whitespace in the artifact
    // would no longer match the record.
    EXPECT_EQ(r.artifact->digest, Coordinator::fingerprint(artifact));
    const QJsonObject doc = QJsonDocument::fromJson(artifact).object();
    // There is one source per utterance, in the order of the utterances: the microphone turn at
    // 0.1 s, then the system turns at 0.5 s and 1.6 s.
    EXPECT_EQ(doc.value(QStringLiteral("sources")).toVariant().toStringList(),
              (QStringList{QStringLiteral("microphone"), QStringLiteral("system"), QStringLiteral("system")}));
    EXPECT_TRUE(artifact.contains(R"("diarizationLabel":"system:spk_1")"));
    // The microphone result carries the language "en" and the system result none; neither value
    // may reach the artifact.
    EXPECT_FALSE(artifact.contains("language"));
    EXPECT_EQ(r.warnings->size(), 1);
    // Pins the encoding itself: no spaces, and keys in alphabetical order. The digests depend on
    // both.
    EXPECT_TRUE(artifact.startsWith(R"({"result":{"utterances":[{"confidence":0,"diarizationLabel":"microphone:spk_0")"));
    EXPECT_EQ(c->phaseDescription(), QStringLiteral("ASR 草稿已保存 · 可准备校对"));

    // The record the coordinator wrote is adopted as it stands.
    Coordinator again(m.folder, m.dependencies(), m.files);
    // Compares whole records, so a field lost or altered between writing and reading fails here.
    EXPECT_EQ(again.record(), r);
}

TEST(PostMeetingRun, ResumesFromEveryWrittenStateWithoutSubmittingTwice)
{
    // Capture the meeting folder's pipeline files after every durable write of one run:
    // each is where a SIGKILL could have left it.
    MeetingFixture reference;
    QList<std::pair<QByteArray, QByteArray>> crashes; // record bytes, artifact bytes
    QString artifactName;
    // The name is captured by reference and still empty while authorized() runs. A write at that
    // stage is stored with no artifact bytes.
    reference.files.afterWrite = [&](const QString &) {
        crashes << std::make_pair(readFile(reference.recordPath()),
                                  artifactName.isEmpty() ? QByteArray() : readFile(reference.folder + u'/' + artifactName));
    };
    {
        auto c = reference.authorized();
        artifactName = c->speakerTranscriptFileName();
        runToEnd(c->run(false));
        ASSERT_EQ(c->record().phase, Phase::correcting);
    }
    // Guards the loop below, which would check little or nothing if the hook had recorded only a
    // few writes.
    ASSERT_GE(crashes.size(), 9);

    for (int k = 0; k < crashes.size(); ++k) {
        // A meeting with the same audio (the same bytes, so the same digests) left as the
        // kill left it; the job manager kept every job the run had submitted.
        MeetingFixture m;
        // Only the map is copied, so m's submission counter starts at 0. Even the earliest
        // snapshots see the jobs of the finished run, so any submission means that a lookup by key
        // was skipped.
        m.jobs.jobs = reference.jobs.jobs;
        writeFile(m.recordPath(), crashes[k].first);
        if (!crashes[k].second.isEmpty())
            writeFile(m.folder + u'/' + artifactName, crashes[k].second);
        // Uses coordinator() and not authorized(): the permission to publish a draft has to come
        // from the restored record.
        auto c = m.coordinator();
        runToEnd(c->run(false));
        EXPECT_EQ(c->record().phase, Phase::correcting)
            << "write " << k << ": " << c->record().error.value_or(QString()).toStdString();
        EXPECT_EQ(m.jobs.submissions, 0) << "write " << k; // every job is found by its key
        // Zero is also right, since a record saved after the draft was applied needs no second
        // apply.
        EXPECT_LE(m.applyCalls, 1) << "write " << k;
        // Requires the same artifact bytes from each starting point, whether the file was restored
        // or had to be built again.
        EXPECT_EQ(readFile(m.folder + u'/' + artifactName), crashes.last().second) << "write " << k;
    }
}

TEST(PostMeetingRun, ZeroFillTextIsDroppedWithAWarningAndTheDraftStillComes)
{
    MeetingFixture m;
    // The fixture's microphone track is zero-filled from 1.0 to 2.0 s, so both turns fall where
    // nothing was captured. One has words, the other only spaces.
    m.jobs.results[QStringLiteral("microphone")].utterances
        << utterance("spk_0", 1.2, 1.8, "phantom words") << utterance("spk_0", 1.3, 1.4, "  ");
    auto c = m.authorized();
    runToEnd(c->run(false));
    ASSERT_EQ(c->record().phase, Phase::correcting);
    const QByteArray artifact = readFile(m.folder + u'/' + c->speakerTranscriptFileName());
    EXPECT_FALSE(artifact.contains("phantom"));
    EXPECT_EQ(c->record().warnings->size(), 2); // zero fill, and the text left out
    // Three microphone turns and two system turns make five; dropping the phantom words leaves
    // four. The blank turn is therefore kept and causes no warning of its own.
    EXPECT_EQ(QJsonDocument::fromJson(artifact).object().value(QStringLiteral("sources")).toArray().size(), 4);
}

// A meeting whose speaker networks found fewer than two speakers says so beside its
// draft: one label is one speaker found; none is speakers not told apart. Each
// source's labels are its own, so one speaker on each is two.
TEST(PostMeetingRun, FewerThanTwoSpeakersFoundIsSaidBesideTheDraft)
{
    const QString one = QStringLiteral("只找到一位说话人。");
    const QString none = QStringLiteral("未能区分说话人：文稿中的发言没有说话人标签。");
    struct Case {
        const char *name;
        const char *microphone, *system; // the label of each source's only turn (null: none)
        // The one warning expected, or nullopt when neither may appear.
        std::optional<QString> said;
    } cases[] = {
        {"no labels", nullptr, nullptr, none},
        {"one label", "spk_0", nullptr, one},
        {"one speaker on each source", "spk_0", "spk_0", std::nullopt},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        MeetingFixture m;
        // Replaces the fixture's whole result, so this source has exactly one turn.
        m.jobs.results[QStringLiteral("microphone")] = RecognitionResult{{utterance(k.microphone, 0.1, 0.9, "Hello")}, {}};
        m.jobs.results[QStringLiteral("system")] = RecognitionResult{{utterance(k.system, 0.5, 1.5, "Hi")}, {}};
        auto c = m.authorized();
        runToEnd(c->run(false));
        ASSERT_EQ(c->record().phase, Phase::correcting) << c->record().error.value_or(QString()).toStdString();
        const QStringList warnings = c->record().warnings.value_or(QStringList());
        // Both directions are checked: the expected warning must be there and the other must not.
        // An empty optional never equals a string, so the last case demands that both are absent.
        EXPECT_EQ(warnings.contains(one), k.said == one) << warnings.join(u'|').toStdString();
        EXPECT_EQ(warnings.contains(none), k.said == none) << warnings.join(u'|').toStdString();
    }
}

TEST(PostMeetingRun, ExplicitRetrySendsTheAudioAgainAfterAFailedArtifact)
{
    MeetingFixture m;
    // The turn ends at 2.5 s but the track is only 2 s long, so its end has no place on the
    // meeting timeline and the artifact cannot be built.
    m.jobs.results[QStringLiteral("system")].utterances << utterance("spk_0", 1.9, 2.5, "past the end");
    auto c = m.authorized();
    runToEnd(c->run(false));
    ASSERT_EQ(c->record().phase, Phase::failed);
    EXPECT_EQ(c->record().failureStage, Phase::transcribing);
    EXPECT_EQ(c->record().error, Coordinator::Failure::message(Kind::unknownTimeMapping));

    // A failed record stays as it is under run(false), so the count remains at the first run's two
    // submissions.
    runToEnd(c->run(false)); // without retry nothing moves
    EXPECT_EQ(m.jobs.submissions, 2);

    m.jobs.results[QStringLiteral("system")].utterances.removeLast();
    runToEnd(c->run(true));
    EXPECT_EQ(c->record().phase, Phase::correcting) << c->record().error.value_or(QString()).toStdString();
    // Both tracks are sent again, giving 2 + 2 = 4, although only the system result was bad.
    EXPECT_EQ(m.jobs.submissions, 4);
    // The new suffix keeps the lookup by key from finding the completed job of the first attempt.
    EXPECT_TRUE(c->record().tracks[0].idempotencyKey.endsWith(QStringLiteral(":retry1")));
    EXPECT_EQ(c->record().failureStage, Phase::transcribing); // kept from the earlier failure
    EXPECT_FALSE(c->record().error);
}

TEST(PostMeetingRun, FailuresAndCancellationEndInTheRecord)
{
    {
        MeetingFixture m; // a failed job: the job's text without retry, retried with it
        // The jobs stay unfinished, so the run keeps polling. It is started through Running
        // because the test has to act while it is under way.
        m.jobs.completeAtOnce = false;
        auto c = m.authorized();
        Running run(c->run(false));
        ASSERT_TRUE(Running::until([&] { return m.jobs.jobs.size() == 2; }));
        // The run is suspended and resumes only when events are processed, so these edits cannot
        // interleave with its polling.
        for (auto &job : m.jobs.jobs) {
            job.status = ImportedTranscriptionJobStatus::failed;
            job.error = QStringLiteral("模型不可用");
        }
        run.finish();
        EXPECT_EQ(c->record().phase, Phase::failed);
        EXPECT_EQ(c->record().error, QStringLiteral("模型不可用"));
        EXPECT_EQ(c->phaseDescription(), QStringLiteral("模型不可用"));
        runToEnd(c->run(true));
        // Each failed job is retried in place, once per source.
        EXPECT_EQ(m.jobs.retries, 2);
        EXPECT_EQ(c->record().phase, Phase::correcting);
    }
    {
        MeetingFixture m; // cancel() while polling
        m.jobs.completeAtOnce = false;
        auto c = m.authorized();
        Running run(c->run(false));
        // Waiting for the jobs alone is not enough. The second track's attempt must also be in the
        // record, so that cancel() can reach both jobs.
        ASSERT_TRUE(Running::until([&] { return m.jobs.jobs.size() == 2 && c->record().tracks[1].attemptID; }));
        c->cancel();
        run.finish();
        EXPECT_EQ(c->record().phase, Phase::cancelled);
        EXPECT_EQ(c->record().failureStage, Phase::transcribing);
        for (const auto &job : std::as_const(m.jobs.jobs))
            EXPECT_EQ(job.status, ImportedTranscriptionJobStatus::cancelled);
    }
    {
        MeetingFixture m; // no draft publication: refused, and the untouched record stays unwritten
        auto c = m.coordinator();
        runToEnd(c->run(false));
        EXPECT_EQ(c->record().error, Coordinator::Failure::message(Kind::unavailable));
    }
    {
        MeetingFixture m; // the runtime moved on during apply
        auto c = m.authorized();
        // Switches after the draft has been bound but before apply returns. The coordinator has to
        // ask again afterwards, and must not mark the record as applied.
        m.duringApply = [&] { m.current = false; };
        runToEnd(c->run(false));
        EXPECT_EQ(c->record().phase, Phase::failed);
        EXPECT_EQ(c->record().failureStage, Phase::applying);
        EXPECT_FALSE(c->record().applied);
    }
}

TEST(PostMeetingRecord, PersistRefusesAfterAnOutsideChange)
{
    MeetingFixture m;
    auto c = m.authorized();
    const QByteArray written = readFile(m.recordPath());
    // A trailing space leaves the JSON's meaning unchanged, so the refusal shows that bytes are
    // compared, not parsed content.
    writeFile(m.recordPath(), written + ' ');
    EXPECT_THROW(c->persist(), Coordinator::Failure);
    EXPECT_EQ(readFile(m.recordPath()), written + ' ');
    QFile::remove(m.recordPath());
    // A deleted record counts as an outside change too, and persist() must not create it again.
    EXPECT_THROW(c->persist(), Coordinator::Failure);
    EXPECT_FALSE(QFile::exists(m.recordPath()));

    // A second coordinator's first write makes the first one's stale.
    MeetingFixture n;
    auto first = n.authorized();
    Coordinator second(n.folder, n.dependencies(), n.files);
    second.persist();
    // A coordinator's own write does not make it stale, so it can persist repeatedly.
    EXPECT_NO_THROW(second.persist());
    // The replacement is a valid phase name. The refusal is thus due to the file having changed,
    // not to unreadable content.
    writeFile(n.recordPath(), readFile(n.recordPath()).replace("awaitingTranscription", "preparing"));
    EXPECT_THROW(second.persist(), Coordinator::Failure);
    EXPECT_THROW(first->persist(), Coordinator::Failure);
}

TEST(PostMeetingRecord, AdoptionRefusesRecordsThisSystemDoesNotWrite)
{
    // The smallest record that is accepted. Each case below starts from a copy and alters only
    // what its name says.
    Coordinator::Record base;
    base.intentID = QUuid::createUuid();
    base.draftPublication = Coordinator::DraftPublication{};
    base.transcriptPreimageDigest = QString(64, u'e');
    const auto with = [&](auto change) {
        Coordinator::Record r = base;
        change(r);
        return r.encoded();
    };
    const NoteTakerPublicationReceipt receipt{QStringLiteral("m"), 1, QString(64, u'a'), QString(64, u'b')};
    // An empty kind means the bytes must be accepted. Warnings alone do not count as progress but
    // a manifest does, which is why the two records without a draft have different outcomes.
    const struct {
        const char *name;
        QByteArray bytes;
        std::optional<Kind> kind;
    } cases[] = {
        {"fresh", with([](auto &) {}), std::nullopt},
        {"schema 3", with([](auto &r) { r.schema = 3; }), Kind::corrupt},
        {"speakers off", with([](auto &r) { r.identifySpeakers = false; }), Kind::corrupt},
        {"completed with a draft", with([](auto &r) { r.phase = Phase::completed; }), Kind::corrupt},
        {"progressed without a draft", with([](auto &r) { r.draftPublication.reset(); r.transcriptPreimageDigest.reset(); r.manifest = Coordinator::Artifact{QStringLiteral("m"), QStringLiteral("d")}; }), Kind::unavailable},
        {"untouched without a draft", with([](auto &r) { r.draftPublication.reset(); r.transcriptPreimageDigest.reset(); r.warnings = QStringList{QStringLiteral("w")}; }), std::nullopt},
        {"receipt without takeover", with([&](auto &r) { r.draftPublication->semanticReceipt = receipt; }), Kind::corrupt},
        {"63-character digest", with([&](auto &r) {
             // Fills in the surrounding fields first, with the artifact digest "d" in both places,
             // and then gives the takeover receipt a first digest one character short of 64.
             r.applied = true;
             r.artifact = Coordinator::Artifact{QStringLiteral("a"), QStringLiteral("d")};
             r.draftPublication->artifactDigest = QStringLiteral("d");
             r.draftPublication->draftDigest = QStringLiteral("x");
             r.draftPublication->semanticTakeover = NoteTakerPublicationReceipt{QStringLiteral("m"), 1, QString(63, u'a'), QString(64, u'b')};
         }), Kind::corrupt},
    };
    for (const auto &c : cases) {
        // Stays empty when validation succeeds. An exception of another type is not caught here
        // and fails the test.
        std::optional<Kind> got;
        try {
            Coordinator::validatedNativeRecord(c.bytes);
        } catch (const Coordinator::Failure &f) {
            got = f.kind();
        }
        EXPECT_EQ(got, c.kind) << c.name;
    }
    EXPECT_THROW(Coordinator::validatedNativeRecord(R"({"schema":2})"), std::runtime_error);
    const QByteArray encoded = base.encoded();
    // Unset optional fields are left out of the encoding and not written as null.
    EXPECT_FALSE(encoded.contains("null"));
    EXPECT_EQ(Coordinator::Record::decode(encoded), base);
}

TEST(PostMeetingTimeMapping, SubFrameGapsMapThroughTheirOwnRange)
{
    const int r = 48000;
    // The second range starts 0.00001 s late, which at 48000 Hz is 0.48 of a frame. A gap below
    // one frame is accepted.
    const QList<MeetingTimelineRange> timeline{{MeetingTimelineRange::Kind::capturedPCM, 0, r, 0, 1.0},
                                               {MeetingTimelineRange::Kind::capturedPCM, r, r, 1.00001, 2.00001}};
    EXPECT_TRUE(MeetingTimelineRange::validTimeline(timeline, 2 * r, r));
    auto gapped = timeline;
    // Now the gap is 0.1 s, or 4800 frames, with no range to account for it.
    gapped[1].sessionStart = 1.1;
    gapped[1].clockEnd = 2.1;
    EXPECT_FALSE(MeetingTimelineRange::validTimeline(gapped, 2 * r, r));
    // Two adjacent fills are refused even though their frames and times join exactly.
    auto twoFills = QList<MeetingTimelineRange>{{MeetingTimelineRange::Kind::insertedZeroFill, 0, r, 0, 1.0},
                                                {MeetingTimelineRange::Kind::insertedZeroFill, r, r, 1.0, 2.0}};
    EXPECT_FALSE(MeetingTimelineRange::validTimeline(twoFills, 2 * r, r));

    // Through the whole road: a schema-2 manifest rebuilds the same timeline.
    MeetingFixture m;
    // Overwrites the schema 3 manifest from the fixture's constructor, so it must come before the
    // run reads it.
    m.writeManifest(2);
    auto c = m.authorized();
    runToEnd(c->run(false));
    EXPECT_EQ(c->record().phase, Phase::failed); // the tracks carry mapping version 3
    EXPECT_EQ(c->record().error, Coordinator::Failure::message(Kind::unknownTimeMapping));
}

#include "Services/NoteTaker/PostMeeting/NoteTakerDraftRenderer.h"

TEST(DraftRenderer, LinesHeaderAndRefusals)
{
    // The three turns cover a label, an empty label and no label. Their start times are out of
    // order, which shows that lines follow the array and are not sorted by time.
    const QByteArray artifact =
        R"({"result":{"utterances":[{"confidence":0,"diarizationLabel":"spk_0","endTime":3.25,"sequenceIndex":0,"startTime":1.5,"text":"Hello"},{"confidence":0,"diarizationLabel":"","endTime":12.3456,"sequenceIndex":1,"startTime":0,"text":"x"},{"confidence":0,"endTime":1,"sequenceIndex":2,"startTime":0,"text":"y"}]},"schema":1,"sources":["system","microphone","system"]})";
    // The front matter survives and the old body is replaced. Times are rounded to three decimals,
    // so 12.3456 becomes 12.346. An empty label prints as [], while an absent one prints no
    // brackets.
    const auto draft = NoteTakerDraftRenderer::render(artifact, QStringLiteral("---\ntype: raw\n---\nold body\n"));
    EXPECT_EQ(draft.text, QStringLiteral("---\ntype: raw\n---\n[1.500–3.250] system [spk_0]: Hello\n"
                                         "[0.000–12.346] microphone []: x\n[0.000–1.000] system: y\n"));
    EXPECT_EQ(draft.draftDigest, noteTakerFingerprint(draft.text.toUtf8()));
    EXPECT_EQ(draft.artifactDigest, noteTakerFingerprint(artifact));
    // With no turns and empty front matter, the fences and the old body both go and a single
    // newline remains.
    EXPECT_EQ(NoteTakerDraftRenderer::render(R"({"result":{"utterances":[]},"schema":1,"sources":[]})",
                                             QStringLiteral("---\n---\nbody")).text,
              QStringLiteral("\n"));
    EXPECT_THROW(NoteTakerDraftRenderer::render(R"({"result":{"utterances":[]},"schema":2,"sources":[]})", QString()),
                 NoteTakerDraftMismatch);
    // One source for zero utterances: the two lists must have the same length.
    EXPECT_THROW(NoteTakerDraftRenderer::render(R"({"result":{"utterances":[]},"schema":1,"sources":["system"]})", QString()),
                 NoteTakerDraftMismatch);
}
