#include "Models/L10n.h"
#include "Services/FileJobs/FileWorkers.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/LocalAPI/LocalAPIConnectionService.h"
#include "Services/LocalAPI/LocalAPIServer.h"
#include "Services/LocalAPI/TranscriptionAPIRouter.h"
#include "tests/Support/HostileMediaFixtures.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/MainThreadWatch.h"
#include "tests/Support/StallingMount.h"
#include "tests/Support/TestSupport.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QJsonObject>
#include <QPromise>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QRegularExpression>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace brintovale;
using namespace brintovale::test;
using Server = LocalAPIServer;

namespace {

QFuture<Server::HTTPResponse> readyResponse(Server::HTTPResponse r)
{
    QPromise<Server::HTTPResponse> p;
    auto f = p.future();
    p.start();
    p.addResult(r);
    p.finish();
    return f;
}

// Sends raw bytes (in pieces, with pauses) and reads until the server closes.
QByteArray exchange(quint16 port, const QList<QByteArray> &pieces, int pauseMs = 30)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    for (const QByteArray &piece : pieces) {
        socket.write(piece);
        socket.flush();
        QElapsedTimer t;
        t.start();
        waitUntil([&] { return t.elapsed() >= pauseMs; }, pauseMs + 100);
    }
    QByteArray reply;
    waitUntil([&] {
        reply += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 5000);
    reply += socket.readAll();
    return reply;
}

struct EchoServer {
    Server server{0};
    int calls = 0;
    Server::HTTPRequest last;
    EchoServer()
    {
        auto echo = [this](const Server::HTTPRequest &r) {
            ++calls;
            last = r;
            return readyResponse(Server::HTTPResponse::json(QByteArray::number(r.body ? r.body->size() : -1), 200));
        };
        server.addRoute("GET", "/api/v1/health", echo);
        server.addRoute("POST", "/echo", echo);
        server.addRoute("GET", "/api/v1/jobs/*", echo);
        bool ready = false;
        server.onStateChange = [&ready](bool ok) { ready = ok; };
        server.start();
        EXPECT_TRUE(waitUntil([&] { return ready; }));
        server.onStateChange = nullptr;
    }
    quint16 port() const { return server.port(); }
};

QByteArray post(qsizetype total, const QByteArray &extraHeaders = {})
{
    QByteArray head = "POST /echo HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n";
    return head + QByteArray(total - head.size(), 'a');
}

} // namespace

TEST(LocalAPIServer, sizeLimitsAndTheExactReplyHead)
{
    EchoServer s;
    const QByteArray ok = exchange(s.port(), {post(65536)});
    EXPECT_TRUE(ok.startsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "));
    EXPECT_TRUE(ok.contains("\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(s.calls, 1);
    const QByteArray big = exchange(s.port(), {post(65537)});
    EXPECT_TRUE(big.startsWith("HTTP/1.1 413 Payload Too Large\r\n")) << big.toStdString();
    EXPECT_TRUE(big.endsWith(R"({"code":"request_too_large","error":"Request body too large"})"));
    EXPECT_EQ(s.calls, 1);
    // A declared length over the cap is refused before any body byte.
    const QByteArray declared = exchange(s.port(), {"POST /echo HTTP/1.1\r\nCONTENT-LENGTH: 70000\r\n\r\n"});
    EXPECT_TRUE(declared.startsWith("HTTP/1.1 413 ")) << declared.toStdString();
}

TEST(LocalAPIServer, splitBodiesLfOnlyHeadsAndRouting)
{
    EchoServer s;
    const QByteArray split = exchange(s.port(), {"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + QByteArray(40, 'x'),
                                                 QByteArray(60, 'y')});
    EXPECT_TRUE(split.endsWith("\r\n\r\n100")) << split.toStdString();
    EXPECT_EQ(s.calls, 1);
    for (const QByteArray &length : {QByteArray("abc"), QByteArray("0"), QByteArray("-5")}) {
        exchange(s.port(), {"POST /echo HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n"});
    }
    EXPECT_EQ(s.calls, 4) << "lengths that do not parse, 0 or negative dispatch at once";

    // LF-only lines never complete a head: closing gets no reply.
    QTcpSocket lf;
    lf.connectToHost(QHostAddress::LocalHost, s.port());
    ASSERT_TRUE(waitUntil([&] { return lf.state() == QAbstractSocket::ConnectedState; }));
    lf.write("GET /api/v1/health HTTP/1.1\nHost: x\n\n");
    lf.flush();
    drainEvents();
    QThread::msleep(50);
    drainEvents();
    EXPECT_EQ(s.calls, 4);
    lf.disconnectFromHost();

    const QByteArray lower = exchange(s.port(), {"get /api/v1/health?x=1 HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(lower.startsWith("HTTP/1.1 200 "));
    EXPECT_EQ(s.last.path, "/api/v1/health");
    EXPECT_TRUE(exchange(s.port(), {"GET /api/v1/jobs/ HTTP/1.1\r\n\r\n"}).startsWith("HTTP/1.1 200 "));
    // A 404 does not repeat the path: a token put in it is not sent back.
    const QByteArray noPrefix = exchange(s.port(), {"GET /api/v1/token-5EC2E7 HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(noPrefix.startsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(noPrefix.endsWith(R"({"code":"request_failed","error":"Not found"})")) << noPrefix.toStdString();
    EXPECT_FALSE(noPrefix.contains("5EC2E7"));
    EXPECT_TRUE(exchange(s.port(), {"POST /api/v1/jobs/x HTTP/1.1\r\n\r\n"}).startsWith("HTTP/1.1 404 "));
    const QByteArray invalid = exchange(s.port(), {"GET /echo\xff HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(invalid.startsWith("HTTP/1.1 404 ")) << "invalid UTF-8 becomes GET /";
    EXPECT_EQ(Server::reasonPhrase(418), "Unknown");
}

// 200 holders at once, half idle and half trickling: a normal request is still served.
TEST(LocalAPIServer, idleAndSlowConnectionsDoNotHoldTheServer)
{
    EchoServer s;
    s.server.idleTimeout = std::chrono::milliseconds(300);
    s.server.requestDeadline = std::chrono::milliseconds(800);
    QList<QTcpSocket *> holders;
    for (int i = 0; i < 200; ++i) {
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, s.port());
        holders.append(socket);
    }
    ASSERT_TRUE(waitUntil([&] { return s.server.openConnections() == 200; }));
    for (int i = 0; i < 100; ++i)
        holders[i]->write("G"); // the slow half starts a request and trickles
    QElapsedTimer t;
    t.start();
    const QByteArray reply = exchange(s.port(), {"GET /api/v1/health HTTP/1.1\r\n\r\n"}, 0);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 "));
    EXPECT_LT(t.elapsed(), 1000);
    for (int k = 0; k < 5; ++k) {
        for (int i = 0; i < 100; ++i)
            holders[i]->write("E");
        QThread::msleep(200);
        drainEvents();
    }
    EXPECT_TRUE(waitUntil([&] { return s.server.openConnections() == 0; }, 3000)) << "the deadline closes them";
    qDeleteAll(holders);
}

// A handler that never answers (a check stuck on a file) still gets its request an
// answer at the deadline; its late result is dropped.
TEST(LocalAPIServer, aDispatchedRequestIsAnsweredAtTheDeadline)
{
    EchoServer s;
    s.server.requestDeadline = std::chrono::milliseconds(700);
    auto never = std::make_shared<QPromise<Server::HTTPResponse>>();
    never->start();
    s.server.addRoute("GET", "/stuck", [never](const Server::HTTPRequest &) { return never->future(); });
    QElapsedTimer t;
    t.start();
    const QByteArray reply = exchange(s.port(), {"GET /stuck HTTP/1.1\r\n\r\n"}, 0);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("\"code\":\"request_timeout\"")) << reply.toStdString();
    EXPECT_GE(t.elapsed(), 600);
    EXPECT_LT(t.elapsed(), 3000);
    never->addResult(Server::HTTPResponse::json("{}", 200));
    never->finish();
    drainEvents();
    EXPECT_TRUE(waitUntil([&] { return s.server.openConnections() == 0; }));

    // A handler that claimed its answer before the deadline (it made what cannot be
    // undone) is the one that answers, however late; its work is not told to stop.
    bool stopped = false;
    s.server.addRoute("GET", "/claimed", [&stopped](const Server::HTTPRequest &r) {
        EXPECT_TRUE(r.answer->claim());
        r.answer->expiry().onCancel([&stopped] { stopped = true; });
        auto late = std::make_shared<QPromise<Server::HTTPResponse>>();
        late->start();
        QTimer::singleShot(1200, [late] {
            late->addResult(Server::HTTPResponse::json("{\"made\":true}", 201));
            late->finish();
        });
        return late->future();
    });
    t.restart();
    const QByteArray claimed = exchange(s.port(), {"GET /claimed HTTP/1.1\r\n\r\n"}, 0);
    EXPECT_TRUE(claimed.startsWith("HTTP/1.1 201 ")) << claimed.toStdString();
    EXPECT_TRUE(claimed.endsWith("{\"made\":true}")) << claimed.toStdString();
    EXPECT_GE(t.elapsed(), 1100);
    EXPECT_FALSE(stopped);
}

// A reply written just before the connection's own deadline goes out whole to a
// peer that reads it: the deadline ends connections without a request, not the
// answer to one (and the timeout's own 503 is not cut off by it either).
TEST(LocalAPIServer, aReplyStillGoingOutAtTheConnectionsDeadlineArrivesWhole)
{
    EchoServer s;
    s.server.requestDeadline = std::chrono::milliseconds(400);
    const QByteArray body(8 * 1024 * 1024, 'x');
    s.server.addRoute("GET", "/late", [&body](const Server::HTTPRequest &) {
        auto late = std::make_shared<QPromise<Server::HTTPResponse>>();
        late->start();
        QTimer::singleShot(370, Qt::PreciseTimer, [late, &body] {
            late->addResult(Server::HTTPResponse::json(body, 200));
            late->finish();
        });
        return late->future();
    });
    const QByteArray reply = exchange(s.port(), {"GET /late HTTP/1.1\r\n\r\n"}, 0);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 ")) << reply.left(200).toStdString();
    EXPECT_TRUE(reply.endsWith(body.right(64)));
    EXPECT_GT(reply.size(), body.size());
}

// At the cap the oldest holder without a request gives way to a new connection.
TEST(LocalAPIServer, aFullServerMakesRoomForANewRequest)
{
    EchoServer s;
    s.server.maxConnections = 20;
    QList<QTcpSocket *> holders;
    for (int i = 0; i < 20; ++i) {
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, s.port());
        holders.append(socket);
    }
    ASSERT_TRUE(waitUntil([&] { return s.server.openConnections() == 20; }));
    const QByteArray reply = exchange(s.port(), {"GET /api/v1/health HTTP/1.1\r\n\r\n"}, 0);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 ")) << reply.toStdString();
    EXPECT_LE(s.server.openConnections(), 20);
    qDeleteAll(holders);
}

namespace {

struct Router {
    QString root = freshTestRoot();
    QString token = LocalAPIConnectionService::makeAccessToken();
    bool engineReady = false;
    TranscriptionJobManager manager;
    Server server{0};
    TranscriptionAPIRouter router;

    static TranscriptionJobManager::Configuration config(const QString &root, bool durableList)
    {
        TranscriptionJobManager::Configuration c;
        c.spoolDirectory = root + "/AgentJobs/Audio";
        c.foregroundIsBusy = [] { return true; }; // jobs stay queued
        if (!durableList) // no wait for the disk's flush, which a busy machine can make long
            c.writeList = [](const QString &path, const QByteArray &bytes) {
                QFile f(path);
                if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
                    throw std::runtime_error("write failed");
            };
        return c;
    }
    explicit Router(bool durableList = true)
        : manager(config(root, durableList)), router(&manager, token, [this] { return engineReady; })
    {
        router.registerRoutes(server);
        bool ready = false;
        server.onStateChange = [&ready](bool ok) { ready = ok; };
        server.start();
        EXPECT_TRUE(waitUntil([&] { return ready; }));
        server.onStateChange = nullptr;
    }
    std::pair<int, QJsonObject> call(const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                                     QByteArray headers = {})
    {
        if (headers.isNull())
            headers = "Authorization: Bearer " + token.toUtf8() + "\r\nContent-Type: application/json\r\n";
        const QByteArray reply = exchange(server.port(), {method + " " + path + " HTTP/1.1\r\n" + headers
                                                          + "Content-Length: " + QByteArray::number(body.size())
                                                          + "\r\n\r\n" + body},
                                          0);
        const int status = reply.mid(9, 3).toInt();
        return {status, QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object()};
    }
    QByteArray auth() const { return "Authorization: Bearer " + token.toUtf8() + "\r\n"; }
};

} // namespace

TEST(TranscriptionRoutes, errorTableOfTheSubmissionRoute)
{
    Router r;
    const QString dir = makeTempDir(QStringLiteral("routes"));
    writeFloatWav(dir + "/a.wav", tone(1));
    QFile text(dir + "/notes.txt");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio");
    text.close();
    struct Case {
        const char *what;
        QByteArray headers;
        QByteArray body;
        int status;
        QString code;
    };
    const QByteArray json = "Content-Type: application/json\r\n";
    const Case cases[] = {
        {"401 before 415", "Content-Type: text/plain\r\n", "{}", 401, "unauthorized"},
        {"lower-case bearer", "Authorization: bearer " + r.token.toUtf8() + "\r\n" + json, "{}", 401, "unauthorized"},
        {"two spaces", "Authorization: Bearer  " + r.token.toUtf8() + "\r\n" + json, "{}", 401, "unauthorized"},
        {"no content type", r.auth(), "{}", 415, "unsupported_media_type"},
        {"array body", r.auth() + json, "[]", 400, "request_failed"},
        {"wrong flag type", r.auth() + json, R"({"filePath":"/a","includeTimestamps":"yes"})", 400, "request_failed"},
        {"empty path", r.auth() + json, R"({"filePath":""})", 400, "request_failed"},
        {"relative path", r.auth() + json, R"({"filePath":"a.wav"})", 400, "invalid_file_path"},
        {"tilde path", r.auth() + json, R"({"filePath":"~/a.wav"})", 404, "file_not_found"},
        {"directory", r.auth() + json, ("{\"filePath\":\"" + dir + "\"}").toUtf8(), 400, "invalid_file_path"},
        // A NUL ends the name at the system call: "a.wav\0.txt" would open a.wav.
        {"NUL in the path", r.auth() + json, ("{\"filePath\":\"" + dir + "/a.wav\\u0000.txt\"}").toUtf8(), 400,
         "invalid_file_path"},
        {"line break in the path, keyed", r.auth() + json,
         ("{\"filePath\":\"" + dir + "/a.wav\\n\",\"idempotencyKey\":\"k6\"}").toUtf8(), 400, "invalid_file_path"},
        {"text file", r.auth() + json, ("{\"filePath\":\"" + dir + "/notes.txt\"}").toUtf8(), 415, "unsupported_media"},
        {"missing, blank key", r.auth() + json, ("{\"filePath\":\"" + dir + "/gone.wav\",\"idempotencyKey\":\"  \"}").toUtf8(),
         404, "file_not_found"},
        {"missing, unknown key", r.auth() + json, ("{\"filePath\":\"" + dir + "/gone.wav\",\"idempotencyKey\":\"k9\"}").toUtf8(),
         404, "file_not_found"},
        // A path through a missing folder names a file all the same: it is checked as such.
        {"text file via a missing folder, keyed", r.auth() + json,
         ("{\"filePath\":\"/no-such-dir/.." + dir + "/notes.txt\",\"idempotencyKey\":\"k8\"}").toUtf8(), 415,
         "unsupported_media"},
        {"folder via a missing folder, keyed", r.auth() + json,
         ("{\"filePath\":\"/no-such-dir/.." + dir + "\",\"idempotencyKey\":\"k7\"}").toUtf8(), 400,
         "invalid_file_path"},
    };
    for (const Case &c : cases) {
        const auto [status, body] = r.call("POST", "/api/v1/transcribe", c.body, c.headers);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(body.value("code").toString(), c.code) << c.what;
    }

    const QByteArray submit = ("{\"filePath\":\"" + dir + "/a.wav\",\"idempotencyKey\":\"k1\"}").toUtf8();
    const auto [created, first] = r.call("POST", "/api/v1/transcribe", submit,
                                         "X-Brintovale-Agent-Token: " + r.token.toUtf8() + "  \r\nAuthorization: wrong\r\n" + json);
    EXPECT_EQ(created, 201);
    EXPECT_EQ(first.value("status"), "queued");
    EXPECT_EQ(first.value("duplicate"), false);
    EXPECT_EQ(first.value("options").toObject().value("includeTimestamps"), false);
    QFile::remove(dir + "/a.wav");
    const auto [again, duplicate] = r.call("POST", "/api/v1/transcribe", submit);
    EXPECT_EQ(again, 200) << "a missing file with an owned key joins the job";
    EXPECT_EQ(duplicate.value("jobId"), first.value("jobId"));
    EXPECT_EQ(duplicate.value("duplicate"), true);
    const auto [conflict, body409] = r.call("POST", "/api/v1/transcribe",
                                            ("{\"filePath\":\"" + dir + "/a.wav\",\"idempotencyKey\":\"k1\",\"identifySpeakers\":true}").toUtf8());
    EXPECT_EQ(conflict, 409);
    EXPECT_EQ(body409.value("code"), "idempotency_conflict");
}

TEST(TranscriptionRoutes, jobAndHealthRoutes)
{
    const QString saved = L10n::language();
    L10n::setLanguage(QStringLiteral("zh"));
    Router r;
    const QString dir = makeTempDir(QStringLiteral("jobs"));
    writeFloatWav(dir + "/a.wav", tone(1));
    const auto [created, submitted] =
        r.call("POST", "/api/v1/transcribe", ("{\"filePath\":\"" + dir + "/a.wav\"}").toUtf8());
    ASSERT_EQ(created, 201);
    const QString id = submitted.value("jobId").toString();
    EXPECT_EQ(r.call("GET", "/api/v1/jobs/", {}, r.auth()).first, 400);
    EXPECT_EQ(r.call("GET", "/api/v1/jobs/nope", {}, r.auth()).first, 400);
    const auto [ok, job] = r.call("GET", ("/api/v1/jobs/" + id.toLower() + "/extra").toUtf8(), {}, r.auth());
    EXPECT_EQ(ok, 200);
    EXPECT_EQ(job.value("jobId"), id);
    EXPECT_EQ(job.value("status"), "queued");
    EXPECT_EQ(job.value("audioRetained"), true);
    for (const char *absent : {"errorCode", "error", "result", "outputMarkdownPath", "completedAt"})
        EXPECT_FALSE(job.contains(absent)) << absent;
    const QString unknown = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto [missing, notFound] = r.call("GET", ("/api/v1/jobs/" + unknown).toUtf8(), {}, r.auth());
    EXPECT_EQ(missing, 404);
    EXPECT_EQ(notFound.value("error").toString(), QString("Job not found: " + unknown.toUpper()));

    auto [status, health] = r.call("GET", "/api/v1/health", {}, r.auth());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(health.value("engineReady"), false);
    EXPECT_EQ(health.value("model"), "Qwen3-ASR 0.6B (4-bit)");
    EXPECT_EQ(health.value("activeJobStatus"), "queued");

    // The waiting job's progress text reads in the interface language, whatever
    // language it was kept in.
    EXPECT_EQ(health.value("activeJobDescription"), QStringLiteral("等待当前语音转写完成后开始导入转写"));
    L10n::setLanguage(QStringLiteral("en"));
    const QString waiting = QStringLiteral("File transcription starts when the current voice transcription finishes");
    EXPECT_EQ(r.call("GET", ("/api/v1/jobs/" + id).toUtf8(), {}, r.auth()).second.value("progressDescription"), waiting);
    EXPECT_EQ(r.call("GET", "/api/v1/health", {}, r.auth()).second.value("activeJobDescription"), waiting);
    L10n::setLanguage(saved);
    r.engineReady = true;
    EXPECT_EQ(r.call("GET", "/api/v1/health", {}, r.auth()).second.value("engineReady"), true);
    EXPECT_EQ(r.call("GET", "/api/v1/health", {}, "X-Other: 1\r\n").first, 401);
}

// A speaker job's answer carries the count beside its result and inside it; a job that
// did not ask, or one finished before the count existed, answers as it always did.
TEST(TranscriptionRoutes, aJobsAnswerCarriesTheSpeakerCountOnlyWhenItsResultHasOne)
{
    JobSnapshot job;
    job.operationID = QUuid::createUuid();
    job.createdAt = QDateTime::currentDateTimeUtc();
    job.status = ImportedTranscriptionJobStatus::completed;
    const QJsonObject bare = QJsonDocument::fromJson(TranscriptionAPIRouter::jobResponse(job)).object();
    EXPECT_FALSE(bare.contains("speakerCount"));
    job.result = RecognitionResult::fromText(QStringLiteral("words"));
    const QJsonObject older = QJsonDocument::fromJson(TranscriptionAPIRouter::jobResponse(job)).object();
    EXPECT_FALSE(older.contains("speakerCount"));
    EXPECT_FALSE(older.value("result").toObject().contains("speakerCount"));
    job.result->speakerCount = 0;
    const QJsonObject counted = QJsonDocument::fromJson(TranscriptionAPIRouter::jobResponse(job)).object();
    EXPECT_EQ(counted.value("speakerCount").toInt(-1), 0);
    EXPECT_EQ(counted.value("result").toObject().value("speakerCount").toInt(-1), 0);
    QStringList before = older.keys(), after = counted.keys();
    after.removeOne("speakerCount");
    EXPECT_EQ(before, after) << "a field added, none renamed or dropped";
}

// The server proves it knows this launch's token without being shown it, for the port
// it was asked on; a malformed challenge is refused.
TEST(TranscriptionRoutes, theIdentityRouteAnswersAChallengeWithTheKeyedHash)
{
    Router r;
    const QByteArray challenge = QByteArray(32, '\x5a').toHex();
    const QByteArray plain = "Content-Type: application/json\r\n";
    const auto [status, answer] = r.call("POST", "/api/v1/identity", "{\"challenge\":\"" + challenge + "\"}", plain);
    EXPECT_EQ(status, 200);
    const QByteArray message = "brintovale-local-api-identity:v1\n127.0.0.1:" + QByteArray::number(r.server.port()) + "\n" + challenge;
    EXPECT_EQ(answer.value("proof").toString().toLatin1(),
              QMessageAuthenticationCode::hash(message, r.token.toUtf8(), QCryptographicHash::Sha256).toHex());
    EXPECT_FALSE(QJsonDocument(answer).toJson().contains(r.token.toUtf8()));
    for (const QByteArray &bad : QList<QByteArray>{"{}", QByteArray("{\"challenge\":\"") + challenge.toUpper() + "\"}",
                                  QByteArray("{\"challenge\":\"") + challenge.left(63) + "\"}", QByteArray("x")})
        EXPECT_EQ(r.call("POST", "/api/v1/identity", bad, plain).first, 400) << bad.toStdString();
}

TEST(ConnectionService, agentFilesAreOwnerOnlyWhileListeningAndGoneAfter)
{
    const QString root = freshTestRoot();
    const QString agent = root + "/Agent";
    QDir().mkpath(agent + "/brintovale-local-transcription");
    ::chmod(QFile::encodeName(agent).constData(), 0755);
    bool running = false;
    LocalAPIConnectionService::Ports ports;
    ports.setServerRunning = [&](bool r) { running = r; };
    ports.outputDirectory = [] { return QStringLiteral("/out"); };
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = root + "/AgentJobs/Audio";
    ports.jobManagerFactory = [config] { return new TranscriptionJobManager(config); };
    int bound = 0;
    ports.onJobManagerCreated = [&](TranscriptionJobManager *) { ++bound; };
    LocalAPIConnectionService service(agent, ports);
    EXPECT_EQ(service.ensureTranscriptionJobManager(), service.ensureTranscriptionJobManager());
    EXPECT_EQ(bound, 1);
    service.start(0);
    ASSERT_TRUE(waitUntil([&] { return running; }));
    QFile manifest(agent + "/connection.json");
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    const QJsonObject o = QJsonDocument::fromJson(manifest.readAll()).object();
    EXPECT_EQ(o.size(), 9);
    EXPECT_EQ(o.value("apiVersion"), "v1");
    EXPECT_EQ(o.value("processID").toInteger(), QCoreApplication::applicationPid());
    EXPECT_EQ(o.value("localOnly"), true);
    EXPECT_EQ(o.value("outputDirectory"), "/out");
    const QString header = o.value("authorizationHeader").toString();
    EXPECT_EQ(header.size(), 39);
    EXPECT_TRUE(QRegularExpression("^Bearer [0-9A-F]{32}$").match(header).hasMatch());
    for (const auto &[path, mode] : {std::pair<QString, unsigned>{agent, 0700u},
                                     std::pair<QString, unsigned>{agent + "/brintovale-local-transcription", 0700u},
                                     std::pair<QString, unsigned>{agent + "/connection.json", 0600u},
                                     std::pair<QString, unsigned>{agent + "/brintovale-local-transcription/SKILL.md", 0600u}}) {
        struct stat st{};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        EXPECT_EQ(st.st_mode & 0777, mode) << path.toStdString();
    }
    QFile skill(agent + "/brintovale-local-transcription/SKILL.md");
    ASSERT_TRUE(skill.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(skill.readAll()).count("\n`" + agent + "/connection.json`\n"), 1);

    // A port someone else holds (another user's instance, another program): the service
    // listens on a free port, announces it in its connection file and says who held it.
    bool secondRunning = false;
    LocalAPIConnectionService::Ports ports2 = ports;
    ports2.setServerRunning = [&](bool r) { secondRunning = r; };
    LocalAPIConnectionService second(root + "/Agent2", ports2);
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    EXPECT_TRUE(LocalAPIConnectionService::describePortHolder(holder.serverPort())
                    .contains(QStringLiteral("pid %1,").arg(QCoreApplication::applicationPid())))
        << LocalAPIConnectionService::describePortHolder(holder.serverPort()).toStdString();
    second.start(holder.serverPort());
    ASSERT_TRUE(waitUntil([&] { return secondRunning; }));
    QFile secondManifest(root + "/Agent2/connection.json");
    ASSERT_TRUE(secondManifest.open(QIODevice::ReadOnly));
    const QString baseURL = QJsonDocument::fromJson(secondManifest.readAll()).object().value("baseURL").toString();
    EXPECT_EQ(baseURL, QStringLiteral("http://127.0.0.1:%1").arg(second.server()->port()));
    EXPECT_NE(second.server()->port(), holder.serverPort());
    EXPECT_NE(second.accessToken(), service.accessToken());
    second.stopServer();

    service.stopServer();
    service.clearConnectionFiles();
    EXPECT_FALSE(QFileInfo::exists(agent + "/connection.json"));
    EXPECT_FALSE(QFileInfo::exists(agent + "/brintovale-local-transcription/SKILL.md"));
    const QString english = MCPAgentBootstrap::instruction("/opt/brintovale/brintovale-mcp", "en-US");
    EXPECT_TRUE(english.startsWith("Configure Brintovale local MCP"));
    EXPECT_TRUE(english.endsWith("\n```"));
    EXPECT_TRUE(MCPAgentBootstrap::instruction("/x", "zh").startsWith(QStringLiteral("请为你当前使用的")));
}

// Naming the port's holder looks through every process's descriptors: it reads what
// each names and never looks at the file behind it, which on a share that no longer
// answers would hold the main thread in the kernel.
TEST(ConnectionService, namingAPortsHolderLooksAtNoFileAProcessHoldsOpen)
{
    const QString dir = makeTempDir(QStringLiteral("held-open"));
    StallingMount share;
    share.addFile(QStringLiteral("held.wav"), {QByteArray(64, 'x')});
    BRINTOVALE_START_STALLING_MOUNT(share, dir);
    // Opened before the socket, so its descriptor comes before the holder's in the walk.
    QFile held(share.path("held.wav"));
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const int before = share.lookups();
    EXPECT_TRUE(LocalAPIConnectionService::describePortHolder(holder.serverPort())
                    .contains(QStringLiteral("pid %1,").arg(QCoreApplication::applicationPid())));
    EXPECT_EQ(share.lookups(), before) << "the held file was looked at";
}

// A recording padded with 2 GiB of zeros is answered at once; a file whose read blocks
// (a hung mount, stood in for by a probe reading a FIFO nobody writes) is answered at
// the check's deadline, and the check's late verdict submits nothing.
TEST(TranscriptionRoutes, everySubmissionIsAnsweredInBoundedTime)
{
    Router r;
    const QString dir = makeTempDir(QStringLiteral("bounded"));
    const QString padded = dir + "/padded.wav";
    writeZeroPaddedWav(padded, qint64(2) << 30);
    QElapsedTimer clock;
    clock.start();
    const auto [refused, why] = r.call("POST", "/api/v1/transcribe", ("{\"filePath\":\"" + padded + "\"}").toUtf8());
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(refused, 415);
    EXPECT_EQ(why.value("code"), "unsupported_media");
    EXPECT_TRUE(why.value("error").toString().contains("zero padding")) << why.value("error").toString().toStdString();

    const QString fifo = dir + "/hung";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    std::atomic<bool> probeReturned = false;
    r.router.setAudioProbe([fifo, &probeReturned](const QString &) {
        QFile hung(fifo);
        const bool read = hung.open(QIODevice::ReadOnly) && !hung.read(1).isEmpty(); // blocks
        probeReturned = true;
        return read;
    });
    r.router.setProbeDeadline(std::chrono::milliseconds(800));
    writeFloatWav(dir + "/a.wav", tone(1));
    clock.restart();
    const auto [late, lateBody] = r.call("POST", "/api/v1/transcribe", ("{\"filePath\":\"" + dir + "/a.wav\"}").toUtf8());
    EXPECT_EQ(late, 503);
    EXPECT_EQ(lateBody.value("code"), "request_timeout");
    EXPECT_GE(clock.elapsed(), 700);
    EXPECT_LT(clock.elapsed(), 4000);

    // The stuck read ends; its verdict (audio found) comes after the answer and is dropped.
    QFile writer(fifo);
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
    writer.write("x");
    writer.close();
    ASSERT_TRUE(waitUntil([&] { return probeReturned.load(); }));
    drainEvents();
    EXPECT_TRUE(r.manager.jobs().isEmpty());
}

// Reads that never return (each stood in for by a probe reading a FIFO nobody writes)
// hold more threads than the checks run on, yet a later file is checked and submitted;
// the same stuck file submitted again is answered at once without another thread, and
// the stuck checks are let go once their reads return.
TEST(TranscriptionRoutes, stuckFileChecksStarveNoLaterSubmission)
{
    ASSERT_TRUE(waitUntil([] { return FileWorkers::shared().stuckCount() == 0; })); // earlier tests' checks
    Router r;
    const QString dir = makeTempDir(QStringLiteral("stuck"));
    std::atomic<int> probes = 0;
    r.router.setAudioProbe([&probes](const QString &file) {
        ++probes;
        QFile hung(file + ".fifo");
        if (!hung.exists())
            return true;
        return hung.open(QIODevice::ReadOnly) && !hung.read(1).isEmpty(); // blocks
    });
    r.router.setProbeDeadline(std::chrono::milliseconds(300));
    const auto submit = [&](const QString &file) {
        return r.call("POST", "/api/v1/transcribe", ("{\"filePath\":\"" + file + "\"}").toUtf8());
    };
    QStringList hung;
    for (int i = 0; i < 6; ++i) {
        hung << dir + QStringLiteral("/hung-%1.wav").arg(i);
        writeFloatWav(hung.last(), tone(1));
        ASSERT_EQ(::mkfifo(QFile::encodeName(hung.last() + ".fifo").constData(), 0600), 0);
        const auto [status, body] = submit(hung.last());
        EXPECT_EQ(status, 503) << i;
        EXPECT_EQ(body.value("code"), "request_timeout") << i;
    }
    EXPECT_EQ(FileWorkers::shared().stuckCount(), 6);

    writeFloatWav(dir + "/a.wav", tone(1));
    const auto [created, body] = submit(dir + "/a.wav");
    EXPECT_EQ(created, 201) << body.value("error").toString().toStdString();
    EXPECT_EQ(probes.load(), 7);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(submit(hung.first()).first, 503);
    EXPECT_LT(clock.elapsed(), 250) << "answered before the deadline";
    EXPECT_EQ(probes.load(), 7) << "no second thread for a file already stuck";

    for (const QString &file : std::as_const(hung)) {
        QFile writer(file + ".fifo");
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        writer.write("x");
    }
    EXPECT_TRUE(waitUntil([] { return FileWorkers::shared().stuckCount() == 0; }));
    drainEvents();
    EXPECT_EQ(r.manager.jobs().size(), 1) << "late verdicts submit nothing";
}

// As many stuck checks as the workers hold in all, spread over mounts that stopped
// answering: a file on a healthy disk is then refused at once with a reply that blames
// the other disks, not the file, and is taken again once the stuck reads return.
TEST(TranscriptionRoutes, withTheWorkersFullOfStuckReadsASubmissionIsRefusedAsBusyNotAsItsFile)
{
    FileWorkers &workers = FileWorkers::shared();
    ASSERT_TRUE(waitUntil([&] { return workers.stuckCount() == 0; }, 30000)); // earlier tests' checks
    Router r;
    const QString dir = makeTempDir(QStringLiteral("busy"));
    QStringList dead;
    for (const char *point : {"/proc", "/sys", "/dev", "/dev/shm", "/dev/pts", "/run", "/sys/fs/cgroup"}) {
        const QString mount = QString::fromLatin1(point);
        if (FileWorkers::mountOf(mount + "/x") == mount && FileWorkers::mountOf(dir) != mount)
            dead << mount;
    }
    const int mounts = FileWorkers::kMostStuck / FileWorkers::kMostPerMount;
    ASSERT_GE(dead.size(), mounts) << "the test needs " << mounts << " mounts of their own";
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // Long enough for every one to get a thread: running work turns slow and makes room.
    const FileWorkers::Limits limits{std::chrono::milliseconds(FileWorkers::kMostStuck / FileWorkers::kRunning * 500)};
    std::vector<QFuture<int>> stuck;
    for (int m = 0; m < mounts; ++m)
        for (int i = 0; i < FileWorkers::kMostPerMount; ++i)
            stuck.push_back(workers.run<int>(dead.at(m) + QStringLiteral("/hung-%1").arg(i), limits,
                                             [&](FileWorkers::Context &) {
                                                 std::unique_lock lock(mutex);
                                                 opened.wait(lock, [&] { return open; });
                                                 return 1;
                                             }));
    ASSERT_TRUE(waitUntil([&] { return workers.stuckCount() == FileWorkers::kMostStuck; }, 30000)) << workers.stuckCount();

    writeFloatWav(dir + "/a.wav", tone(1));
    const QByteArray body = ("{\"filePath\":\"" + dir + "/a.wav\"}").toUtf8();
    QElapsedTimer clock;
    clock.start();
    const auto [refused, reply] = r.call("POST", "/api/v1/transcribe", body);
    EXPECT_LT(clock.elapsed(), 1000) << "refused at once";
    EXPECT_EQ(refused, 503);
    EXPECT_EQ(reply.value("code"), "file_checks_busy");
    EXPECT_TRUE(reply.value("error").toString().contains("other files")) << reply.value("error").toString().toStdString();

    {
        const std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(waitUntil([&] { return workers.stuckCount() == 0; }, 10000));
    const auto [created, again] = r.call("POST", "/api/v1/transcribe", body);
    EXPECT_EQ(created, 201) << again.value("error").toString().toStdString();
}

// Submissions of files on a share that stops answering in the middle of their copies, and
// of files on a share that answers slowly, all outstanding at once: the main thread never
// pauses, a local WAV is still answered within a second, and work on the application's
// shared pool (dictation's post-processing runs there) still runs.
TEST(TranscriptionRoutes, hungAndSlowSubmissionsHoldNeitherALocalOneNorTheSharedPool)
{
    const QString dir = makeTempDir(QStringLiteral("hung-share"));
    writeFloatWav(dir + "/a.wav", tone(1));
    QFile local(dir + "/a.wav");
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    const QByteArray wav = local.readAll();
    StallingMount share;
    for (int i = 0; i < 8; ++i)
        share.addFile(QStringLiteral("hung-%1.wav").arg(i), {wav, {}, false, wav.size() / 2});
    for (int i = 0; i < 6; ++i)
        share.addFile(QStringLiteral("slow-%1.wav").arg(i), {wav, std::chrono::milliseconds(200)});
    BRINTOVALE_START_STALLING_MOUNT(share, dir);
    // The pause measured is the submissions' own: the job list's flush to disk is left out.
    Router r(false);
    r.router.setAudioProbe([](const QString &) { return true; });
    const auto request = [&r](const QString &file) -> QByteArray {
        const QByteArray body = ("{\"filePath\":\"" + file + "\"}").toUtf8();
        return "POST /api/v1/transcribe HTTP/1.1\r\nAuthorization: Bearer " + r.token.toUtf8()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body;
    };
    MainThreadWatch watch;
    std::vector<std::unique_ptr<QTcpSocket>> outstanding;
    for (const QString &prefix : {QStringLiteral("hung-%1.wav"), QStringLiteral("slow-%1.wav")})
        for (int i = 0; i < (prefix.startsWith(u'h') ? 8 : 6); ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, r.server.port());
            ASSERT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
            socket->write(request(share.path(prefix.arg(i))));
            outstanding.push_back(std::move(socket));
        }
    ASSERT_TRUE(waitUntil([&] { return share.held() >= 8; })) << "every hung copy reached the dead part";

    QElapsedTimer clock;
    clock.start();
    const auto [status, body] = r.call("POST", "/api/v1/transcribe", ("{\"filePath\":\"" + dir + "/a.wav\"}").toUtf8());
    EXPECT_EQ(status, 201) << body.value("error").toString().toStdString();
    EXPECT_LT(clock.elapsed(), 1000);
    std::atomic<bool> ran = false;
    clock.restart();
    QThreadPool::globalInstance()->start([&ran] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }, 1000));
    EXPECT_LT(clock.elapsed(), 1000);
    // The slow ones get through too, and the main thread never paused.
    EXPECT_TRUE(waitUntil([&] { return r.manager.jobs().size() == 7; }, 10000)) << r.manager.jobs().size();
    EXPECT_LT(watch.longest, test::MainThreadWatch::kPauseBoundMs) << "the main thread paused";
}

// A copy from a slow share that is still moving when the server's deadline answers: the
// caller's answer and what then happens agree. Without an idempotency key the copy is
// abandoned (no job, no copy left in the spool); with one it goes on, the answer says so,
// and retries with the key get that one job.
TEST(TranscriptionRoutes, aCopyStillMovingAtTheDeadlineEndsAsItsAnswerSays)
{
    const QString dir = makeTempDir(QStringLiteral("slow-copy"));
    StallingMount share;
    // 1 MiB read in 128 KiB requests, each answered 250 ms late: about two seconds.
    const QByteArray bytes(1 << 20, 'a');
    share.addFile(QStringLiteral("unkeyed.wav"), {bytes, {}, false, -1, std::chrono::milliseconds(250)});
    share.addFile(QStringLiteral("keyed.wav"), {bytes, {}, false, -1, std::chrono::milliseconds(250)});
    BRINTOVALE_START_STALLING_MOUNT(share, dir);
    Router r(false);
    r.router.setAudioProbe([](const QString &) { return true; });
    r.server.requestDeadline = std::chrono::milliseconds(600);
    const QString spool = r.manager.spoolDirectory();
    const auto spoolFiles = [&] { return QDir(spool).entryList(QDir::Files | QDir::Hidden); };
    const auto submit = [&](const QString &name, const QString &key) {
        QJsonObject body{{"filePath", share.path(name)}};
        if (!key.isEmpty())
            body.insert("idempotencyKey", key);
        return r.call("POST", "/api/v1/transcribe", QJsonDocument(body).toJson(QJsonDocument::Compact));
    };

    const auto [unkeyed, unkeyedBody] = submit("unkeyed.wav", {});
    EXPECT_EQ(unkeyed, 503);
    EXPECT_EQ(unkeyedBody.value("code"), "request_timeout");
    // The abandoned copy is gone from the spool and no job is ever made of it.
    EXPECT_TRUE(waitUntil([&] { return r.manager.admissionReservations() == 0 && spoolFiles().isEmpty(); }, 20000))
        << spoolFiles().join(' ').toStdString();
    EXPECT_TRUE(r.manager.jobs().isEmpty()) << "a job was made after the caller was told the request timed out";

    const auto [keyed, keyedBody] = submit("keyed.wav", "slow-share-1");
    EXPECT_EQ(keyed, 503);
    EXPECT_EQ(keyedBody.value("code"), "request_timeout");
    EXPECT_TRUE(keyedBody.value("recoverySuggestion").toString().contains("idempotencyKey"))
        << keyedBody.value("recoverySuggestion").toString().toStdString();
    // Retries with the key while the copy runs and after it: one job, returned to each.
    QString jobId;
    ASSERT_TRUE(waitUntil([&] {
        const auto [status, body] = submit("keyed.wav", "slow-share-1");
        if (status == 200)
            jobId = body.value("jobId").toString();
        return status == 200;
    }, 20000));
    EXPECT_EQ(r.manager.jobs().size(), 1);
    EXPECT_EQ(JobListCodec::uuidText(r.manager.jobs().begin()->operationID), jobId);
    EXPECT_EQ(spoolFiles().size(), 1);
}

// A keyed submission whose file does not answer before the deadlines: the answer
// promises its job once the file has been checked, and the job comes when the share
// answers again, without a retry.
TEST(TranscriptionRoutes, aKeyedSubmissionOnAShareThatStopsIsQueuedWhenTheShareAnswers)
{
    const QString dir = makeTempDir(QStringLiteral("stopped-share"));
    writeFloatWav(dir + "/a.wav", tone(1));
    QFile local(dir + "/a.wav");
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    StallingMount share;
    share.addFile(QStringLiteral("talk.wav"), {local.readAll()});
    BRINTOVALE_START_STALLING_MOUNT(share, dir);
    Router r(false);
    r.router.setAudioProbe([](const QString &) { return true; });
    r.router.setProbeDeadline(std::chrono::milliseconds(300));
    r.server.requestDeadline = std::chrono::milliseconds(600);
    share.setLookupDelay(QStringLiteral("talk.wav"), std::chrono::milliseconds(2000)); // the share stops
    const QJsonObject body{{"filePath", share.path("talk.wav")}, {"idempotencyKey", "stopped-share-1"}};
    const auto [status, answer] = r.call("POST", "/api/v1/transcribe", QJsonDocument(body).toJson(QJsonDocument::Compact));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(answer.value("code"), "request_timeout");
    EXPECT_TRUE(answer.value("error").toString().contains("queued when that ends")) << answer.value("error").toString().toStdString();
    EXPECT_TRUE(r.manager.jobs().isEmpty());
    share.setLookupDelay(QStringLiteral("talk.wav"), std::chrono::milliseconds(0)); // and answers again
    EXPECT_TRUE(waitUntil([&] { return r.manager.jobs().size() == 1; }, 20000)) << "the promised job never came";
    // The key's retry gets that job; no second one is made.
    const auto [again, againBody] = r.call("POST", "/api/v1/transcribe", QJsonDocument(body).toJson(QJsonDocument::Compact));
    EXPECT_EQ(again, 200) << againBody.value("error").toString().toStdString();
    ASSERT_FALSE(r.manager.jobs().isEmpty());
    EXPECT_EQ(againBody.value("jobId").toString(), JobListCodec::uuidText(r.manager.jobs().begin()->operationID));
    EXPECT_EQ(r.manager.jobs().size(), 1);
}

// A submission asks a share about its file as few times as it can (each look-up is a
// round trip there, seconds on a slow link): one look for the route's check, then the
// copy opens the file and looks at it through what it opened, before and after.
TEST(TranscriptionRoutes, aSubmissionOnASlowShareLooksAtItsFileOnce)
{
    const QString dir = makeTempDir(QStringLiteral("slow-looks"));
    writeFloatWav(dir + "/a.wav", tone(1));
    QFile local(dir + "/a.wav");
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    StallingMount share;
    // The mount caches nothing: every look-up of the file reaches it.
    share.addFile(QStringLiteral("talk.wav"), {local.readAll(), std::chrono::milliseconds(100)});
    BRINTOVALE_START_STALLING_MOUNT(share, dir);
    Router r(false);
    r.router.setAudioProbe([](const QString &) { return true; });
    const int before = share.lookups();
    const QJsonObject body{{"filePath", share.path("talk.wav")}, {"idempotencyKey", "slow-looks-1"}};
    const auto [status, answer] = r.call("POST", "/api/v1/transcribe", QJsonDocument(body).toJson(QJsonDocument::Compact));
    EXPECT_EQ(status, 201) << answer.value("error").toString().toStdString();
    ASSERT_EQ(r.manager.jobs().size(), 1);
    // A stat is a name's look-up and an attribute read here; an open is a look-up; the
    // opened file's attributes are read twice (its size for the copy, its state after),
    // and once for each of the two hole probes (this mount has no seek of its own, so
    // the kernel reads the size for them). Other processes' looks are not counted.
    EXPECT_LE(share.lookups() - before, 7);
}

