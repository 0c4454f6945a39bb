// brintovale-dictation press|release|toggle|cancel [--mode dictate|translate|ask]
//
// What the desktop's key bindings run: it hands the event to the running
// Brintovale over its instance socket and ends. It links nothing but the C
// library, because loading the application's own libraries (Qt, FFmpeg and the
// rest) costs a few hundred milliseconds before the first line of main runs,
// and a key held to talk must not wait for that; it is linked statically, so
// not even the loader runs first. `Brintovale --dictation` does
// the same, slowly. The socket's place and the message follow the instance
// channel (SingleInstanceChannel, InstanceMessage); the instance test checks
// that they agree.
#include "App/DictationCommand/KeyEventTime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A folder only we can enter: ours, not a link, mode 0700.
bool isPrivateFolder(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string socketPath()
{
    const std::string name = "brintovale-" + std::to_string(::getuid()) + ".sock";
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && isPrivateFolder(runtime))
        return std::string(runtime) + "/" + name;
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += "/brintovale-" + std::to_string(::getuid());
    return isPrivateFolder(folder) ? folder + "/" + name : std::string();
}

// Waits for `events` on the socket; false on time-out or error.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
}

// This command links no interface-language tables: its texts are English.
const char *const kNotRunning = "Brintovale is not running; start it first, then use its dictation key.";
const char *const kNotTaken = "Brintovale is running but did not take the key's event. Try the dictation key again.";
// The line is in the instance's socket by then, and it reads every line it is sent
// however late (SingleInstanceChannel): saying it failed would be untrue.
const char *const kNotAnsweredYet = "Brintovale is busy and has not answered yet; the key's event waits for it and is taken as soon as it is free.";
constexpr int kAnswerWithinMs = 5000;

} // namespace

int main(int argc, char **argv)
{
    // Before anything else: the rest of the command's run may come late.
    const long long at = brintovale::keyEventMicros();
    const char *commands[] = {"press", "release", "toggle", "cancel"};
    const char *modes[] = {"dictate", "translate", "ask"};
    const char *command = nullptr;
    const char *mode = nullptr;
    bool bad = false;
    auto pick = [](const char *word, const char *const *from, size_t n) -> const char * {
        for (size_t i = 0; i < n; ++i)
            if (std::strcmp(word, from[i]) == 0)
                return from[i];
        return nullptr;
    };
    for (int i = 1; i < argc && !bad; ++i) {
        const char *word = argv[i];
        if (std::strcmp(word, "--mode") == 0 || std::strncmp(word, "--mode=", 7) == 0) {
            const char *value = word[6] == '=' ? word + 7 : (i + 1 < argc ? argv[++i] : "");
            bad = mode != nullptr || !(mode = pick(value, modes, 3));
        } else {
            bad = command != nullptr || !(command = pick(word, commands, 4));
        }
    }
    if (bad || !command) {
        std::fprintf(stderr, "usage: brintovale-dictation press|release|toggle|cancel [--mode dictate|translate|ask]\n");
        return 2;
    }
    const std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int fd = path.empty() || path.size() >= sizeof address.sun_path ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    enum class Outcome { notRunning, notTaken, notAnsweredYet, answered } outcome = Outcome::notRunning;
    if (fd >= 0) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Dictation's own mode goes unnamed, as the application writes it.
        std::string message = std::string("{\"dictation\":\"") + command + "\"";
        if (mode && std::strcmp(mode, "dictate") != 0)
            message += std::string(",\"mode\":\"") + mode + "\"";
        message += ",\"at\":" + std::to_string(at) + "}\n";
        // The connect waits while the instance's queue of connections is full (it has
        // not taken any for a while): bounded, as the answer is, not for ever.
        const timeval bound{kAnswerWithinMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        const int connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        if (connected != 0 && errno == EAGAIN)
            outcome = Outcome::notTaken;
        if (connected == 0) {
            outcome = Outcome::notTaken;
            if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size())) {
                // The instance answers "ok" once it has the whole line; a desktop
                // busy with other work may keep it from answering for a few seconds.
                std::string reply;
                char buffer[16];
                bool waited = true;
                while (reply.find('\n') == std::string::npos && (waited = waitFor(fd, POLLIN, kAnswerWithinMs))) {
                    const ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    reply.append(buffer, size_t(n));
                }
                if (reply.rfind("ok\n", 0) == 0)
                    outcome = Outcome::answered;
                else if (!waited)
                    outcome = Outcome::notAnsweredYet;
            }
        }
        ::close(fd);
    }
    switch (outcome) {
    case Outcome::answered:
        return 0;
    case Outcome::notAnsweredYet:
        std::fprintf(stderr, "%s\n", kNotAnsweredYet);
        return 0;
    case Outcome::notTaken:
        std::fprintf(stderr, "%s\n", kNotTaken);
        return 1;
    case Outcome::notRunning:
        break;
    }
    std::fprintf(stderr, "%s\n", kNotRunning);
    return 1;
}
