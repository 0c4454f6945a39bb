// One request per connection (as the API allows) against the health route with a
// real token check, from client threads, while the server runs on the main thread:
// requests/s and latency percentiles at several concurrencies, then again while
// 200 other connections hold sockets (half idle, half sending a byte at a time).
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
#include <atomic>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace brintovale;

namespace {

// Returns a blocking socket connected over loopback, which the caller must close, or -1 when the
// connection fails; the descriptor is already closed in that case.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Starts the client threads, waits for all of them and prints one line. It blocks its caller
// throughout, so it must not be called on the thread that runs the server's event loop.
void run(const char *label, quint16 port, const QByteArray &request, int threads, int perThread)
{
    std::vector<double> latencies;
    std::mutex lock;
    std::atomic<int> failures{0};
    QElapsedTimer all;
    all.start();
    std::vector<std::thread> clients;
    for (int c = 0; c < threads; ++c)
        clients.emplace_back([&] {
            // Each client gathers its own samples and takes the lock once at the end, so the
            // clients do not wait for each other between timed requests.
            std::vector<double> mine;
            for (int i = 0; i < perThread; ++i) {
                // The clock starts before the connect and is read after the close, so a latency
                // covers the whole life of the connection.
                QElapsedTimer t;
                t.start();
                const int fd = connectTo(port);
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
                char buffer[4096];
                ssize_t n = 0, got = 0;
                // Reads until the peer closes or an error comes, so the loop relies on the server
                // ending the connection after its reply. The bytes are counted but not parsed: a
                // request fails here when nothing at all came back.
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    got += n;
                ::close(fd);
                if (got == 0)
                    ++failures;
                else
                    mine.push_back(double(t.nsecsElapsed()) / 1e6);
            }
            std::lock_guard g(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (auto &t : clients)
        t.join();
    // Wall time from before the first thread starts until the last one is joined. The rate divides
    // successful requests by it; failures are printed apart.
    const double seconds = double(all.nsecsElapsed()) / 1e9;
    std::sort(latencies.begin(), latencies.end());
    // Picks the sample at the rounded-down rank: for 4,000 latencies p99 is index 3959, from 0.99
    // * 3999 = 3959.01. The empty check comes first because size() - 1 would wrap around on an
    // empty vector.
    auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[size_t(p * double(latencies.size() - 1))]; };
    std::printf("%-34s %2d clients: %6d requests in %5.2f s = %6.0f requests/s; ms p50 %6.3f p99 %7.3f max %7.3f; "
                "failed %d\n",
                label, threads, int(latencies.size()), seconds, double(latencies.size()) / seconds, pct(0.5), pct(0.99),
                latencies.empty() ? 0.0 : latencies.back(), failures.load());
    std::fflush(stdout);
}

} // namespace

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
    // Set before start(), so the first state change cannot be missed. The port is read inside,
    // once the server is ready, because the server was created with port 0.
    server.onStateChange = [&](bool ready) {
        if (!ready) {
            std::printf("listen failed\n");
            app.exit(1);
            return;
        }
        const quint16 port = server.port();
        // The clients use blocking calls, so they get a thread of their own and leave the main
        // thread free to serve them. Port and token are copied in, as the callback returns while
        // the thread still runs.
        QThread *client = QThread::create([port, token, &app] {
            const QByteArray request = "GET /api/v1/health HTTP/1.1\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n";
            const int total = 4000;
            // 1, 8 and 32 all divide 4,000 evenly (32 clients send 125 each), so every line covers
            // the same number of requests.
            for (int threads : {1, 8, 32})
                run("health", port, request, threads, total / threads);

            // 200 holders: 100 idle, 100 trickling one byte every 100 ms.
            std::vector<int> holders;
            // A failed connect stays in the list as -1, which the sending and closing loops skip.
            for (int i = 0; i < 200; ++i)
                holders.push_back(connectTo(port));
            std::atomic<bool> stop{false};
            std::thread trickle([&] {
                while (!stop) {
                    // The first 100 holders get one more byte each round and the other 100 stay
                    // silent. No line end is ever sent, so these requests stay incomplete.
                    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a
                    // SIGPIPE that would end the process.
                    for (int i = 0; i < 100; ++i)
                        if (holders[size_t(i)] >= 0)
                            (void)::send(holders[size_t(i)], "G", 1, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            for (int threads : {1, 8})
                run("health, 200 holders", port, request, threads, total / threads);
            // The trickle thread is stopped and joined before the sockets are closed; otherwise it
            // could send on a closed descriptor, or on one reused for something else.
            stop = true;
            trickle.join();
            for (int fd : holders)
                if (fd >= 0)
                    ::close(fd);
            // Queued to the main thread, whose event loop then ends with code 0.
            QMetaObject::invokeMethod(&app, [&app] { app.exit(0); }, Qt::QueuedConnection);
        });
        QObject::connect(client, &QThread::finished, client, &QObject::deleteLater);
        client->start();
    };
    server.start();
    return app.exec();
}
