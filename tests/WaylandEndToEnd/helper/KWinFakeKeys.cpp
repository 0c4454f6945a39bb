// Presses keys on KWin's seat through its privileged fake-input protocol, as a
// keyboard would: each line on stdin is "down CODE" or "up CODE" (Linux input
// key codes), answered by "ok" once KWin has taken it, or "error …". KWin offers
// the protocol only to a program whose desktop entry names it, found by the
// program's own path (the KDE session writes one for this program).
#include "fake-input-client-protocol.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <wayland-client.h>

namespace {
org_kde_kwin_fake_input *fakeInput = nullptr;
uint32_t fakeInputVersion = 0;

void global(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        fakeInputVersion = 4;
        fakeInput = static_cast<org_kde_kwin_fake_input *>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    }
}
void globalRemove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};
} // namespace

int main()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::printf("error no Wayland display\n");
        return 1;
    }
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!fakeInput) {
        std::printf("error KWin offers no org_kde_kwin_fake_input (version 4) to this program\n");
        std::fflush(stdout);
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fakeInput, "Brintovale tests", "press the desktop's keys");
    wl_display_roundtrip(display);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        char word[16] = {};
        unsigned code = 0;
        if (std::sscanf(line, "%15s %u", word, &code) != 2
            || (std::strcmp(word, "down") != 0 && std::strcmp(word, "up") != 0)) {
            std::printf("error not understood: %s", line);
            std::fflush(stdout);
            continue;
        }
        org_kde_kwin_fake_input_keyboard_key(fakeInput, code, std::strcmp(word, "down") == 0 ? 1 : 0);
        if (wl_display_roundtrip(display) < 0) {
            std::printf("error the connection to KWin ended\n");
            return 1;
        }
        std::printf("ok\n");
        std::fflush(stdout);
    }
    wl_display_disconnect(display);
    return 0;
}
