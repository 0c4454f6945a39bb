#include "tests/Support/MeetingFixtureVault.h"
#include "tests/Support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <signal.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

QString driverPath()
{
    return binaryDir() + QStringLiteral("/tests/Services/NoteTakerResume/Driver/notetaker_resume_driver");
}

struct DriverRun {
    QStringList lines;
    bool held = false;
    bool finished = false;
    QString donePhase;
    QString doneError;
    // "<source> <status> <error code>" per job of the queue, as the run left it.
    QStringList jobs;
};

// Starts the driver and reads its lines until it reports `until` (a "holding" line
// when holding, else the end). A held driver is killed with SIGKILL right there.
DriverRun runDriver(const QString &work, const QString &meeting, const QStringList &extra)
{
    DriverRun run;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(driverPath(), QStringList{work, meeting} + extra);
    if (!process.waitForStarted(30000))
        return run;
    QByteArray pending;
    const QDeadlineTimer deadline(240000); // a loaded machine, two recognitions
    while (!deadline.hasExpired() && !run.held && !run.finished) {
        if (!process.waitForReadyRead(200) && process.state() == QProcess::NotRunning)
            break;
        pending += process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(newline));
            pending.remove(0, newline + 1);
            run.lines << line;
            if (line.startsWith(QStringLiteral("holding ")))
                run.held = true;
            else if (line.startsWith(QStringLiteral("job ")))
                run.jobs << line.mid(4);
            else if (line.startsWith(QStringLiteral("done "))) {
                run.finished = true;
                run.donePhase = line.mid(5).section(u' ', 0, 0);
                run.doneError = line.mid(5).section(u' ', 1);
            }
        }
    }
    if (process.state() != QProcess::NotRunning) {
        if (run.held)
            ::kill(pid_t(process.processId()), SIGKILL);
        else
            process.kill();
    }
    process.waitForFinished(30000);
    return run;
}

struct Scenario {
    QString work;
    QString meetingPath;
    QString transcriptURL;
};

std::optional<Scenario> freshScenario(const QString &name)
{
    Scenario s;
    s.work = makeTempDir(QStringLiteral("names-resume-") + name);
    const auto meeting = makeTwoSpeakerMeeting(s.work + QStringLiteral("/vault"), s.work);
    if (!meeting)
        return std::nullopt;
    s.meetingPath = meeting->relativePath;
    s.transcriptURL = meeting->transcriptURL;
    return s;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The post-meeting run is killed with SIGKILL at each of its points and started again
// (with the user's explicit retry once a run reports a failed job) until the draft is
// published: the draft equals an uninterrupted run's byte for byte, and the only jobs
// beyond one per source are the retries of jobs the kill interrupted.
TEST(PostMeetingResume, EveryKillPointEndsInTheSameDraftWithoutNeedlessJobs)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", espeakAvailable());
    ASSERT_TRUE(QFile::exists(driverPath())) << driverPath().toStdString();

    const auto baseline = freshScenario(QStringLiteral("baseline"));
    ASSERT_TRUE(baseline);
    const DriverRun clean = runDriver(baseline->work, baseline->meetingPath, {});
    ASSERT_TRUE(clean.finished) << clean.lines.join(u'\n').toStdString();
    ASSERT_EQ(clean.donePhase, QStringLiteral("correcting")) << clean.doneError.toStdString();
    const QByteArray expected = readAll(baseline->transcriptURL);
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(clean.jobs.size(), 2);

    for (const QString &point : {QStringLiteral("preparing"), QStringLiteral("transcribing"),
                                 QStringLiteral("job:microphone"), QStringLiteral("job:system"),
                                 QStringLiteral("applying"), QStringLiteral("draft-bound")}) {
        SCOPED_TRACE(point.toStdString());
        const auto s = freshScenario(QString(point).replace(u':', u'-'));
        ASSERT_TRUE(s);
        const DriverRun killed = runDriver(s->work, s->meetingPath, {QStringLiteral("--hold-at"), point});
        ASSERT_TRUE(killed.held) << killed.lines.join(u'\n').toStdString();

        DriverRun last;
        bool retry = false;
        for (int start = 0; start < 3; ++start) {
            last = runDriver(s->work, s->meetingPath, retry ? QStringList{QStringLiteral("--retry")} : QStringList{});
            ASSERT_TRUE(last.finished) << last.lines.join(u'\n').toStdString();
            if (last.donePhase == QStringLiteral("correcting"))
                break;
            retry = last.donePhase == QStringLiteral("failed");
        }
        ASSERT_EQ(last.donePhase, QStringLiteral("correcting")) << last.doneError.toStdString();
        EXPECT_EQ(readAll(s->transcriptURL), expected);

        // One completed job per source; any other job was cut off by the kill.
        int microphone = 0, system = 0;
        for (const QString &job : std::as_const(last.jobs)) {
            const QStringList parts = job.split(u' ');
            ASSERT_EQ(parts.size(), 3) << job.toStdString();
            if (parts.at(1) == QStringLiteral("completed")) {
                (parts.at(0) == QStringLiteral("microphone") ? microphone : system) += 1;
            } else {
                EXPECT_EQ(parts.at(2), QStringLiteral("interrupted")) << job.toStdString();
            }
        }
        EXPECT_EQ(microphone, 1) << last.jobs.join(u'\n').toStdString();
        EXPECT_EQ(system, 1) << last.jobs.join(u'\n').toStdString();
    }
}
