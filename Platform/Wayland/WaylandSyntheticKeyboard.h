#pragma once
#include "Platform/Input/SyntheticKeyboard.h"

#include <QByteArray>
#include <QHash>
#include <functional>
#include <memory>

struct wl_keyboard;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace brintovale {

class WaylandConnection;

// Chords through the compositor's virtual-keyboard protocol (wlroots compositors:
// sway, Hyprland, river). The virtual keyboard carries the user's own keymap, as
// the seat's keyboard announces it, so the chord's keys mean the same on any
// layout; it holds only the modifiers it sends, so the trigger keys the user may
// still hold never turn the chord into another shortcut.
class WaylandSyntheticKeyboard : public SyntheticKeyboard {
public:
    // Null when the compositor offers no virtual keyboard.
    static std::shared_ptr<WaylandSyntheticKeyboard> connect(std::shared_ptr<WaylandConnection> connection);
    ~WaylandSyntheticKeyboard() override;

    bool canPost() override { return m_keyboard != nullptr; }
    // Global keys reach us through the compositor's bindings, not from here.
    bool canListen() override { return false; }
    bool post(Chord chord) override;

    // One key of the keymap, found by its keysym, going down or up (what a key the
    // user presses does: the desktop's own bindings see it); false when no key has it.
    bool postKey(quint32 keysym, bool pressed);

    // The keymap sent to the compositor (the seat's, or the system default).
    QByteArray keymapText() const { return m_keymapText; }
    // The evdev code of the key producing the keysym on the first level; 0 when none.
    quint32 evdevCodeFor(quint32 keysym) const;

    // The same question answered from the seat's keymap (the system default where
    // the seat has no keyboard), for chords that reach the compositor another way.
    static std::function<quint32(quint32 keysym)> seatKeymapLookup(const std::shared_ptr<WaylandConnection> &connection);

private:
    explicit WaylandSyntheticKeyboard(std::shared_ptr<WaylandConnection> connection);
    bool setUp();
    bool sendKeymap(const QByteArray &text);
    void key(quint32 evdevCode, bool pressed);
    static void onKeymap(void *data, wl_keyboard *keyboard, quint32 format, int fd, quint32 size);
    // The seat keyboard's keymap text; empty when the seat has no keyboard (the
    // keyboard is released again unless `keep` takes it).
    static QByteArray readSeatKeymap(WaylandConnection &connection, wl_keyboard **keep = nullptr);
    static quint32 evdevCodeIn(xkb_keymap *keymap, quint32 keysym);

    std::shared_ptr<WaylandConnection> m_conn;
    zwp_virtual_keyboard_manager_v1 *m_manager = nullptr;
    zwp_virtual_keyboard_v1 *m_keyboard = nullptr;
    wl_keyboard *m_seatKeyboard = nullptr;
    QByteArray m_seatKeymap;
    QByteArray m_keymapText;
    xkb_context *m_context = nullptr;
    xkb_keymap *m_keymap = nullptr;
    xkb_state *m_state = nullptr;
    quint32 m_time = 0;
};

} // namespace brintovale
