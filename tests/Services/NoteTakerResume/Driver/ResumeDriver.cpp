// Runs the post-meeting transcription of one meeting of a vault, as the application
// does, until the run stops; the resume test kills it with SIGKILL where it holds.
//
//   notetaker_resume_driver <work folder> <meeting path> [--retry] [--hold-at <point>]
//   notetaker_resume_driver --make <work folder>   makes the fixture vault, prints the meeting path
//
// The vault is <work>/vault, the job manager keeps its queue in <work>/spool and
// <work>/jobs.json, so a second start finds what the first left. A point is a record
// phase ("preparing", "transcribing", "applying"), seen once it is on disk,
// "job:<source>" while that source's recognition runs, or "draft-bound" once the
// record names the draft about to be published and the transcript still has the
// content the run started from. Lines on standard output:
//   phase <name>           the record entered a phase
//   holding <point>        stopped at the point, waiting to be killed
//   job <source> <status> <error code>   one per job of the queue, at the end
//   done <phase> <error>   the run stopped
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "tests/Support/MeetingFixtureVault.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace brintovale;

namespace {

void say(const QString &line)
{
    std::fputs(QString(line + u'\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void hold(const QString &point)
{
    say(QStringLiteral("holding ") + point);
    for (;;)
        ::pause();
}

QString statusName(ImportedTranscriptionJobStatus status)
{
    switch (status) {
    case ImportedTranscriptionJobStatus::queued: return QStringLiteral("queued");
    case ImportedTranscriptionJobStatus::running: return QStringLiteral("running");
    case ImportedTranscriptionJobStatus::completed: return QStringLiteral("completed");
    case ImportedTranscriptionJobStatus::failed: return QStringLiteral("failed");
    case ImportedTranscriptionJobStatus::cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("unknown");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--make")) {
        const auto meeting = test::makeTwoSpeakerMeeting(args.at(2) + QStringLiteral("/vault"), args.at(2));
        say(meeting ? meeting->relativePath : QStringLiteral("no speech from espeak-ng"));
        return meeting ? 0 : 4;
    }
    if (args.size() < 3) {
        say(QStringLiteral("usage: notetaker_resume_driver <work> <meeting path> [--retry] [--hold-at <point>]"));
        return 2;
    }
    const QString work = args.at(1);
    const QString meetingPath = args.at(2);
    const bool retry = args.contains(QStringLiteral("--retry"));
    const qsizetype holdIndex = args.indexOf(QStringLiteral("--hold-at"));
    const QString holdAt = holdIndex > 0 && holdIndex + 1 < args.size() ? args.at(holdIndex + 1) : QString();

    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = work + QStringLiteral("/spool");
    const QString outDir = work + QStringLiteral("/out");
    QDir().mkpath(outDir);
    config.runner = [outDir, holdAt](const QString &audio, const ImportedTranscriptionRequest &request,
                                     TranscriptionJobManager::EventCallback) {
        const QString point = QStringLiteral("job:") + request.sourceMetadata.value(QStringLiteral("source"));
        if (point == holdAt)
            hold(point);
        return test::standInRunner(audio, request, outDir);
    };
    TranscriptionJobManager jobs(config);

    NoteTakerRuntime runtime(work + QStringLiteral("/vault"), std::nullopt, [&jobs] { return &jobs; });
    // Lists the vault and opens the meeting as the page does, on the event loop.
    bool opened = false;
    QString failure;
    [](NoteTakerRuntime *r, QString path, bool *done, QString *error) -> QCoro::Task<> {
        try {
            auto loading = r->loadForActivation();
            co_await std::move(loading);
            auto opening = r->open(path);
            co_await std::move(opening);
        } catch (const std::exception &e) {
            *error = QString::fromUtf8(e.what());
        }
        *done = true;
    }(&runtime, meetingPath, &opened, &failure);
    while (!opened)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    NoteTakerPostMeetingCoordinator *coordinator = runtime.transcription();
    if (!coordinator) {
        say(QStringLiteral("done unavailable ") + failure + runtime.transcriptionIssueText());
        return 3;
    }

    using Coordinator = NoteTakerPostMeetingCoordinator;
    std::optional<Coordinator::Phase> last;
    bool draftBound = false;
    QObject::connect(coordinator, &Coordinator::changed, &app, [&] {
        const auto &publication = coordinator->record().draftPublication;
        if (!draftBound && publication && publication->draftDigest) {
            draftBound = true;
            say(QStringLiteral("draft bound"));
            if (holdAt == QLatin1String("draft-bound"))
                QTimer::singleShot(0, &app, [] { hold(QStringLiteral("draft-bound")); });
        }
        const Coordinator::Phase phase = coordinator->record().phase;
        if (last == phase)
            return;
        last = phase;
        const QString name = Coordinator::phaseName(phase);
        say(QStringLiteral("phase ") + name);
        // The record is written right after it announces a phase; holding once the
        // run next gives the event loop a turn leaves that phase on disk.
        if (name == holdAt)
            QTimer::singleShot(0, &app, [name] { hold(name); });
    });

    bool ended = false;
    [](NoteTakerRuntime *r, bool again, bool *done) -> QCoro::Task<> {
        auto starting = r->startSelectedTranscription(again);
        co_await std::move(starting);
        *done = true;
    }(&runtime, retry, &ended);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (!ended)
            return;
        poll.stop();
        for (const JobSnapshot &job : jobs.jobs())
            say(QStringLiteral("job ") + job.sourceMetadata.value(QStringLiteral("source")) + u' '
                + statusName(job.status) + u' ' + job.errorCode.value_or(QStringLiteral("-")));
        const auto &record = coordinator->record();
        say(QStringLiteral("done ") + Coordinator::phaseName(record.phase) + u' ' + record.error.value_or(QString()));
        app.exit(0);
    });
    poll.start(20);
    return app.exec();
}
