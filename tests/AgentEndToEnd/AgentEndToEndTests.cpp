// The application as an AI agent meets it: started as a user starts it, its local
// API reached through the companion program over MCP and through curl, a
// generated recording submitted both ways and polled until its transcript is
// done; the connection files exist only while the application runs.
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "tests/AgentEndToEnd/StandInCompanions.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/FakeHttpServer.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Written into the transcript table before the start and looked for in the result at the end, so
// its Chinese characters also have to survive the way through JSON.
const QString kTranscript = QStringLiteral("本地代理转写 agent transcript");

// Port 0 lets the system choose. The probe closes when it goes out of scope, which leaves the port
// for the application to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission bits; a missing path gives 0, which matches none of the modes
// the test expects.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// curl with the token from the connection file (passed as an argument, never printed).
struct HTTPReply {
    // Stays 0 when curl timed out or got no HTTP answer, so a check for a real status fails then.
    int status = 0;
    QJsonObject body;
};
// The -w format puts the status on a line of its own after the body, and the last newline
// separates them: a body {"status":"ok"} followed by 200 gives status 200 and that object. An
// error status such as 401 comes back as a normal reply, because curl is not told to fail on it.
HTTPReply curl(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("curl"), QStringList{"-sS", "--max-time", "20", "-w", "\n%{http_code}"} + args);
    // Longer than curl's own 20 seconds, so curl normally ends first and reports its own error.
    if (!p.waitForFinished(30000))
        return {};
    const QByteArray out = p.readAllStandardOutput();
    const qsizetype cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), QJsonDocument::fromJson(out.left(cut)).object()};
}

// One JSON-RPC session with the companion over its standard input and output.
class Companion {
public:
    bool start(const QProcessEnvironment &env)
    {
        m_process.setProcessEnvironment(env);
        // Keeps standard error out of the stream that call() splits into JSON lines.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(buildPath(BRINTOVALE_MCP), {});
        return m_process.waitForStarted(10000);
    }
    // Sends one request and reads lines until the reply with the same id arrives. Other messages
    // on the way are dropped, so calls must be made one after another. After 30 seconds without a
    // reply the result is an empty object.
    QJsonObject call(const QString &method, const QJsonObject &params)
    {
        // Ids start at 1. A message without an id reads as 0 and so cannot be mistaken for a
        // reply.
        const int id = ++m_id;
        send(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        QJsonObject reply;
        waitUntil([&] {
            m_process.waitForReadyRead(50);
            // Output may arrive in pieces. What follows the last newline stays in the buffer, also
            // between calls, until the rest of its line comes.
            m_buffer += m_process.readAllStandardOutput();
            qsizetype nl;
            while ((nl = m_buffer.indexOf('\n')) >= 0) {
                const QJsonObject message = QJsonDocument::fromJson(m_buffer.left(nl)).object();
                m_buffer.remove(0, nl + 1);
                if (message.value("id").toInt() == id)
                    reply = message;
            }
            return !reply.isEmpty();
        }, 30000);
        return reply;
    }
    // Unwraps the result of a tool call. A protocol error or a timeout leaves it empty, which is
    // why the tests read isError with a default of true where they expect success: a missing
    // answer then counts as a failure.
    QJsonObject tool(const QString &name, const QJsonObject &arguments)
    {
        return call("tools/call", {{"name", name}, {"arguments", arguments}}).value("result").toObject();
    }
    // Carries no id, so no reply is due and none is awaited.
    void notify(const QString &method) { send(QJsonObject{{"jsonrpc", "2.0"}, {"method", method}}); }
    // Closing its standard input is how the companion is told to end. The -1 marks one that did
    // not end within 10 seconds and was killed.
    int finish()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            return -1;
        }
        return m_process.exitCode();
    }

private:
    void send(const QJsonObject &message)
    {
        // One message is one line. The compact form is needed because the indented one contains
        // newlines, which would cut a message apart.
        m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
        // Pushes the bytes out at once, as QProcess otherwise writes them only when an event loop
        // runs.
        m_process.waitForBytesWritten(5000);
    }
    QProcess m_process;
    QByteArray m_buffer;
    int m_id = 0;
};

} // namespace

// Fills the model folder under home before the application starts, so that its first check finds
// the models there. It stands outside the unnamed namespace because the history test calls it too.
// With withSpeakerModels false the aligner is installed alone, which is the setup for the refusal
// test.
void installStandInCompanionModels(const QString &home, bool withSpeakerModels)
{
    FileTranscriptionModelManager::Options options;
    // Must be the folder the application uses when it is started with this home; otherwise the
    // files are written but the check reports the models as missing.
    options.roots.configuredCurrentRoot = home + QStringLiteral("/.local/share/Brintovale/Models");
    options.roots.configuredLegacyRoots = QStringList();
    options.registerNotifications = false;
    options.autoRefresh = false;
    FileTranscriptionModelManager companions(options);
    // The speaker models are loaded when their copies are checked: random-weight ones.
    QString error;
    // The failure is recorded without ending the function, so the aligner's files are still
    // written and the calling test goes on.
    if (withSpeakerModels && !installRandomSpeakerModels(*options.roots.configuredCurrentRoot, &error))
        ADD_FAILURE() << "random speaker models: " << error.toStdString();
    // The file list comes from the manager itself, so a change in what the aligner requires is
    // followed here without an edit. Each file gets only an empty JSON object.
    for (auto companion : {FileTranscriptionSpecializedModel::qwen3ForcedAligner})
        for (const auto &artifact : companions.artifacts(companion))
            for (const QString &file : artifact.requiredFiles) {
                const QString path = companions.canonicalURL(artifact.repoID) + u'/' + file;
                // A required file may lie in a subfolder, so the folder is made from the full path
                // of each one.
                QDir().mkpath(QFileInfo(path).path());
                QFile f(path);
                if (f.open(QIODevice::WriteOnly))
                    f.write("{}");
            }
}

TEST(AgentEndToEnd, anAgentSubmitsRecordingsThroughTheCompanionAndCurlAndReadsTheirTranscripts)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
    BRINTOVALE_REQUIRE_SERVICE("curl", !QStandardPaths::findExecutable("curl").isEmpty());

    const QString home = makeTempDir(QStringLiteral("agent-home"));
    AppUnderTest::installStandInModel(home);
    BRINTOVALE_REQUIRE_SERVICE("python3-torch (random speaker models)", canMakeSpeakerModels());
    installStandInCompanionModels(home);
    const quint16 port = freePort();
    AppUnderTest app;
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
    // The port is fixed from outside so the test knows the address before it has read the
    // connection file, and can compare the two.
    o.extraEnv.insert(QStringLiteral("BRINTOVALE_TEST_LOCAL_API_PORT"), QString::number(port));
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("API server listening on 127.0.0.1:%1").arg(port), 20000))
        << app.logText().toStdString();
    // Jobs are refused while the companion models are being checked (their first check
    // loads the speaker networks): the agent below asks once they are.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("companion models checked: pyannoteDiarization=ready qwen3ForcedAligner=ready"), 60000))
        << app.logText().toStdString();

    // The connection files: private folders, private files, this launch's port and token.
    const QString agent = app.appSupportFolder() + QStringLiteral("/Agent");
    const QString manifestPath = agent + QStringLiteral("/connection.json");
    const QString skillPath = agent + QStringLiteral("/brintovale-local-transcription/SKILL.md");
    // Polled, since the log line about the listener does not say that the files are already
    // written.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(manifestPath) && QFileInfo::exists(skillPath); }, 10000));
    EXPECT_EQ(modeOf(agent), 0700u);
    EXPECT_EQ(modeOf(manifestPath), 0600u);
    EXPECT_EQ(modeOf(skillPath), 0600u);
    QFile manifestFile(manifestPath);
    ASSERT_TRUE(manifestFile.open(QIODevice::ReadOnly));
    const QJsonObject manifest = QJsonDocument::fromJson(manifestFile.readAll()).object();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    EXPECT_EQ(manifest.value("baseURL").toString(), base);
    const QString authorization = QStringLiteral("Authorization: ") + manifest.value("authorizationHeader").toString();
    EXPECT_TRUE(manifest.value("authorizationHeader").toString().startsWith("Bearer "));
    // Skips the 7 characters of "Bearer " so that the token alone is searched for, with or without
    // its prefix in the log.
    EXPECT_FALSE(app.logText().contains(manifest.value("authorizationHeader").toString().mid(7)))
        << "the token never reaches the log";

    // The same address is asked without and then with the token, so the 401 can only come from the
    // missing header.
    EXPECT_EQ(curl({base + "/api/v1/health"}).status, 401);
    const HTTPReply health = curl({"-H", authorization, base + "/api/v1/health"});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body.value("status").toString(), "ok");

    const QString audio = makeTempDir(QStringLiteral("agent-audio"));
    const QString byCompanion = audio + "/by-companion.wav";
    const QString byCurl = audio + "/by-curl.wav";
    writeFloatWav(byCompanion, tone(2.0));
    writeFloatWav(byCurl, tone(2.5, 330));

    // The companion finds the connection file by the same rule as the application.
    Companion mcp;
    ASSERT_TRUE(mcp.start(app.environment()));
    // MCP wants this order: the initialize request, its reply, then the initialized notification,
    // and only after that the other requests.
    const QJsonObject init = mcp.call("initialize", {{"protocolVersion", "2025-06-18"},
                                                     {"capabilities", QJsonObject{}},
                                                     {"clientInfo", QJsonObject{{"name", "e2e"}, {"version", "1"}}}});
    EXPECT_EQ(init.value("result").toObject().value("serverInfo").toObject().value("name").toString(), "Brintovale");
    mcp.notify("notifications/initialized");
    // An exact count, to be changed together with the companion's list of tools.
    EXPECT_EQ(mcp.call("tools/list", {}).value("result").toObject().value("tools").toArray().size(), 4);
    EXPECT_FALSE(mcp.tool("brintovale_health", {}).value("isError").toBool(true));
    // The two submissions use different files and different idempotency keys, so each stands for a
    // job of its own.
    const QJsonObject submitted =
        mcp.tool("brintovale_transcribe", {{"filePath", byCompanion}, {"idempotencyKey", "e2e-mcp"}});
    ASSERT_FALSE(submitted.value("isError").toBool(true)) << QJsonDocument(submitted).toJson().toStdString();
    const QString mcpJob = submitted.value("structuredContent").toObject().value("jobId").toString();
    ASSERT_FALSE(mcpJob.isEmpty());

    // The same service over plain HTTP.
    const QString body = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"filePath", byCurl}, {"idempotencyKey", "e2e-curl"}}).toJson(QJsonDocument::Compact));
    // Passing the body as one argument without a shell means that no quoting of the JSON is
    // needed.
    const HTTPReply posted = curl({"-X", "POST", "-H", authorization, "-H", "Content-Type: application/json", "-d", body,
                                   QString(base + "/api/v1/transcribe")});
    // Either success status will do; what counts is the job id read next.
    ASSERT_TRUE(posted.status == 200 || posted.status == 201) << posted.status;
    const QString curlJob = posted.body.value("jobId").toString();
    ASSERT_FALSE(curlJob.isEmpty());

    QString mcpStatus, curlStatus;
    // Each round asks about both jobs, each over the road it was submitted on. A failed job also
    // ends the wait, so the test does not sit out the 120 seconds; the comparisons after it then
    // report the failure.
    EXPECT_TRUE(waitUntil([&] {
        mcpStatus = mcp.tool("brintovale_get_job", {{"jobId", mcpJob}})
                        .value("structuredContent").toObject().value("status").toString();
        curlStatus = curl({"-H", authorization, base + "/api/v1/jobs/" + curlJob}).body.value("status").toString();
        if (mcpStatus == "failed" || curlStatus == "failed")
            return true;
        return mcpStatus == "completed" && curlStatus == "completed";
    }, 120000)) << "companion job " << mcpStatus.toStdString() << ", curl job " << curlStatus.toStdString();
    // The log is attached here because the status alone would not tell why a job failed.
    EXPECT_EQ(mcpStatus, "completed") << app.logText().toStdString();
    EXPECT_EQ(curlStatus, "completed");

    // The text is read through the companion for its own job; for the curl job the completed
    // status is enough.
    const QJsonObject result = mcp.tool("brintovale_get_result", {{"jobId", mcpJob}, {"format", "text"}});
    EXPECT_TRUE(result.value("structuredContent").toObject().value("text").toString().contains(kTranscript))
        << QJsonDocument(result).toJson().toStdString();
    EXPECT_EQ(mcp.finish(), 0) << "end of input ends the companion";

    // Quit: the files that carry the token go with the listener.
    app.sendSignal(SIGTERM);
    // Exit code 0 shows that SIGTERM was handled as an orderly quit, which is what gives the
    // application the chance to remove the files.
    EXPECT_EQ(app.waitForExit(8000), 0);
    EXPECT_FALSE(QFileInfo::exists(manifestPath));
    EXPECT_FALSE(QFileInfo::exists(skillPath));

    // A crash leaves the connection file behind; a program that then takes the port
    // (answering whatever it is asked) is sent nothing by the companion.
    AppUnderTest crashed;
    // The same options mean the same home and the same port, so the connection file that is left
    // behind points at the address taken over below.
    ASSERT_TRUE(crashed.start(o));
    ASSERT_TRUE(crashed.waitForLog(QStringLiteral("API server listening on 127.0.0.1:%1").arg(port), 20000))
        << crashed.logText().toStdString();
    // The first run's file was checked to be gone, so the one awaited here belongs to this run.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(manifestPath); }, 10000));
    // SIGKILL cannot be caught, so no cleanup code runs. The wait after it matters: the port must
    // be released before the fake server can bind it.
    crashed.sendSignal(SIGKILL);
    crashed.waitForExit(8000);
    // Without the leftover file the refusal below would prove nothing, as the companion would have
    // no address to try.
    ASSERT_TRUE(QFileInfo::exists(manifestPath));
    FakeHttpServer squatter(port);
    // Answers like a healthy service, so a companion that judged by the reply alone would be taken
    // in.
    squatter.setDefaultResponse(FakeHttpResponse::json(QJsonObject{{"status", "ok"}, {"apiVersion", "v1"}}));
    Companion late;
    // The dead process's environment leads the companion to the same home and so to the leftover
    // file.
    ASSERT_TRUE(late.start(crashed.environment()));
    late.call("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", QJsonObject{}},
                             {"clientInfo", QJsonObject{{"name", "e2e"}, {"version", "1"}}}});
    late.notify("notifications/initialized");
    const QJsonObject refused = late.tool("brintovale_transcribe", {{"filePath", byCompanion}, {"idempotencyKey", "late"}});
    EXPECT_TRUE(refused.value("isError").toBool()) << QJsonDocument(refused).toJson().toStdString();
    EXPECT_EQ(refused.value("structuredContent").toObject().value("error").toString(),
              "Brintovale connection information is unavailable.");
    // The refusal alone is not enough: a single request, even a health check, could already have
    // carried the token to the wrong program.
    EXPECT_EQ(squatter.requestCount(), 0) << "the squatter was sent a request";
    EXPECT_EQ(late.finish(), 0);
}

// Without the speaker models a speaker job is refused where it is submitted, over
// the local API and through the companion alike, with the missing model named and
// where it is downloaded; no job is made, so nothing gets labels from elsewhere.
TEST(AgentEndToEnd, aSpeakerJobWithoutTheSpeakerModelsIsRefusedOverCurlAndTheCompanion)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
    BRINTOVALE_REQUIRE_SERVICE("curl", !QStandardPaths::findExecutable("curl").isEmpty());
    const QString home = makeTempDir(QStringLiteral("agent-home"));
    AppUnderTest::installStandInModel(home);
    // Only the speaker models are left out. The aligner is present, so the refusal has to name one
    // model and not the other.
    installStandInCompanionModels(home, false);
    const quint16 port = freePort();
    AppUnderTest app;
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
    o.extraEnv.insert(QStringLiteral("BRINTOVALE_TEST_LOCAL_API_PORT"), QString::number(port));
    ASSERT_TRUE(app.start(o));
    // Waits for the check to finish, since the refusal must come from a known missing model and
    // not from a check that is still running.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("companion models checked: pyannoteDiarization=missing qwen3ForcedAligner=ready"), 60000))
        << app.logText().toStdString();
    const QString manifestPath = app.appSupportFolder() + QStringLiteral("/Agent/connection.json");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(manifestPath); }, 20000));
    QFile manifestFile(manifestPath);
    ASSERT_TRUE(manifestFile.open(QIODevice::ReadOnly));
    const QJsonObject manifest = QJsonDocument::fromJson(manifestFile.readAll()).object();
    const QString base = manifest.value("baseURL").toString();
    const QString authorization = QStringLiteral("Authorization: ") + manifest.value("authorizationHeader").toString();

    const QString audio = makeTempDir(QStringLiteral("agent-audio")) + "/meeting.wav";
    writeFloatWav(audio, tone(2.0));
    // True if the message names the missing model and the page to get it from, and does not name
    // the aligner, which is installed. Both roads are held to the same test.
    auto namesTheDownload = [](const QString &message) {
        return message.contains(QStringLiteral("Pyannote Diarization")) && message.contains(QStringLiteral("File Transcription page"))
            && !message.contains(QStringLiteral("Qwen3 Forced Aligner"));
    };
    // The identifySpeakers flag is what makes this job need the speaker models.
    const QJsonObject body{{"filePath", audio}, {"identifySpeakers", true}, {"idempotencyKey", "no-speaker-models"}};
    const HTTPReply refused = curl({"-H", authorization, "-H", "Content-Type: application/json", "-X", "POST", "--data",
                                    QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                    base + "/api/v1/transcribe"});
    // The body is printed on a mismatch, because its code and error fields tell which refusal came
    // instead.
    EXPECT_EQ(refused.status, 503) << QJsonDocument(refused.body).toJson().toStdString();
    EXPECT_EQ(refused.body.value("code").toString(), "models_missing");
    EXPECT_TRUE(namesTheDownload(refused.body.value("error").toString())) << refused.body.value("error").toString().toStdString();

    Companion mcp;
    ASSERT_TRUE(mcp.start(app.environment()));
    mcp.call("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", QJsonObject{}},
                            {"clientInfo", QJsonObject{{"name", "e2e"}, {"version", "1"}}}});
    mcp.notify("notifications/initialized");
    const QJsonObject byCompanion = mcp.tool(
        "brintovale_transcribe", {{"filePath", audio}, {"idempotencyKey", "no-speaker-models-mcp"}, {"identifySpeakers", true}});
    // The default for isError is false here, so an empty answer after a timeout does not pass as a
    // refusal.
    EXPECT_TRUE(byCompanion.value("isError").toBool()) << QJsonDocument(byCompanion).toJson().toStdString();
    const QJsonObject said = byCompanion.value("structuredContent").toObject();
    EXPECT_EQ(said.value("code").toString(), "models_missing") << QJsonDocument(byCompanion).toJson().toStdString();
    EXPECT_TRUE(namesTheDownload(said.value("error").toString())) << QJsonDocument(byCompanion).toJson().toStdString();
    EXPECT_EQ(mcp.finish(), 0);

    // No job was made on either road, and no diarizer ran.
    QFile jobs(app.appSupportFolder() + QStringLiteral("/AgentJobs/jobs.json"));
    // A missing jobs file is fine, as no job was made. If there is one, neither submission may
    // appear in it; both used the same recording, so one search covers both.
    if (jobs.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(jobs.readAll().contains("meeting.wav"));
    }
    EXPECT_FALSE(app.logText().contains(QStringLiteral("Agent API transcribe accepted"))) << app.logText().toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}
