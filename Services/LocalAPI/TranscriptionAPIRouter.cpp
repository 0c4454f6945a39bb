/*
 * Answers four routes of the local agent API: submit a file, read a job, health, and a proof of
 * identity. Identity, job and health requests are answered with finished futures; a submission can
 * stay open while its file is checked on a worker thread and then handed to the job manager, with
 * continuations on the main thread completing one shared promise. The token is asked for on every
 * route but identity. An idempotency key changes the submission's path: a keyed request outlives
 * the server's deadline and may still become a job, an unkeyed one is given up. Handlers reach the
 * router through guarded pointers, so a request arriving during teardown still gets an answer.
 */
#include "Services/LocalAPI/TranscriptionAPIRouter.h"
#include "Models/L10n.h"
#include "Models/TranscriptionModel.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Media/MediaProbe.h"
#include "Services/FileJobs/FileWorkers.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/FileJobs/TranscriptionJobState.h"
#include "Platform/Core/ContinueOnMain.h"
#include "Platform/Core/ExceptionText.h"
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QCoreApplication>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace brintovale {

namespace {

using Request = LocalAPIServer::HTTPRequest;
using Response = LocalAPIServer::HTTPResponse;

// A function-local static is built on first use, and C++ makes that safe from several threads.
// This matters because the file check logs from a worker thread while the rest logs from the main
// thread.
const AppLog &apiRouterLog()
{
    static const AppLog instance(QStringLiteral("TranscriptionAPIRouter"));
    return instance;
}

// Wraps an answer that is already known in a finished future, so that early refusals fit the same
// Handler signature as slow work. The result has to be added between start and finish: Qt drops
// results added to a finished promise.
QFuture<Response> ready(Response response)
{
    QPromise<Response> promise;
    QFuture<Response> future = promise.future();
    promise.start();
    promise.addResult(std::move(response));
    promise.finish();
    return future;
}

Response unauthorized()
{
    return Response::error(401, QStringLiteral("Missing or invalid Brintovale agent token"), QStringLiteral("unauthorized"));
}

Response shuttingDown()
{
    return Response::error(500, QStringLiteral("Server shutting down"), QStringLiteral("request_failed"));
}

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Maps a job error to its HTTP status. Cases not listed fall to 500, so a new error case that the
// client can act on needs its own line here.
int statusFor(TranscriptionJobError::Case c)
{
    using C = TranscriptionJobError::Case;
    switch (c) {
    case C::fileNotFound: return 404;
    case C::recoveryUnavailable:
    case C::idempotencyConflict:
    case C::notRetryable: return 409;
    case C::queueFull: return 429;
    case C::unreadableMedia: return 415; // as the route's own audio check answers
    case C::fileNotAnswering:
    case C::fileChecksBusy:
    case C::modelsMissing: return 503;
    default: return 500;
    }
}

// Rethrows the stored exception to recover its type: job errors keep their own code and mapped
// status, anything else becomes 500 "submit_failed". The pointer must not be null, since
// rethrowing a null one is undefined; callers pass std::current_exception() from inside a catch
// block.
Response submissionError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionJobError &e) {
        return Response::error(statusFor(e.errorCase()), e.errorDescription(), e.code());
    } catch (...) {
        return Response::error(500, TranscriptionJobState::errorDescription(std::current_exception()),
                               QStringLiteral("submit_failed"));
    }
}

// Shared body of both accepted answers, 201 for a new job and 200 for a duplicate. The options are
// the caller's argument, which on both paths is what the present request asked for.
QJsonObject transcribeBody(const QUuid &id, const QString &status, bool duplicate,
                           const ImportedFileTranscriptionOptions &options)
{
    QJsonObject o;
    o.insert(QStringLiteral("jobId"), JobListCodec::uuidText(id));
    o.insert(QStringLiteral("status"), status);
    o.insert(QStringLiteral("duplicate"), duplicate);
    o.insert(QStringLiteral("options"), options.toJson());
    return o;
}

// For a submission without a key whose file check ran out of time: no job was made, so the advice
// is simply to submit again.
Response notAnsweredInTime()
{
    return Response::error(503, QStringLiteral("The file did not answer in time"), QStringLiteral("request_timeout"),
                           QStringLiteral("Check that the file is on a local, responsive disk, then submit it again."));
}

// A keyed submission whose file has not answered yet: it goes on, and so does the promise.
Response stillCheckingKeyed()
{
    return Response::error(
        503, QStringLiteral("The file is still being checked and copied; its job is queued when that ends"),
        QStringLiteral("request_timeout"),
        QStringLiteral("Retry with the same idempotencyKey: the job is returned once it is queued, and no "
                       "second job is made."));
}

// Not the submitted file's fault: the checks wait on other files whose disks stopped.
Response checksBusy()
{
    // Text and code are taken from the job error itself, so this answer matches what
    // submissionError gives when the job manager reports the same case; the recovery advice is
    // added here.
    const TranscriptionJobError busy = TranscriptionJobError::fileChecksBusy();
    return Response::error(503, busy.errorDescription(), busy.code(),
                           QStringLiteral("Wait until the disks that stopped answering are back, then submit again."));
}

} // namespace

// A null jobManager is tolerated: submissions and job lookups answer "Server shutting down", and
// health leaves out the active job. An empty engineReady is reported as not ready.
TranscriptionAPIRouter::TranscriptionAPIRouter(TranscriptionJobManager *jobManager, QString accessToken,
                                               std::function<bool()> engineReady, QObject *parent)
    : QObject(parent), m_jobManager(jobManager), m_accessToken(std::move(accessToken)),
      m_engineReady(std::move(engineReady))
{
}

// Gathers the differences of all byte pairs with OR instead of stopping at the first, so for equal
// lengths the time taken does not tell how many leading bytes matched. An early return inside the
// loop would undo that.
bool TranscriptionAPIRouter::constantTimeEquals(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // Also keeps the loop in range, as it indexes y by the size of x.
    if (x.size() != y.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return diff == 0;
}

// Accepts the token in either of two headers. A wrong Authorization value does not refuse the
// request by itself: the second header is still tried. The lookups use lower-case names, so the
// request's header keys must be lower-case too.
bool TranscriptionAPIRouter::isAuthorized(const Request &request) const
{
    const auto authorization = request.headers.constFind(QStringLiteral("authorization"));
    if (authorization != request.headers.cend()
        && constantTimeEquals(*authorization, QStringLiteral("Bearer ") + m_accessToken))
        return true;
    const auto token = request.headers.constFind(QStringLiteral("x-brintovale-agent-token"));
    return token != request.headers.cend() && constantTimeEquals(*token, m_accessToken);
}

void TranscriptionAPIRouter::registerRoutes(LocalAPIServer &server)
{
    // The server keeps these lambdas and may outlive the router. The guarded pointer turns null
    // when the router is destroyed, and the route then answers 500 instead of calling into a dead
    // object.
    QPointer<TranscriptionAPIRouter> self(this);
    server.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/transcribe"), [self](const Request &r) {
        return self ? self->handleTranscribe(r) : ready(shuttingDown());
    });
    server.addRoute(QStringLiteral("GET"), QStringLiteral("/api/v1/jobs/*"), [self](const Request &r) {
        return self ? self->handleGetJob(r) : ready(shuttingDown());
    });
    server.addRoute(QStringLiteral("GET"), QStringLiteral("/api/v1/health"), [self](const Request &r) {
        return self ? self->handleHealth(r) : ready(shuttingDown());
    });
    // The port is read at each identity request, not at registration: a server created with port 0
    // has no real port until it listens. The server is guarded as well, because the lambda asks it
    // for that port.
    QPointer<LocalAPIServer> listening(&server);
    server.addRoute(QStringLiteral("POST"), QStringLiteral("/api/v1/identity"), [self, listening](const Request &r) {
        if (!self || !listening)
            return ready(shuttingDown());
        return ready(self->handleIdentity(r, listening->port()));
    });
}

QByteArray TranscriptionAPIRouter::identityProof(const QString &accessToken, quint16 port, const QByteArray &challenge)
{
    // Bound to the port the client reached: an answer fetched from this server by a
    // program listening elsewhere does not fit that program's port.
    const QByteArray message = QByteArrayLiteral("brintovale-local-api-identity:v1\n127.0.0.1:") + QByteArray::number(port)
        + '\n' + challenge;
    return QMessageAuthenticationCode::hash(message, accessToken.toUtf8(), QCryptographicHash::Sha256).toHex();
}

LocalAPIServer::HTTPResponse TranscriptionAPIRouter::handleIdentity(const Request &request, quint16 port) const
{
    // Answered without the token: the client asks before it trusts the listener with it.
    const Response invalid = Response::error(
        400, QStringLiteral("Invalid request body. Expected: {\"challenge\": \"64 hexadecimal characters\"}"),
        QStringLiteral("request_failed"));
    if (!request.body)
        return invalid;
    QJsonParseError parseError{};
    // Reading the challenge before looking at parseError does no harm: a failed parse or a
    // non-object gives an empty object, hence an empty challenge, which the pattern refuses as
    // well.
    const QJsonDocument doc = QJsonDocument::fromJson(*request.body, &parseError);
    const QString challenge = doc.object().value(QStringLiteral("challenge")).toString();
    // Lower-case digits only: a challenge with "A" to "F" is answered 400, not folded, since the
    // proof covers the characters as they were sent.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (parseError.error != QJsonParseError::NoError || !doc.isObject() || !hex.match(challenge).hasMatch())
        return invalid;
    QJsonObject body;
    body.insert(QStringLiteral("proof"), QString::fromLatin1(identityProof(m_accessToken, port, challenge.toLatin1())));
    return Response::json(compact(body), 200);
}

// Runs in stages: refuse what the request alone shows to be wrong, build the submission, tie it to
// the server's deadline, check the file off the main thread, then submit. Stages up to the file
// check return finished futures; later ones return the shared promise's future and complete it
// through deliver.
QFuture<Response> TranscriptionAPIRouter::handleTranscribe(const Request &request)
{
    if (!isAuthorized(request))
        return ready(unauthorized());
    // A prefix test on the lowered value, so "Application/JSON; charset=utf-8" passes. A missing
    // header gives an empty string and is refused with 415.
    if (!request.headers.value(QStringLiteral("content-type")).toLower().startsWith(QStringLiteral("application/json")))
        return ready(Response::error(415, QStringLiteral("Content-Type must be application/json"),
                                     QStringLiteral("unsupported_media_type")));
    const Response invalidBody = Response::error(
        400, QStringLiteral("Invalid request body. Expected: {\"filePath\": \"/path/to/audio\"}"),
        QStringLiteral("request_failed"));
    if (!request.body)
        return ready(invalidBody);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(*request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return ready(invalidBody);
    const QJsonObject body = doc.object();
    const QJsonValue filePathValue = body.value(QStringLiteral("filePath"));
    if (!filePathValue.isString())
        return ready(invalidBody);
    const QJsonValue keyValue = body.value(QStringLiteral("idempotencyKey"));
    // A missing or null key means no key; a number or object is refused rather than ignored,
    // because the client would otherwise believe its retries were protected.
    if (!keyValue.isUndefined() && !keyValue.isNull() && !keyValue.isString())
        return ready(invalidBody);
    ImportedFileTranscriptionOptions options;
    // Pairs each JSON name with the option it sets. Missing or null leaves the default in place,
    // while a non-boolean such as "true" in quotes or 1 is refused with 400.
    for (const auto &[name, flag] : {std::pair{QStringLiteral("includeTimestamps"), &options.includeTimestamps},
                                     std::pair{QStringLiteral("identifySpeakers"), &options.identifySpeakers}}) {
        const QJsonValue v = body.value(name);
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isBool())
            return ready(invalidBody);
        *flag = v.toBool();
    }
    // No file on Linux has a NUL in its name (the system call would stop there, naming
    // another file), and no real name carries other control characters: such a path
    // is refused before anything looks at the disk.
    const QString rawPath = filePathValue.toString();
    if (std::any_of(rawPath.cbegin(), rawPath.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return ready(Response::error(400, QStringLiteral("filePath must not contain control characters"),
                                     QStringLiteral("invalid_file_path"),
                                     QStringLiteral("Pass the full absolute path to the audio or video file on this computer.")));
    // Checked as the job manager will read it: "/gone/../talk.wav" names /talk.wav.
    const QString path = TranscriptionJobManager::standardizedPath(rawPath);
    const std::optional<QString> key = keyValue.isString() ? std::optional<QString>(keyValue.toString()) : std::nullopt;
    if (path.isEmpty())
        return ready(Response::error(400, QStringLiteral("filePath is required"), QStringLiteral("request_failed")));
    // "talk.wav" is refused here with 400. "~/talk.wav" passes this test, but is not rooted, so it
    // ends as 404 without a key or goes straight to the job manager with one.
    if (!path.startsWith(QLatin1Char('/')) && !path.startsWith(QLatin1Char('~')))
        return ready(Response::error(400, QStringLiteral("filePath must be an absolute local path"),
                                     QStringLiteral("invalid_file_path"),
                                     QStringLiteral("Pass the full absolute path to the audio or video file on this computer.")));
    // "~" is not expanded, and a path not starting at the root never names anything here
    // (it would otherwise resolve against the application's working folder).
    const bool rooted = path.startsWith(QLatin1Char('/'));
    // A key of blanks counts as no key, so it earns none of the keyed treatment below: going on
    // after the deadline, late submission, or submitting a file that is not there.
    const bool keyed = key && !key->trimmed().isEmpty();
    const Response notFound = Response::error(404, QStringLiteral("File not found: ") + path,
                                              QStringLiteral("file_not_found"),
                                              QStringLiteral("Pass an absolute path to an existing local audio file."));
    // With a key the request goes on even though the path names nothing, because a job may already
    // exist under that key and the job manager is the one to tell.
    if (!rooted && !keyed)
        return ready(notFound);

    ImportedTranscriptionRequest submission;
    submission.sourceURL = path;
    submission.sourceKind = ImportedTranscriptionSourceKind::agent;
    submission.stableSourceKey = TranscriptionJobManager::standardizedPath(path);
    submission.sourceMetadata.insert(QStringLiteral("name"), QFileInfo(path).fileName());
    submission.options = options;
    submission.idempotencyKey = key;

    // QPromise can be moved but not copied, while deliver is copied into several callbacks, hence
    // the shared pointer. The first delivery counts: Qt ignores results and finishes on a finished
    // promise, which matters when a keyed file answers late and submit delivers again.
    auto promise = std::make_shared<QPromise<Response>>();
    QFuture<Response> future = promise->future();
    promise->start();
    auto deliver = [promise](Response r) {
        promise->addResult(std::move(r));
        promise->finish();
    };
    // A submission still at work when the server's deadline answers (a slow share's copy)
    // goes on only with a key, whose retries are answered with its job; without one it is
    // abandoned, so that a retry does not make a second job.
    TranscriptionJobManager::Waiter waiter;
    // The answer is set at dispatch; a request without one has no deadline to honour, and the
    // waiter stays at its defaults.
    if (const auto answer = request.answer) {
        if (keyed) {
            answer->atDeadline = stillCheckingKeyed();
        } else {
            answer->atDeadline = Response::error(
                503, QStringLiteral("The file was not checked and copied in time; nothing was queued"),
                QStringLiteral("request_timeout"),
                QStringLiteral("Submit it again with an idempotencyKey: a slow copy then goes on after the answer, "
                               "and a retry with the same key returns its job."));
            // These two close the race with the deadline for an unkeyed request. If the deadline
            // comes first, the token is cancelled and commit returns false, so no job is made; if
            // commit comes first, the server's expire fails and the client gets the job's answer,
            // not the 503. A keyed request gets neither, so the deadline does not stop it.
            waiter.giveUp = answer->expiry();
            waiter.commit = [answer] { return answer->claim(); };
        }
    }
    QPointer<TranscriptionAPIRouter> self(this);
    // Holds everything by value because it can run long after this method has returned. It must
    // run on the main thread, where the router and the job manager are looked at.
    auto submit = [self, submission, deliver, waiter] {
        if (!self || !self->m_jobManager)
            return deliver(shuttingDown());
        QFuture<TranscriptionJobManager::Submission> pending = self->m_jobManager->submit(submission, waiter);
        continueOnMain(self.data(), pending, [self, submission, deliver](QFuture<TranscriptionJobManager::Submission> f) {
            TranscriptionJobManager::Submission answer;
            try {
                // result() rethrows whatever the submission failed with, so refusals such as a
                // full queue arrive in the catch below.
                answer = f.result();
            } catch (...) {
                return deliver(submissionError(std::current_exception()));
            }
            apiRouterLog().info(QStringLiteral("Agent API transcribe accepted: job=") + JobListCodec::uuidText(answer.operationID)
                       + QStringLiteral(" status=") + rawValue(answer.status) + QStringLiteral(" duplicate=")
                       + (answer.duplicate ? QStringLiteral("true") : QStringLiteral("false")));
            // A new job is reported as "queued" without looking it up.
            if (!answer.duplicate)
                return deliver(Response::json(
                    compact(transcribeBody(answer.operationID, QStringLiteral("queued"), false, submission.options)), 201));
            // A duplicate is answered 200 with the job's present state, for example finished work
            // on a late retry. "queued" stays as the fallback when the router or manager is gone
            // or the job can no longer be found.
            QString word = QStringLiteral("queued");
            if (self && self->m_jobManager)
                if (const auto job = self->m_jobManager->job(answer.operationID))
                    word = TranscriptionJobState::externalStatus(*job);
            deliver(Response::json(compact(transcribeBody(answer.operationID, word, true, submission.options)), 200));
        });
    };
    // Only a keyed request gets here with such a path. The file check is skipped, since stat would
    // resolve the path against the working folder.
    if (!rooted) {
        submit();
        return future;
    }
    // The file checks touch the file (a hung mount answers no stat or read), so they run
    // off the main thread, on threads of their own: a check stuck in the kernel keeps
    // one of them, never a thread the rest of the application waits on. The server's
    // deadline answers the request meanwhile.
    std::function<bool(const QString &)> probe = m_probeAudio;
    // An injected probe takes precedence. Either one runs on a worker thread, so it must not touch
    // objects of the main thread.
    if (!probe)
        probe = [](const QString &file) { return MediaProbe::hasAudioTrack(file); };
    // A check that never comes back (the media probe ends at its own deadline, a read
    // stuck in the kernel does not) is answered at the deadline. Its late verdict submits
    // nothing, except for a keyed submission: its answer promised the job once the file
    // was checked, so the file's late answer (a share back again) still makes it.
    std::function<void(std::pair<int, QString> &)> late;
    // Without a key late stays empty, which is what makes a late verdict submit nothing.
    if (keyed)
        late = [self, submit](std::pair<int, QString> &verdict) {
            // The same verdicts that lead a keyed request to submit in time: 0, audio found, and
            // 3, stat failed. For 1 and 2 there is no job to make, and the client has already had
            // its answer.
            if (verdict.first != 0 && verdict.first != 3)
                return;
            apiRouterLog().info(QStringLiteral("Agent API transcribe: a keyed file answered after its deadline; submitting"));
            // Queued to the application object so that submit runs on the main thread whatever
            // thread reports the verdict. The router may be destroyed before the event is handled,
            // so self is tested there and not here.
            QMetaObject::invokeMethod(qApp, [self, submit] {
                if (self)
                    submit();
            }, Qt::QueuedConnection);
        };
    // The verdict's first number is 0 for a file with audio, 1 for something other than a regular
    // file, 2 for no readable audio track and 3 when stat fails; the text is filled in only when
    // the probe gives a reason. The lambda copies path and probe because it may still be running
    // after the request is over.
    QFuture<std::pair<int, QString>> check = FileWorkers::shared()
        .run<std::pair<int, QString>>(path, {m_probeDeadline}, [path, probe](FileWorkers::Context &) -> std::pair<int, QString> {
            // One stat for both questions (QFileInfo asks twice: a round trip more on a share).
            struct stat st{};
            if (::stat(QFile::encodeName(path).constData(), &st) != 0)
                return {3, {}};
            // stat follows symbolic links, so a link to a regular file passes. Folders, pipes and
            // devices stop here, before the probe opens them: opening a pipe with no writer could
            // block the worker.
            if (!S_ISREG(st.st_mode))
                return {1, {}};
            try {
                // Exceptions become verdict 2 here, so a damaged file is answered as unsupported
                // media (415) and not as a server error.
                return {probe(path) ? 0 : 2, {}};
            } catch (const MediaError &e) {
                apiRouterLog().warning(QStringLiteral("Unable to inspect submitted media file: ") + e.message());
                return {2, e.reason()};
            } catch (const std::exception &e) {
                apiRouterLog().warning(QStringLiteral("Unable to inspect submitted media file: ")
                              + QString::fromUtf8(e.what()));
                return {2, {}};
            }
        }, late);
    // Back on the main thread, turns the verdict into an answer or passes the file on to submit.
    // Each branch either delivers or submits, and one that did neither would leave the client
    // waiting for the deadline.
    continueOnMain(this, check, [deliver, submit, keyed, notFound](QFuture<std::pair<int, QString>> checked) {
            std::pair<int, QString> verdict;
            try {
                verdict = checked.result();
            } catch (const FileNotAnswering &e) {
                // Three different 503 answers: the workers are held up by other files, this keyed
                // file is still being waited for and may yet be submitted, or this unkeyed file is
                // given up.
                return deliver(e.isBusy() ? checksBusy() : keyed ? stillCheckingKeyed() : notAnsweredInTime());
            } catch (...) {
                return deliver(submissionError(std::current_exception()));
            }
            const auto &[kind, reason] = verdict;
            // A missing file with a key is still submitted, so that a retry after the source was
            // moved or deleted can be answered with the job already made.
            if (kind == 3)
                return keyed ? submit() : deliver(notFound);
            if (kind == 1)
                return deliver(Response::error(
                    400, QStringLiteral("filePath must point to a regular local file"), QStringLiteral("invalid_file_path"),
                    QStringLiteral("Pass the full absolute path to a readable audio or video file on this computer.")));
            if (kind == 2)
                return deliver(Response::error(
                    415,
                    QStringLiteral("File does not contain a readable audio track")
                        + (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + u')'),
                    QStringLiteral("unsupported_media"),
                    QStringLiteral("Submit an audio file, or a video/container file with an audio track.")));
            submit();
        });
    return future;
}

// Builds the full job object for GET. Optional fields are left out when unset, not written as
// null, so clients must test for the key; times go through isoDate and the status through
// externalStatus, as in the other answers.
QByteArray TranscriptionAPIRouter::jobResponse(const JobSnapshot &j)
{
    QJsonObject o;
    auto put = [&o](const char *key, const std::optional<QString> &v) {
        if (v)
            o.insert(QLatin1String(key), *v);
    };
    o.insert(QStringLiteral("jobId"), JobListCodec::uuidText(j.operationID));
    o.insert(QStringLiteral("status"), TranscriptionJobState::externalStatus(j));
    o.insert(QStringLiteral("options"), j.options.toJson());
    o.insert(QStringLiteral("progress"), j.progress);
    // The job manager keeps its fixed progress texts as keys: the answer is in
    // the interface language, as the application's own windows show them.
    if (j.progressDescription)
        o.insert(QStringLiteral("progressDescription"), L10n::translated(*j.progressDescription));
    put("agentMessage", j.agentMessage);
    if (j.lastHeartbeatAt)
        o.insert(QStringLiteral("lastHeartbeatAt"), JobListCodec::isoDate(*j.lastHeartbeatAt));
    if (j.totalSlices)
        o.insert(QStringLiteral("totalSlices"), double(*j.totalSlices));
    if (j.completedSlices)
        o.insert(QStringLiteral("completedSlices"), double(*j.completedSlices));
    o.insert(QStringLiteral("sourceFilePath"), j.sourceFilePath);
    o.insert(QStringLiteral("preservedAudioPath"), j.preservedAudioPath);
    // Looked up on disk for each answer and not kept in the job, so it turns false once the
    // preserved audio has been removed.
    o.insert(QStringLiteral("audioRetained"), QFileInfo::exists(j.preservedAudioPath));
    put("outputMarkdownPath", j.outputMarkdownPath);
    put("outputJSONPath", j.outputJSONPath);
    if (j.result)
        o.insert(QStringLiteral("result"), j.result->toJson());
    // Beside the result too, so that an agent that reads only the job learns it.
    if (j.result && j.result->speakerCount)
        o.insert(QStringLiteral("speakerCount"), *j.result->speakerCount);
    put("errorCode", j.errorCode);
    put("error", j.error);
    put("recoverySuggestion", j.recoverySuggestion);
    put("recoveryFilePath", j.recoveryFilePath);
    o.insert(QStringLiteral("createdAt"), JobListCodec::isoDate(j.createdAt));
    if (j.completedAt)
        o.insert(QStringLiteral("completedAt"), JobListCodec::isoDate(*j.completedAt));
    return compact(o);
}

QFuture<Response> TranscriptionAPIRouter::handleGetJob(const Request &request)
{
    if (!isAuthorized(request))
        return ready(unauthorized());
    // "/api/v1/jobs/ID" splits into "api", "v1", "jobs" and the ID, which is why the ID is at
    // index 3. Empty parts are skipped, so "/api/v1/jobs/" gives three parts and is refused with
    // 400.
    const QStringList parts = request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Checked before QUuid::fromString, which also takes the form in braces and returns a null
    // UUID for bad text instead of failing. Both letter cases are accepted.
    static const QRegularExpression uuidForm(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (parts.size() < 4 || !uuidForm.match(parts.at(3)).hasMatch())
        return ready(Response::error(400, QStringLiteral("Invalid job ID in path"), QStringLiteral("invalid_job_id")));
    const QUuid id = QUuid::fromString(parts.at(3));
    if (!m_jobManager)
        return ready(shuttingDown());
    const auto job = m_jobManager->job(id);
    if (!job)
        return ready(Response::error(
            404, QStringLiteral("Job not found: ") + JobListCodec::uuidText(id), QStringLiteral("job_not_found"),
            QStringLiteral("Submit the audio file again. Completed job metadata is retained for a limited local window.")));
    return ready(Response::json(jobResponse(*job), 200));
}

// Reports on the service and on one agent job, if any is active. The job fields are simply absent
// when there is none, and "status" is "ok" even while engineReady is false.
QFuture<Response> TranscriptionAPIRouter::handleHealth(const Request &request)
{
    if (!isAuthorized(request))
        return ready(unauthorized());
    QJsonObject o;
    o.insert(QStringLiteral("status"), QStringLiteral("ok"));
    o.insert(QStringLiteral("apiVersion"), QStringLiteral("v1"));
    o.insert(QStringLiteral("engineReady"), m_engineReady ? m_engineReady() : false);
    o.insert(QStringLiteral("model"), displayName(TranscriptionModel::qwen3ASR06B4Bit));
    if (m_jobManager) {
        std::optional<JobSnapshot> active;
        // Picks a running agent job over a queued one, and the first in list order within each
        // state. For queued A, queued B, running C the answer is C; without C it is A. Jobs from
        // other sources are skipped, so the client does not learn of them here.
        for (const JobSnapshot &j : m_jobManager->jobs()) {
            if (j.sourceKind != ImportedTranscriptionSourceKind::agent)
                continue;
            if (j.status == ImportedTranscriptionJobStatus::running) {
                active = j;
                break;
            }
            if (j.status == ImportedTranscriptionJobStatus::queued && !active)
                active = j;
        }
        if (active) {
            o.insert(QStringLiteral("activeJobStatus"), TranscriptionJobState::externalStatus(*active));
            o.insert(QStringLiteral("activeJobProgress"), active->progress);
            if (active->progressDescription)
                o.insert(QStringLiteral("activeJobDescription"), L10n::translated(*active->progressDescription));
        }
    }
    return ready(Response::json(compact(o), 200));
}

} // namespace brintovale
