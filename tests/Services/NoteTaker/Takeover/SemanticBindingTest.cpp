/*
 * Covers how a coordinator ties a transcript with speaker names to the meeting's record. A receipt
 * is first bound as the intent while the draft is still in place, then the files are published,
 * and then the same receipt is acknowledged; the tests break this order or change a file between
 * the steps. Other tests read the combined state back from files written by hand, or run the
 * preparation step. Refusals are checked against both the record's bytes on disk and the
 * coordinator's copy in memory.
 */
#include "DraftedMeeting.h"

using namespace brintovale;
using namespace brintovale::test;
using Kind = Coordinator::FailureKind;

namespace {

// Each call gets a new store, so what carries over from one call to the next is the coordinator
// and the files.
std::exception_ptr bindIntent(Coordinator &c, const NoteTakerPublicationReceipt &receipt,
                        std::shared_ptr<NoteTakerCommitAuthority> authority = NoteTakerCommitAuthority::make())
{
    return finish(c.bindSemanticIntent(receipt, std::make_shared<Store>(), authority));
}

std::exception_ptr acknowledge(Coordinator &c, const NoteTakerPublicationReceipt &receipt, const Names &state,
                               const QString &transcript)
{
    return finish(c.acknowledgeSemantic(receipt, state, transcript, std::make_shared<Store>(),
                                        NoteTakerCommitAuthority::make()));
}

// Reads and validates the file itself, so a check through it covers what was really written and
// not just the coordinator's memory.
Coordinator::Record onDisk(const DraftedMeeting &m) { return Coordinator::validatedNativeRecord(readAll(m.record)); }

} // namespace

TEST(SemanticBinding, TheIntentIsBoundOnceAndNeverReplaced)
{
    DraftedMeeting m;
    auto c = m.coordinator();
    const auto receipt = m.receipt();
    // The second bindIntent() runs only if the assertion fails, since gtest evaluates the streamed
    // message only then.
    ASSERT_FALSE(bindIntent(*c, receipt)) << describe(bindIntent(*c, receipt));
    EXPECT_EQ(onDisk(m).draftPublication->semanticTakeover, receipt);
    EXPECT_EQ(c->phaseDescription(), QStringLiteral("语义工作稿待恢复 · 请显式重试"));

    // The same intent again writes nothing; another one is refused and changes nothing.
    const QByteArray bound = readAll(m.record);
    // One differing field is enough to make it another intent; the path and both digests are still
    // the same.
    auto other = receipt;
    other.contentVersion = 2;
    EXPECT_FALSE(bindIntent(*c, receipt));
    EXPECT_EQ(kindOf<Coordinator::Failure>(bindIntent(*c, other)), Kind::sourceChanged);
    // `bound` was taken before both calls above, so this one comparison covers the repeated intent
    // and the refused one.
    EXPECT_EQ(readAll(m.record), bound);
    EXPECT_EQ(c->record().draftPublication->semanticTakeover, receipt);

    // A coordinator made afresh from the file adopts the bound intent.
    EXPECT_EQ(m.coordinator()->record().draftPublication->semanticTakeover, receipt);
}

TEST(SemanticBinding, BindingRefusalsWriteNothingAndKeepTheRecordAsItWas)
{
    struct Case {
        const char *name;
        std::function<void(DraftedMeeting &)> arrange;
        std::function<void(std::exception_ptr)> expect;
    };
    // The inner lambda copies `kind`, because it is called long after this function's parameter is
    // gone.
    const auto expectStore = [](Store::Failure::Kind kind) {
        return [kind](std::exception_ptr e) { EXPECT_EQ(kindOf<Store::Failure>(e), kind) << describe(e); };
    };
    // The appended space leaves the JSON content as it was, so those rows are refused for changed
    // bytes and not for a changed meaning.
    const std::vector<Case> cases{
        {"draft edited outside", [](DraftedMeeting &m) { writeAll(m.transcript, "my own words\n"); },
         expectStore(Store::Failure::Kind::externalChange)},
        {"record edited outside",
         [](DraftedMeeting &m) { writeAll(m.record, readAll(m.record) + " "); },
         expectStore(Store::Failure::Kind::externalChange)},
        {"artifact rewritten", [](DraftedMeeting &m) { writeAll(m.artifact, readAll(m.artifact) + " "); },
         expectStore(Store::Failure::Kind::externalChange)},
        {"runtime moved on", [](DraftedMeeting &m) { m.current = false; },
         [](std::exception_ptr e) { EXPECT_EQ(kindOf<Coordinator::Failure>(e), Kind::unavailable) << describe(e); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        DraftedMeeting m;
        // Made before arrange(), so each change happens behind the back of a coordinator that has
        // already taken in the files.
        auto c = m.coordinator();
        k.arrange(m);
        // Taken after arrange(), because one row edits the record itself and that edit must
        // survive the refusal.
        const QByteArray before = readAll(m.record);
        const auto error = bindIntent(*c, m.receipt());
        ASSERT_TRUE(error);
        k.expect(error);
        EXPECT_EQ(readAll(m.record), before);
        EXPECT_FALSE(c->record().draftPublication->semanticTakeover);
    }

    // Before the draft was applied there is nothing to take over.
    DraftedMeeting m;
    auto r = onDisk(m);
    r.applied = false;
    r.phase = Coordinator::Phase::applying;
    // Written before the coordinator is made, since it takes its record from the file at that
    // point.
    writeAll(m.record, r.encoded());
    auto c = m.coordinator();
    EXPECT_EQ(kindOf<Coordinator::Failure>(bindIntent(*c, m.receipt())), Kind::takeoverRequired);

    // A revoked write permission and a cancelled coordinator stop the write too.
    DraftedMeeting n;
    auto d = n.coordinator();
    auto revoked = NoteTakerCommitAuthority::make();
    revoked->revoke();
    // Any error will do here; the record is checked at the end of the test, after the cancelled
    // attempt as well.
    EXPECT_TRUE(bindIntent(*d, n.receipt(), revoked));
    d->cancel();
    EXPECT_TRUE(kindOf<Coordinator::Failure>(bindIntent(*d, n.receipt())) == std::nullopt);
    EXPECT_FALSE(onDisk(n).draftPublication->semanticTakeover);
}

TEST(SemanticBinding, AcknowledgementNeedsTheBoundIntentAndACompletedJournal)
{
    DraftedMeeting m;
    auto c = m.coordinator();
    const auto receipt = m.receipt();
    // Keeps the draft in place, because binding is refused once the transcript differs from it.
    // The names file alone is already that of a finished publication.
    const Names named = m.writePublication(std::nullopt, true);

    // Not yet bound.
    EXPECT_EQ(kindOf<Coordinator::Failure>(acknowledge(*c, receipt, named, m.transcript)), Kind::sourceChanged);
    ASSERT_FALSE(bindIntent(*c, receipt));
    // Now the transcript is replaced as well, which may happen only after the bind above.
    const Names published = m.writePublication();

    // The journal still names a write in flight.
    Names pending = published;
    // Only the copy handed to acknowledge() is changed; the names file on disk still holds a
    // completed journal.
    pending.publication->pending = Names::Publication::Pending{receipt.finalDigest, receipt.transcriptDigest, 1,
                                                               noteTakerFingerprint(m.draft)};
    EXPECT_EQ(kindOf<Coordinator::Failure>(acknowledge(*c, receipt, pending, m.transcript)), Kind::sourceChanged);
    EXPECT_FALSE(onDisk(m).draftPublication->semanticReceipt);

    ASSERT_FALSE(acknowledge(*c, receipt, published, m.transcript));
    EXPECT_EQ(onDisk(m).draftPublication->semanticReceipt, receipt);
    EXPECT_EQ(c->phaseDescription(), QStringLiteral("语义工作稿已保存 · 等待校对"));
    // The repeated acknowledgement must succeed without a write, so the bytes stay equal.
    const QByteArray acknowledged = readAll(m.record);
    EXPECT_FALSE(acknowledge(*c, receipt, published, m.transcript));
    EXPECT_EQ(readAll(m.record), acknowledged);
}

TEST(SemanticBinding, AcknowledgementGuardsTheNamesFileAndTheTranscript)
{
    for (const bool namesChanged : {true, false}) {
        SCOPED_TRACE(namesChanged ? "names file rewritten" : "transcript edited");
        DraftedMeeting m;
        auto c = m.coordinator();
        const auto receipt = m.receipt();
        ASSERT_FALSE(bindIntent(*c, receipt));
        // Loaded before the edit below, so the state passed on is the one that was published while
        // one of the files has moved on.
        const Names published = m.writePublication();
        if (namesChanged)
            writeAll(m.names, readAll(m.names) + "\n");
        else
            writeAll(m.transcript, readAll(m.transcript) + "edit\n");
        const QByteArray before = readAll(m.record);
        const auto error = acknowledge(*c, receipt, published, m.transcript);
        EXPECT_EQ(kindOf<Store::Failure>(error), Store::Failure::Kind::externalChange) << describe(error);
        EXPECT_EQ(readAll(m.record), before);
        EXPECT_FALSE(c->record().draftPublication->semanticReceipt);
    }
}

TEST(SemanticBinding, SemanticStateAcceptsOnlyTheFilesTheRecordAllows)
{
    // Reads the record and the transcript from disk on each call, so a test can change a file and
    // ask again.
    const auto state = [](DraftedMeeting &m) {
        return Coordinator::semanticState(onDisk(m), m.folder, m.path, QString::fromUtf8(readAll(m.transcript)));
    };
    // True for sourceChanged alone. Another kind of Coordinator::Failure gives false, and an
    // exception of another type escapes and fails the test.
    const auto refused = [&](DraftedMeeting &m) {
        try {
            state(m);
        } catch (const Coordinator::Failure &f) {
            return f.kind() == Kind::sourceChanged;
        }
        return false;
    };
    // Writes the record directly instead of going through a coordinator, so a state can be set up
    // without the checks of bind and acknowledge.
    const auto bound = [](DraftedMeeting &m, bool acknowledged) {
        auto r = onDisk(m);
        r.draftPublication->semanticTakeover = m.receipt();
        if (acknowledged)
            r.draftPublication->semanticReceipt = m.receipt();
        writeAll(m.record, r.encoded());
    };

    {
        // No takeover: nothing to read, even with the artifact gone.
        DraftedMeeting m;
        QFile::remove(m.artifact);
        EXPECT_FALSE(state(m));
    }
    {
        // Bound, no names file yet: the draft is accepted, the named text is not.
        DraftedMeeting m;
        bound(m, false);
        const auto s = state(m);
        ASSERT_TRUE(s);
        // No names file has been written, so there is no published version to report.
        EXPECT_FALSE(s->version);
        writeAll(m.transcript, TranscriptRenderer::render(QString::fromUtf8(m.draft), m.path, m.state().publishedText(), 1,
                                                          m.receipt().finalDigest)
                                   .text.toUtf8());
        EXPECT_TRUE(refused(m));
    }
    {
        // Bound and published with a completed journal: draft or named text, until
        // acknowledged; then only the named text.
        DraftedMeeting m;
        bound(m, false);
        m.writePublication(std::nullopt, true);
        EXPECT_TRUE(state(m));
        m.writePublication();
        EXPECT_TRUE(state(m));
        // Nothing but the record changes here: the named text passes before and after the
        // acknowledgement, and going back to the draft is what gets refused.
        bound(m, true);
        EXPECT_TRUE(state(m));
        writeAll(m.transcript, m.draft);
        EXPECT_TRUE(refused(m));
    }
    {
        // A pending entry must name exactly this write over the draft.
        DraftedMeeting m;
        bound(m, false);
        const auto r = m.receipt();
        // Version 0 with the draft's fingerprint makes the draft the last completed publication,
        // so the pending entry describes the step from version 0 to version 1.
        const Names::Publication draftJournal{QString(), noteTakerFingerprint(m.draft), 0, std::nullopt};
        auto pending = draftJournal;
        pending.pending = Names::Publication::Pending{r.finalDigest, r.transcriptDigest, 1, noteTakerFingerprint(m.draft)};
        m.writePublication(pending, true);
        EXPECT_TRUE(state(m));
        // The digests and the version stay right. Only the text the write claims to replace is no
        // longer the draft, and that alone is enough for a refusal.
        pending.pending->preimageDigest = QString(64, u'0');
        m.writePublication(pending, true);
        EXPECT_TRUE(refused(m));
    }
    {
        // The artifact rewritten: refused although the transcript is untouched.
        DraftedMeeting m;
        bound(m, false);
        writeAll(m.artifact, readAll(m.artifact) + " ");
        EXPECT_TRUE(refused(m));
    }
    {
        // A stored semantic digest other than the intent's fails even though the content
        // would compute to the intent's digest (the loader already refuses the file).
        DraftedMeeting m;
        bound(m, false);
        Names s = m.state();
        s.semanticRevision = 1;
        s.semanticDigest = QString(64, u'd');
        writeAll(m.names, s.record(Names::Publication{QString(), noteTakerFingerprint(m.draft), 0, std::nullopt}).encoded());
        // Any exception is accepted, and refused() is not used, because the loader rejects the
        // file before the coordinator's own check and its error is not asked to be a
        // Coordinator::Failure.
        EXPECT_ANY_THROW(state(m));
    }
}

TEST(SemanticBinding, PreparationKeepsItsBusyFlagAndErrorInMemory)
{
    DraftedMeeting m;
    auto c = m.coordinator();
    const QByteArray before = readAll(m.record);

    bool ran = false;
    bool busyInside = false;
    // No error comes back although the body throws: prepareSemantic() catches it and keeps it in
    // the record in memory. The lambda is a temporary that lives until this whole expression ends,
    // and finish() runs the coroutine within it, so the references it captures stay valid.
    ASSERT_FALSE(finish(c->prepareSemantic([&]() -> QCoro::Task<> {
        ran = true;
        busyInside = c->isBusy();
        throw Coordinator::Failure(Kind::sourceChanged);
        // Never reached, but without a co_ keyword in its body the lambda would not be a coroutine
        // and would throw directly when called.
        co_return;
    })));
    EXPECT_TRUE(ran && busyInside);
    EXPECT_FALSE(c->isBusy());
    EXPECT_EQ(c->record().error, Coordinator::Failure::message(Kind::sourceChanged));
    EXPECT_EQ(c->phaseDescription(), Coordinator::Failure::message(Kind::sourceChanged));
    // The error and the busy flag are not saved, so a coordinator made afresh from the file starts
    // without them.
    EXPECT_EQ(readAll(m.record), before);

    // A body that succeeds clears the error; one that ends with the runtime moved on
    // fails although its own work succeeded.
    ASSERT_FALSE(finish(c->prepareSemantic([]() -> QCoro::Task<> { co_return; })));
    EXPECT_FALSE(c->record().error);
    // The flag is turned off inside the body, so the coordinator has to ask isCurrent again after
    // the body has ended.
    ASSERT_FALSE(finish(c->prepareSemantic([&]() -> QCoro::Task<> {
        m.current = false;
        co_return;
    })));
    EXPECT_EQ(c->record().error, Coordinator::Failure::message(Kind::unavailable));
    // Restored so that the refusal below is due to the draft not being applied and not to a
    // runtime that has moved on.
    m.current = true;

    // Before the draft was applied, nothing runs and nothing changes.
    auto r = onDisk(m);
    r.applied = false;
    r.phase = Coordinator::Phase::applying;
    writeAll(m.record, r.encoded());
    // A new coordinator is needed because `c` still holds the record as it was when it was made.
    auto fresh = m.coordinator();
    ran = false;
    ASSERT_FALSE(finish(fresh->prepareSemantic([&]() -> QCoro::Task<> {
        ran = true;
        co_return;
    })));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fresh->isBusy());
    // This refusal is silent: neither an exception nor a stored error tells the caller, only the
    // body that did not run.
    EXPECT_FALSE(fresh->record().error);
}
