#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "tests/Services/NoteTakerRuntime/RuntimeFixtures.h"
#include "tests/Support/MeetingFixtureVault.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

TEST(MeetingDraftEndToEnd, TwoSpeakersFromSavedAudioToAPublishedDraft)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("--version")}) == 0);
    const QString work = makeTempDir(QStringLiteral("e2e"));
    const QString root = work + QStringLiteral("/vault");
    QDir().mkpath(root);
    const auto made = makeTwoSpeakerMeeting(root, work);
    ASSERT_TRUE(made);
    const NoteTakerMeeting meeting = *made;

    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = work + QStringLiteral("/spool");
    const QString outDir = work + QStringLiteral("/out");
    QDir().mkpath(outDir);
    // The output folder is captured by value, so the runner doesn't depend on this scope. The
    // event callback goes unused, so no progress is reported.
    config.runner = [outDir](const QString &audio, const ImportedTranscriptionRequest &request,
                             TranscriptionJobManager::EventCallback) { return standInRunner(audio, request, outDir); };
    TranscriptionJobManager jobs(config);

    // The runtime only gets a pointer to the job manager, so jobs is declared first and destroyed
    // last.
    NoteTakerRuntime runtime(root, std::nullopt, [&jobs] { return &jobs; });
    runtime::finish(runtime.loadForActivation());
    runtime::finish(runtime.open(meeting.relativePath));
    ASSERT_TRUE(runtime.transcription()) << runtime.transcriptionIssueText().toStdString();
    runtime::finish(runtime.startSelectedTranscription(false));
    ASSERT_FALSE(runtime.transcriptionTask());
    const auto &record = runtime.transcription()->record();
    ASSERT_EQ(record.phase, NoteTakerPostMeetingCoordinator::Phase::correcting)
        << record.error.value_or(runtime.transcriptionIssueText()).toStdString();
    // One job per source: microphone and system.
    EXPECT_EQ(jobs.jobs().size(), 2);

    // The draft: one line per utterance, both sources, on the meeting timeline.
    QFile published(meeting.transcriptURL);
    ASSERT_TRUE(published.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(published.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("microphone [spk_0]: microphone speaks")) ||
                text.contains(QStringLiteral("microphone [microphone:spk_0]: microphone speaks")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("system [system:spk_0]: system speaks"))) << text.toStdString();
    // Compares the first place each word occurs, so the microphone's line has to come before the
    // system's.
    EXPECT_LT(text.indexOf(QStringLiteral("microphone")), text.indexOf(QStringLiteral("system")));
    EXPECT_EQ(record.draftPublication->draftDigest, noteTakerFingerprint(text.toUtf8()));
    // The opened archive shows the published draft once the run has ended.
    ASSERT_TRUE(runtime.archivedText(meeting.relativePath));
    EXPECT_EQ(runtime.archivedText(meeting.relativePath)->transcript, text);
    // The recording's integrity warnings travel with the run's record.
    ASSERT_TRUE(record.warnings);
    EXPECT_EQ(record.warnings->value(0), QStringLiteral("录音完整性未知；ASR 成功不代表整场录音完整。"));

    // A second run finds the draft in place and writes nothing.
    const QByteArray before = text.toUtf8();
    runtime::finish(runtime.open(meeting.relativePath));
    runtime::finish(runtime.startSelectedTranscription(false));
    QFile again(meeting.transcriptURL);
    again.open(QIODevice::ReadOnly);
    EXPECT_EQ(again.readAll(), before);
    // Still the two jobs of the first run: the second submitted none.
    EXPECT_EQ(jobs.jobs().size(), 2);
}
