#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "tests/Services/NoteTaker/Takeover/DraftedMeeting.h"
#include "tests/Support/MeetingFixtureVault.h"

#include <QDirIterator>
#include <QSemaphore>
#include <atomic>

using namespace brintovale;
using namespace brintovale::test;

namespace {

void run(QCoro::Task<> task)
{
    const auto error = finish(std::move(task));
    if (error)
        std::rethrow_exception(error);
}

// The two-speaker meeting of the fixture vault with its ASR draft published through
// the real job manager and the recogniser stand-in, opened in a runtime whose vault
// reader can be held at its next semantic read.
struct PublishedDraft {
    QString work = makeTempDir(QStringLiteral("correction"));
    QString root = work + QStringLiteral("/vault");
    QString outDir = work + QStringLiteral("/out");
    std::optional<NoteTakerMeeting> meeting = makeTwoSpeakerMeeting(root, work);
    std::unique_ptr<TranscriptionJobManager> jobs;
    std::unique_ptr<NoteTakerRuntime> runtime;
    // While set, the reader waits at its next semantic read until `resume` is released.
    std::atomic<bool> holdSemantic{false};
    std::atomic<bool> held{false};
    QSemaphore resume;

    PublishedDraft()
    {
        if (!meeting)
            return;
        QDir().mkpath(outDir);
        TranscriptionJobManager::Configuration config;
        config.spoolDirectory = work + QStringLiteral("/spool");
        config.runner = [this](const QString &audio, const ImportedTranscriptionRequest &request,
                               TranscriptionJobManager::EventCallback) { return standInRunner(audio, request, outDir); };
        jobs = std::make_unique<TranscriptionJobManager>(config);
        runtime = std::make_unique<NoteTakerRuntime>(root, std::nullopt, [this] { return jobs.get(); },
                                                     [this](NoteTakerIOOperation operation) {
                                                         if (operation == NoteTakerIOOperation::semantic
                                                             && holdSemantic.exchange(false)) {
                                                             held = true;
                                                             resume.acquire();
                                                         }
                                                     });
        run(runtime->loadForActivation());
        run(runtime->open(meeting->relativePath));
        run(runtime->startSelectedTranscription(false));
    }

    const QString &path() const { return meeting->relativePath; }
    QByteArray transcript() const { return readAll(meeting->transcriptURL); }
    const Coordinator::Record &record() const { return runtime->transcription()->record(); }
    QString namesFile() const
    {
        return meeting->folderURL + u'/' + record().artifact->relativePath.chopped(5) + QStringLiteral(".names.json");
    }
};

} // namespace

TEST(SpeakerNamedCorrection, TheDraftIsTakenOverByTheNamedTranscriptAndItsNamesRecord)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", espeakAvailable());
    PublishedDraft m;
    ASSERT_TRUE(m.meeting);
    ASSERT_TRUE(m.runtime->transcription()) << m.runtime->transcriptionIssueText().toStdString();
    ASSERT_TRUE(m.record().applied) << m.record().error.value_or(QString()).toStdString();
    const QByteArray draft = m.transcript();
    ASSERT_EQ(m.record().draftPublication->draftDigest, noteTakerFingerprint(draft));

    run(m.runtime->prepareSelectedCorrection());
    ASSERT_FALSE(m.record().error) << m.record().error->toStdString();
    EXPECT_FALSE(m.runtime->transcriptionTask());
    EXPECT_FALSE(m.runtime->transcriptionIssue());
    const auto &publication = *m.record().draftPublication;
    ASSERT_TRUE(publication.semanticReceipt);
    EXPECT_EQ(publication.semanticTakeover, publication.semanticReceipt);
    const NoteTakerPublicationReceipt receipt = *publication.semanticReceipt;
    EXPECT_EQ(m.runtime->transcriptionStatus(), QStringLiteral("语义工作稿已保存 · 等待校对"));

    // The names record beside the artifact journals exactly this publication.
    const QString artifactURL = m.meeting->folderURL + u'/' + m.record().artifact->relativePath;
    const Names names = Names::load(artifactURL, std::nullopt, vaultRead());
    ASSERT_TRUE(QFile::exists(m.namesFile()));
    EXPECT_EQ(names.loadedSchema, 4);
    EXPECT_EQ(names.semanticRevision, 1u);
    EXPECT_EQ(names.publication, (Names::Publication{receipt.finalDigest, receipt.transcriptDigest, 1, std::nullopt}));

    // The transcript is, byte for byte, what that names state renders to over the
    // draft: each speaker's paragraphs under a time and a resolved name.
    const QByteArray named = m.transcript();
    EXPECT_EQ(noteTakerFingerprint(named), receipt.transcriptDigest);
    EXPECT_EQ(TranscriptRenderer::render(QString::fromUtf8(draft), m.path(), names.publishedText(), 1, names.semanticDigest)
                  .text.toUtf8(),
              named);
    const auto verified = NoteTakerSpeakerNamedPublisher::verifiedPublication(
        m.path(), names, Store::Snapshot{QString::fromUtf8(named), Store::Version::digest(noteTakerFingerprint(named))},
        receipt, MeetingAudioFileIdentity::capture(m.meeting->transcriptURL, m.runtime->io()->root(), false));
    const QString body = verified.text;
    EXPECT_TRUE(body.startsWith(QStringLiteral("[00:00] Speaker 1\nmicrophone speaks"))) << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral("] Speaker 2\nsystem speaks"))) << body.toStdString();
    // The page shows it without its front matter.
    ASSERT_TRUE(m.runtime->archivedText(m.path()));
    EXPECT_EQ(m.runtime->archivedText(m.path())->transcript, body);

    // Asked again, the correction only reads the publication back.
    const QByteArray names1 = readAll(m.namesFile());
    run(m.runtime->prepareSelectedCorrection());
    EXPECT_FALSE(m.record().error);
    EXPECT_EQ(m.transcript(), named);
    EXPECT_EQ(readAll(m.namesFile()), names1);

    // Edited outside the application: refused, the edit kept, the reason shown.
    writeAll(m.meeting->transcriptURL, named + "my own line\n");
    run(m.runtime->prepareSelectedCorrection());
    EXPECT_EQ(m.transcript(), named + "my own line\n");
    EXPECT_EQ(readAll(m.namesFile()), names1);
    EXPECT_TRUE(m.record().error || m.runtime->transcriptionIssue());
}

TEST(SpeakerNamedCorrection, AnotherLoadDuringTheCorrectionAbandonsItAndTheNextRequestStartsAfresh)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", espeakAvailable());
    PublishedDraft m;
    ASSERT_TRUE(m.meeting);
    ASSERT_TRUE(m.record().applied);
    const QByteArray draft = m.transcript();
    const QByteArray record = readAll(m.meeting->folderURL + u'/' + Coordinator::recordFileName);

    // Held at the preparation's first read, the meeting's state is invalidated.
    m.holdSemantic = true;
    QPointer<Coordinator> first = m.runtime->transcription();
    bool done = false;
    std::exception_ptr error;
    [](NoteTakerRuntime *r, bool *d, std::exception_ptr *e) -> QCoro::Task<> {
        try {
            co_await r->prepareSelectedCorrection();
        } catch (...) {
            *e = std::current_exception();
        }
        *d = true;
    }(m.runtime.get(), &done, &error);
    ASSERT_TRUE(waitUntil([&] { return m.held.load(); }, 120000));
    // A second request while the first holds the slot does nothing.
    run(m.runtime->prepareSelectedCorrection());
    m.runtime->invalidateTranscription();
    m.resume.release();
    ASSERT_TRUE(waitUntil([&] { return done; }, 120000));
    ASSERT_FALSE(error) << describe(error);
    EXPECT_TRUE(first->record().error);
    EXPECT_FALSE(first->record().draftPublication->semanticTakeover);
    EXPECT_EQ(m.transcript(), draft);
    EXPECT_EQ(readAll(m.meeting->folderURL + u'/' + Coordinator::recordFileName), record);

    // The next request reloads the meeting's state from disk and completes.
    run(m.runtime->prepareSelectedCorrection());
    // Replaced by a coordinator adopted afresh from the record file (the old one is gone
    // or at least no longer the runtime's).
    EXPECT_TRUE(!first || first != m.runtime->transcription());
    ASSERT_FALSE(m.record().error) << m.record().error->toStdString();
    EXPECT_TRUE(m.record().draftPublication->semanticReceipt);
    EXPECT_NE(m.transcript(), draft);
}
