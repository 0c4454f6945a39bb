#pragma once
#include <QtGlobal>
#include <array>
#include <memory>

struct org_kde_kwin_keystate;

namespace brintovale {

class WaylandConnection;

// Which modifier keys the user holds on the compositor's seat, as KWin tells it
// (its key-state protocol from version 5). A key that another keyboard lets go,
// such as the desktop's remote-control keyboard, stays held here until the user's
// own keyboard lets it go. Main thread only.
class WaylandKeyState {
public:
    // Null where the compositor does not offer the modifiers' states.
    static std::unique_ptr<WaylandKeyState> bind(std::shared_ptr<WaylandConnection> connection);
    ~WaylandKeyState();
    WaylandKeyState(const WaylandKeyState &) = delete;
    WaylandKeyState &operator=(const WaylandKeyState &) = delete;

    // Asks the compositor afresh; false when the connection broke.
    bool refresh();
    bool modifiersHeld() const;
    // Waits until no modifier is held, at most timeoutMs; whether none is.
    bool waitForModifiersUp(int timeoutMs);

private:
    explicit WaylandKeyState(std::shared_ptr<WaylandConnection> connection) : m_conn(std::move(connection)) {}
    static void onStateChanged(void *data, org_kde_kwin_keystate *, quint32 key, quint32 state);

    std::shared_ptr<WaylandConnection> m_conn;
    org_kde_kwin_keystate *m_keystate = nullptr;
    // Alt, Control, Shift, Meta, AltGr (the protocol's keys 3 to 7): their last state.
    std::array<quint32, 5> m_modifiers{};
};

} // namespace brintovale
