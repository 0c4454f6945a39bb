#pragma once
#include "Services/LocalAPI/LocalAPIServer.h"
#include <QObject>
#include <QPointer>
#include "Services/FileJobs/TranscriptionJobManager.h"
#include <chrono>
#include <functional>

namespace brintovale {

struct JobSnapshot;

// The three routes of version "v1" of the local agent API: submit a file, read a job,
// check the service. Every request must carry this launch's token.
class TranscriptionAPIRouter : public QObject {
    Q_OBJECT
public:
    // engineReady answers on the main thread whether the speech engine is loaded.
    TranscriptionAPIRouter(TranscriptionJobManager *jobManager, QString accessToken, std::function<bool()> engineReady,
                           QObject *parent = nullptr);

    void registerRoutes(LocalAPIServer &server);

    QFuture<LocalAPIServer::HTTPResponse> handleTranscribe(const LocalAPIServer::HTTPRequest &request);
    QFuture<LocalAPIServer::HTTPResponse> handleGetJob(const LocalAPIServer::HTTPRequest &request);
    QFuture<LocalAPIServer::HTTPResponse> handleHealth(const LocalAPIServer::HTTPRequest &request);

    // Whether a submitted regular file holds audio (runs on a worker thread; tests put a
    // stand-in here). MediaProbe::hasAudioTrack unless set.
    void setAudioProbe(std::function<bool(const QString &)> probe) { m_probeAudio = std::move(probe); }
    // How long the file checks of a submission may take before it is answered 503
    // "request_timeout" (the media probe's own deadline, with room to spare).
    void setProbeDeadline(std::chrono::milliseconds deadline) { m_probeDeadline = deadline; }

    static QByteArray jobResponse(const JobSnapshot &job);
    // Equal-length texts compared without an early exit.
    static bool constantTimeEquals(const QString &a, const QString &b);

private:
    bool isAuthorized(const LocalAPIServer::HTTPRequest &request) const;

    QPointer<TranscriptionJobManager> m_jobManager;
    QString m_accessToken;
    std::function<bool()> m_engineReady;
    std::function<bool(const QString &)> m_probeAudio;
    std::chrono::milliseconds m_probeDeadline{20000};
};

} // namespace brintovale
