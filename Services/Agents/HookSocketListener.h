#pragma once
#include "Services/Agents/AgentHookEvent.h"

#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

namespace brintovale {

// The local channel coding agents report their sessions on: a Unix-domain stream
// socket in the user's private runtime folder, one JSON event per connection, no
// reply. Connections from any other user are refused. Served one at a time on a
// thread of its own; start() and stop() may be called from any thread.
class HookSocketListener {
public:
    static constexpr const char *socketFileName = "brintovale-agent.sock";

    // The runtime folder ($XDG_RUNTIME_DIR, a 0700 folder of the user) plus the
    // socket's file name; the hook script uses the same rule.
    static QString defaultSocketPath();

    explicit HookSocketListener(QString socketPath = defaultSocketPath());
    ~HookSocketListener();

    const QString &socketPath() const { return m_socketPath; }
    // Called on the listener's thread with each decoded event; set before start().
    std::function<void(const AgentHookEvent &)> onEvent;

    // Binds and starts serving; false (and logged) when the socket could not be set up.
    bool start();
    // Closes the socket and removes its file.
    void stop();
    bool isListening() const { return m_listenFD >= 0; }

    // Whether the peer on a connected Unix socket runs as `expectedUid`.
    static bool peerIsUser(int fd, uid_t expectedUid);
    // Tests pretend connections come from another user.
    void setExpectedUidForTesting(uid_t uid) { m_expectedUid = uid; }

private:
    void serve();
    void handleConnection(int fd);

    QString m_socketPath;
    std::mutex m_mutex;
    std::atomic<int> m_listenFD{-1};
    int m_wakeFD = -1;
    std::thread m_thread;
    uid_t m_expectedUid;
};

} // namespace brintovale
