// This program must run as the user the test compositor runs as (see
// as-compositor-user.sh): sway's key bindings start their commands as that user,
// and the dictation command only talks to an instance of its own user. ctest runs
// the program through that launcher; started by hand (with-own-test-services, a
// debugger's wrapper) it hands itself to the launcher before anything else runs,
// so a direct run tests the same thing instead of failing every binding.
#include "tests/Support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string currentUser()
{
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : std::string();
}

struct HandToCompositorUser {
    HandToCompositorUser()
    {
        const char *user = std::getenv("BRINTOVALE_TEST_WAYLAND_USER");
        if (!user || !*user || currentUser() == user)
            return;
        std::vector<char> self(4096);
        const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
        if (n <= 0)
            return;
        self[size_t(n)] = '\0';
        std::vector<std::string> args{"bash",
                                      brintovale::test::sourceDir().toStdString()
                                          + "/tests/WaylandEndToEnd/as-compositor-user.sh",
                                      self.data()};
        std::FILE *cmdline = std::fopen("/proc/self/cmdline", "rb");
        if (!cmdline)
            return;
        // The program's own arguments (the first one, its name, is replaced by its path).
        std::string arg;
        bool first = true;
        for (int c; (c = std::fgetc(cmdline)) != EOF;) {
            if (c != '\0') {
                arg += char(c);
                continue;
            }
            if (!first)
                args.push_back(arg);
            first = false;
            arg.clear();
        }
        std::fclose(cmdline);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("bash", argv.data());
        std::perror("as-compositor-user: cannot start the launcher");
    }
} handToCompositorUser;

} // namespace
