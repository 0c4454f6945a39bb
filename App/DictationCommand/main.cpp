// brintovale-dictation press|release|toggle|cancel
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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
        return n > 0 && (p.revents & events);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *commands[] = {"press", "release", "toggle", "cancel"};
    const char *command = nullptr;
    if (argc == 2)
        for (const char *c : commands)
            if (std::strcmp(argv[1], c) == 0)
                command = c;
    if (!command) {
        std::fprintf(stderr, "usage: brintovale-dictation press|release|toggle|cancel\n");
        return 2;
    }
    const std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int fd = path.empty() || path.size() >= sizeof address.sun_path ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool handed = false;
    if (fd >= 0) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const std::string message = std::string("{\"dictation\":\"") + command + "\"}\n";
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size())) {
            // The instance answers "ok" once it has the whole line.
            std::string reply;
            char buffer[16];
            while (reply.find('\n') == std::string::npos && waitFor(fd, POLLIN, 1000)) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                reply.append(buffer, size_t(n));
            }
            handed = reply.rfind("ok\n", 0) == 0;
        }
        ::close(fd);
    }
    if (handed)
        return 0;
    std::fprintf(stderr, "Brintovale is not running; start it first, then use its dictation key.\n");
    return 1;
}
