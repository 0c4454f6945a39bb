// Sequential keep-nothing clients (one request per connection, as the API allows) against
// the health route with a real token check, from a client thread, while the server runs
// on the main thread; prints requests/s and latency percentiles.
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/LocalAPI/LocalAPIConnectionService.h"
#include "Services/LocalAPI/LocalAPIServer.h"
#include "Services/LocalAPI/TranscriptionAPIRouter.h"
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace brintovale;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = dir.path() + QStringLiteral("/AgentJobs/Audio");
    TranscriptionJobManager manager(config);
    const QString token = LocalAPIConnectionService::makeAccessToken();
    LocalAPIServer server(0);
    TranscriptionAPIRouter router(&manager, token, [] { return true; });
    router.registerRoutes(server);
    server.onStateChange = [&](bool ready) {
        if (!ready) {
            std::printf("listen failed\n");
            app.exit(1);
            return;
        }
        const quint16 port = server.port();
        QThread *client = QThread::create([port, token, &app] {
            const QByteArray request = "GET /api/v1/health HTTP/1.1\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n";
            const int total = 5000;
            std::vector<double> latencies;
            latencies.reserve(total);
            QElapsedTimer all;
            all.start();
            for (int i = 0; i < total; ++i) {
                QElapsedTimer t;
                t.start();
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(port);
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                    ::close(fd);
                    continue;
                }
                (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
                char buffer[4096];
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
                ::close(fd);
                latencies.push_back(double(t.nsecsElapsed()) / 1e6);
            }
            const double seconds = double(all.nsecsElapsed()) / 1e9;
            std::sort(latencies.begin(), latencies.end());
            auto pct = [&](double p) { return latencies[size_t(p * double(latencies.size() - 1))]; };
            std::printf("%d requests in %.2f s: %.0f requests/s; latency ms p50 %.3f p99 %.3f max %.3f\n",
                        int(latencies.size()), seconds, double(latencies.size()) / seconds, pct(0.5), pct(0.99),
                        latencies.back());
            QMetaObject::invokeMethod(&app, [&app] { app.exit(0); }, Qt::QueuedConnection);
        });
        QObject::connect(client, &QThread::finished, client, &QObject::deleteLater);
        client->start();
    };
    server.start();
    return app.exec();
}
