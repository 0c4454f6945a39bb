// Moves KWin's pointer and clicks, as a user's mouse would, through KWin's fake-input
// protocol (KWin takes no synthetic pointer from other clients). KWin offers the
// protocol only to a program whose desktop entry names it, found by the program's
// own path: the KDE session writes one for this program.
//   kwin_fake_pointer move X Y     the pointer to (X, Y) in the workspace
//   kwin_fake_pointer click X Y    there, then the left button pressed and released
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

namespace {
org_kde_kwin_fake_input *g_input = nullptr;

void onGlobal(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3)
        g_input = static_cast<org_kde_kwin_fake_input *>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3));
}
void onGlobalRemove(void *, wl_registry *, uint32_t) {}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "move") != 0 && std::strcmp(argv[1], "click") != 0)) {
        std::fprintf(stderr, "usage: %s move|click X Y\n", argv[0]);
        return 2;
    }
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "no Wayland compositor\n");
        return 1;
    }
    wl_registry *registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {onGlobal, onGlobalRemove};
    wl_registry_add_listener(registry, &listener, nullptr);
    wl_display_roundtrip(display);
    if (!g_input) {
        std::fprintf(stderr, "KWin offers this program no fake input (its desktop entry?)\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(g_input, "Brintovale tests", "a user's pointer");
    org_kde_kwin_fake_input_pointer_motion_absolute(g_input, wl_fixed_from_double(std::atof(argv[2])),
                                                    wl_fixed_from_double(std::atof(argv[3])));
    if (std::strcmp(argv[1], "click") == 0) {
        // The motion first, as a hand would: the hover under it comes before the press.
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(g_input, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(g_input, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    }
    const bool ok = wl_display_roundtrip(display) >= 0;
    org_kde_kwin_fake_input_destroy(g_input);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return ok ? 0 : 1;
}
