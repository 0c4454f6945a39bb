// One speaker job the way a user's script sends it: the application started on a
// fresh home (the stand-in recognizer, the speaker networks with random weights,
// which cost what the published ones cost), a recording of two voices taking turns
// posted to the local API with speaker labels asked for, and the job's status read
// back every quarter second until it is completed. Prints, per run, the wall time
// from the post to "completed" against the recording's length, when the job left
// slicing for recognition, how often its numeric progress moved, and the machine's
// load. Each run sends the recording twice, interleaved: as a float WAV (sliced to
// ALAC) and as AAC in M4A (copied as it is). Run under `taskset -c 0-7` for 8 threads.
//
// scripts/with-test-services build/bench/FileJobs/bench_speaker_job [minutes] [runs]
#include "bench/App/BenchLog.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <csignal>
#include <set>
#include <unistd.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

QString jobPhase(const QString &appSupport, const QString &id)
{
    QFile file(appSupport + QStringLiteral("/AgentJobs/jobs.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonArray jobs = doc.isArray() ? doc.array() : doc.object().value(QStringLiteral("jobs")).toArray();
    for (const QJsonValue &job : jobs)
        if (job.isObject() && job.toObject().value(QStringLiteral("operationID")).toString().compare(id, Qt::CaseInsensitive) == 0)
            return job.toObject().value(QStringLiteral("phase")).toString();
    return {};
}

bool prepareHome(const QString &home)
{
    AppUnderTest::installStandInModel(home);
    const QString models = home + QStringLiteral("/.local/share/Brintovale/Models");
    QString error;
    if (!installRandomSpeakerModels(models, &error)) {
        std::fprintf(stderr, "random speaker models: %s\n", qPrintable(error));
        return false;
    }
    for (const char *f : {"config.json", "vocab.json", "merges.txt", "tokenizer_config.json", "quantize_config.json",
                          "model.safetensors"}) {
        QFile out(models + QStringLiteral("/qwen3-speech/models/mlx-community/Qwen3-ForcedAligner-0.6B-4bit/") + QLatin1String(f));
        QDir().mkpath(QFileInfo(out).path());
        out.open(QIODevice::WriteOnly);
        out.write(qstrcmp(f, "config.json") == 0 ? QByteArray("{}") : QByteArray("weights"));
    }
    installSileroModel(models);
    return true;
}

// One job: seconds from the post to "completed" (-1 on failure), and what was seen.
double runJob(const QString &audio, const char *label, double seconds)
{
    const QString home = makeTempDir(QStringLiteral("speaker-job-home"));
    if (!prepareHome(home))
        return -1;
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"), QStringLiteral("words"));
    AppUnderTest app;
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.transcriptsFile = transcripts;
    if (!app.start(o))
        return -1;
    AgentConnection c;
    QElapsedTimer wait;
    wait.start();
    while ((c = readAgentConnection(app.appSupportFolder())).baseURL.isEmpty() && wait.elapsed() < 60000)
        QThread::msleep(100);
    if (!app.waitForLog(QStringLiteral("companion models checked: "), 120000)) {
        std::fprintf(stderr, "the companion models were not checked\n");
        return -1;
    }
    const QString loadBefore = loadAverage();
    const qsizetype logBefore = app.logSize();
    const double cpuBefore = cpuSeconds(app.pid());
    QElapsedTimer clock;
    clock.start();
    const QByteArray body = "{\"filePath\":\"" + audio.toUtf8() + "\",\"identifySpeakers\":true}";
    const auto [status, reply] = agentRequest(c, "POST", "/api/v1/transcribe", body);
    if (status != 201) {
        std::fprintf(stderr, "post answered %d\n", status);
        return -1;
    }
    const QString id = reply.value(QStringLiteral("jobId")).toString();
    std::set<double> progressSeen;
    double slicedAt = -1, progressAtHalf = -1, done = -1;
    while (clock.elapsed() < 3600000) {
        const auto [code, job] = agentRequest(c, "GET", "/api/v1/jobs/" + id.toUtf8());
        const double t = double(clock.elapsed()) / 1000;
        const QString state = job.value(QStringLiteral("status")).toString();
        if (state == QLatin1String("completed")) {
            done = t;
            break;
        }
        if (state == QLatin1String("failed") || state == QLatin1String("cancelled")) {
            std::fprintf(stderr, "job %s: %s\n", qPrintable(state), QJsonDocument(job).toJson().constData());
            break;
        }
        progressSeen.insert(job.value(QStringLiteral("progress")).toDouble());
        if (slicedAt < 0 && jobPhase(app.appSupportFolder(), id) == QLatin1String("transcribing"))
            slicedAt = t;
        QThread::msleep(250);
    }
    if (done > 0) {
        progressAtHalf = progressSeen.empty() ? 0 : *std::prev(progressSeen.end());
        const double cpu = cpuSeconds(app.pid()) - cpuBefore;
        // When the networks had run over every window, from the application's log.
        const QString log = app.logSince(logBefore);
        const auto accepted = bench::lineTime(log, QStringLiteral("Agent API transcribe accepted"));
        const auto diarized = bench::lineTime(log, QStringLiteral("speaker networks ran: "));
        const double networksDone = accepted && diarized ? double(accepted->msecsTo(*diarized)) / 1000 : -1;
        std::printf("%-4s %5.1f min: %6.1f s, %5.1fx real time; recognition began at %4.1f s, networks done at %5.1f s; "
                    "CPU %6.1f s (%.1f cores busy); progress took %zu values (last before completion %.2f); load %s -> %s\n",
                    label, seconds / 60, done, seconds / done, slicedAt, networksDone, cpu, cpu / done, progressSeen.size(),
                    progressAtHalf, qPrintable(loadBefore), qPrintable(loadAverage()));
        std::fflush(stdout);
    }
    app.sendSignal(SIGTERM);
    app.waitForExit(15000);
    return done;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    if (testDisplay().isEmpty() || !canMakeSpeakerModels()) {
        std::fprintf(stderr, "needs the test services (an X server) and python3-torch\n");
        return 1;
    }
    const TwoVoiceTurns meeting = twoVoicesTakingTurns(minutes * 60);
    if (meeting.audio.empty()) {
        std::fprintf(stderr, "needs espeak-ng for the voices\n");
        return 1;
    }
    const QString dir = makeTempDir(QStringLiteral("speaker-job-audio"));
    const QString wav = dir + QStringLiteral("/meeting.wav");
    writeFloatWav(wav, meeting.audio);
    const QString m4a = dir + QStringLiteral("/meeting.m4a");
    if (QProcess::execute(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                                                     QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), wav,
                                                     QStringLiteral("-c:a"), QStringLiteral("aac"), m4a})
        != 0) {
        std::fprintf(stderr, "ffmpeg could not make the M4A copy\n");
        return 1;
    }
    const double seconds = double(meeting.audio.size()) / 16000;
    std::printf("CPUs this process may use: %d\n", QThread::idealThreadCount());
    int failures = 0;
    for (int r = 0; r < runs; ++r) {
        failures += runJob(wav, "wav", seconds) < 0;
        failures += runJob(m4a, "m4a", seconds) < 0;
    }
    return failures == 0 ? 0 : 1;
}
