/*
 * Starts a child program that submits jobs into a directory, kills it after a random delay, then
 * builds a TranscriptionJobManager over the same directory and compares its job list with the
 * files on disk. Rounds build on what earlier ones left, so a confirmed job is looked for again
 * after each later kill in that directory. The child has to use the same directory layout as the
 * checks.
 */
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <gtest/gtest.h>
#include <thread>

using namespace brintovale;

namespace {

const QString submitChildPath =
    brintovale::test::buildPath("tests/Services/FileJobs/SubmitCrashChild/job_submit_crash_child");

} // namespace

// A process submitting jobs is killed at random moments (many of them mid-copy). After
// each kill the next start leaves no spool copy that no job names and no temporary file
// of the job list, keeps every job it had confirmed, and every job's copy is whole.
TEST(JobSubmissionCrash, noUnnamedSpoolCopyOrTemporarySurvivesARestart)
{
    ASSERT_TRUE(QFile::exists(submitChildPath)) << submitChildPath.toStdString();
    // The fixed seed repeats the delays from run to run; where in a copy a kill lands still
    // depends on timing.
    QRandomGenerator random(20261216);
    constexpr int kills = 60;
    QString root;
    QString source;
    qint64 sourceSize = 0;
    QSet<QString> confirmed;
    int confirmations = 0;
    for (int k = 0; k < kills; ++k) {
        // Sixty kills are spread over four directories, 15 each. The confirmed IDs are dropped
        // with the old directory, since a new one starts with no jobs.
        if (k % 15 == 0) {
            root = test::makeTempDir(QStringLiteral("submitcrash"));
            source = root + QStringLiteral("/source.wav");
            test::writeFloatWav(source, test::tone(30)); // ~1.9 MB: copies take a while
            sourceSize = QFileInfo(source).size();
            confirmed.clear();
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(submitChildPath, {root, source});
        ASSERT_TRUE(child.waitForStarted(10000));
        // The delay counts from the child's first output, so its startup does not use up the 1 to
        // 120 ms.
        ASSERT_TRUE(child.waitForReadyRead(10000)) << "child did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(1000, 120000)));
        child.kill(); // SIGKILL
        // The child must be gone before the restart, so that its output is complete and no second
        // writer touches the directory.
        ASSERT_TRUE(child.waitForFinished(10000));
        for (const QByteArray &line : child.readAllStandardOutput().split('\n'))
            if (line.startsWith("w "))
                confirmed.insert(QString::fromLatin1(line.mid(2)));

        TranscriptionJobManager::Configuration config;
        config.spoolDirectory = root + QStringLiteral("/AgentJobs/Audio");
        config.foregroundIsBusy = [] { return true; };
        TranscriptionJobManager restarted(config);
        QSet<QString> named;
        QSet<QString> ids;
        for (const JobSnapshot &job : restarted.jobs()) {
            // Bare names, to match what entryList returns below.
            named.insert(QFileInfo(job.preservedAudioPath).fileName());
            ids.insert(JobListCodec::uuidText(job.operationID));
            EXPECT_EQ(QFileInfo(job.preservedAudioPath).size(), sourceSize)
                << "kill " << k << ": the copy of a listed job is cut";
        }
        for (const QString &id : confirmed)
            EXPECT_TRUE(ids.contains(id)) << "kill " << k << ": confirmed job " << id.toStdString() << " is gone";
        const QStringList spool = QDir(config.spoolDirectory).entryList(QDir::Files | QDir::Hidden);
        for (const QString &name : spool)
            EXPECT_TRUE(named.contains(name)) << "kill " << k << ": " << name.toStdString() << " is named by no job";
        const QStringList temporaries =
            QDir(root + QStringLiteral("/AgentJobs")).entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden);
        EXPECT_TRUE(temporaries.isEmpty()) << "kill " << k << ": " << temporaries.join(u' ').toStdString();
        // Adds the running total, so an ID confirmed in a directory's first round counts 15 times
        // by its last.
        confirmations += int(confirmed.size());
    }
    EXPECT_GT(confirmations, kills) << "the kills landed among confirmed submissions";
}
