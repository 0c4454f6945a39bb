// A meeting whose record binds a speaker-named takeover: the reader reports semantic
// work and the state must verify before anything is read further.
#include "RuntimeFixtures.h"

#include "Services/NoteTaker/Transcripts/CanonicalJson.h"

#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using namespace brintovale::test::runtime;

TEST(NoteTakerSemanticContext, ABoundTakeoverIsReportedAsSemanticWorkAndRefusedWhenItsFilesDoNotFit)
{
    const QString root = makeTempDir(QStringLiteral("semantic-vault"));
    const auto m = makeRecordedMeeting(root, QStringLiteral("Named"));
    const QByteArray draft = "[0.000–1.000] microphone: hi\n";
    writeFile(m.transcriptURL, draft);

    using Coordinator = NoteTakerPostMeetingCoordinator;
    Coordinator::Record record;
    record.intentID = QUuid::createUuid();
    record.applied = true;
    record.phase = Coordinator::Phase::correcting;
    record.transcriptPreimageDigest = noteTakerFingerprint({});
    record.artifact = Coordinator::Artifact{
        QStringLiteral("speaker-transcript-") + record.intentID.toString(QUuid::WithoutBraces).toUpper()
            + QStringLiteral(".json"),
        noteTakerFingerprint("missing artifact")};
    Coordinator::DraftPublication publication;
    publication.artifactDigest = record.artifact->digest;
    publication.draftDigest = noteTakerFingerprint(draft);
    publication.semanticTakeover =
        NoteTakerPublicationReceipt{m.relativePath, 1, QString(64, u'a'), QString(64, u'b')};
    record.draftPublication = publication;
    writeFile(m.folderURL + u'/' + Coordinator::recordFileName, record.encoded());

    std::vector<NoteTakerIOOperation> seen;
    NoteTakerVaultIO io(root, std::nullopt, [&](NoteTakerIOOperation op) { seen.push_back(op); });
    EXPECT_ANY_THROW(io.draftContext(m.relativePath)); // the artifact it names is not there
    // The takeover is announced, and nothing past the failed check is read.
    EXPECT_EQ(seen, std::vector<NoteTakerIOOperation>{NoteTakerIOOperation::semantic});
}
