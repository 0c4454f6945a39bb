/*
 * Presses copy and paste chords through the compositor's virtual-keyboard protocol, using the
 * user's own keymap so that each code means the same key on both sides. connect hands out an
 * object only after setUp has read the seat's keymap, compiled it with xkb and uploaded it. To
 * press a key, evdevCodeFor finds its code in that keymap and key() sends it together with the
 * resulting modifiers; postKey and post then finish with a roundtrip. m_state remembers what is
 * held down, so each press needs its release. seatKeymapLookup gives other code the same lookup
 * without a virtual keyboard.
 */
#include "Platform/Wayland/WaylandSyntheticKeyboard.h"

#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Keys/KeySource.h"
#include "Platform/Wayland/WaylandConnection.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace brintovale {

namespace {
// Keyboard events carry evdev codes; xkb numbers keys eight higher.
constexpr quint32 kXkbOffset = 8;

// libwayland aborts the program when an event has a null handler, so the events nobody needs get
// empty ones.
void ignoreEnter(void *, wl_keyboard *, quint32, wl_surface *, wl_array *) {}
void ignoreLeave(void *, wl_keyboard *, quint32, wl_surface *) {}
void ignoreKey(void *, wl_keyboard *, quint32, quint32, quint32, quint32) {}
void ignoreModifiers(void *, wl_keyboard *, quint32, quint32, quint32, quint32, quint32) {}
void ignoreRepeat(void *, wl_keyboard *, qint32, qint32) {}
} // namespace

WaylandSyntheticKeyboard::WaylandSyntheticKeyboard(std::shared_ptr<WaylandConnection> connection)
    : m_conn(std::move(connection))
{
}

// Also runs after a setUp that stopped halfway, hence the checks. The flush comes last so that the
// destroy requests above are sent.
WaylandSyntheticKeyboard::~WaylandSyntheticKeyboard()
{
    if (m_keyboard)
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
    if (m_manager)
        zwp_virtual_keyboard_manager_v1_destroy(m_manager);
    if (m_seatKeyboard)
        wl_keyboard_release(m_seatKeyboard);
    if (m_state)
        xkb_state_unref(m_state);
    if (m_keymap)
        xkb_keymap_unref(m_keymap);
    if (m_context)
        xkb_context_unref(m_context);
    if (m_conn)
        m_conn->flush();
}

// Null when there is no connection, no seat or no virtual-keyboard protocol, or when setUp fails;
// whatever setUp had made by then is freed by the destructor.
std::shared_ptr<WaylandSyntheticKeyboard> WaylandSyntheticKeyboard::connect(std::shared_ptr<WaylandConnection> connection)
{
    if (!connection || !connection->seat() || connection->globalVersion("zwp_virtual_keyboard_manager_v1") == 0)
        return nullptr;
    std::shared_ptr<WaylandSyntheticKeyboard> keyboard(new WaylandSyntheticKeyboard(std::move(connection)));
    if (!keyboard->setUp())
        return nullptr;
    return keyboard;
}

// Copies the keymap text into the QByteArray that the listener's data points to. The descriptor
// belongs to the receiver, so it is closed on each path. On a format other than xkb text or a
// failed mapping the text stays empty, which callers take as "no keymap".
void WaylandSyntheticKeyboard::onKeymap(void *data, wl_keyboard *, quint32 format, int fd, quint32 size)
{
    auto *text = static_cast<QByteArray *>(data);
    if (!text) { // a keymap change after the first: nobody asks for it
        close(fd);
        return;
    }
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        // Mapped private because the protocol demands it from version 7 of the seat on; a shared
        // mapping may fail there.
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The text ends in a NUL byte that xkb does not want.
            *text = QByteArray(static_cast<const char *>(map), int(qstrnlen(static_cast<const char *>(map), size)));
            munmap(map, size);
        }
    }
    close(fd);
}

// Gets a keyboard from the seat just to receive its keymap, which the compositor sends on creation
// and the roundtrip delivers. Empty when the seat has no keyboard.
QByteArray WaylandSyntheticKeyboard::readSeatKeymap(WaylandConnection &connection, wl_keyboard **keep)
{
    // The user's keymap, as the compositor gives it to every client of the seat.
    static const wl_keyboard_listener keyboardListener = {&WaylandSyntheticKeyboard::onKeymap, ignoreEnter,
                                                          ignoreLeave, ignoreKey, ignoreModifiers, ignoreRepeat};
    QByteArray text;
    if (!connection.seat() || !connection.seatHasKeyboard())
        return text;
    wl_keyboard *keyboard = wl_seat_get_keyboard(connection.seat());
    wl_keyboard_add_listener(keyboard, &keyboardListener, &text);
    connection.roundtrip();
    // Later keymap changes go nowhere: the listener's target lives only for this call.
    wl_proxy_set_user_data(reinterpret_cast<wl_proxy *>(keyboard), nullptr);
    // With `keep` the caller takes over the keyboard and has to release it, as the destructor does
    // with m_seatKeyboard.
    if (keep)
        *keep = keyboard;
    else
        wl_keyboard_release(keyboard);
    return text;
}

// Searches for the lowest key that gives the keysym in the first layout without Shift, so "v" is
// found but "V" normally is not. On a US layout "v" has xkb code 55, and 55 - 8 = 47 is returned.
// 0 means not found. Codes below 8 are passed over, as the unsigned subtraction would wrap.
quint32 WaylandSyntheticKeyboard::evdevCodeIn(xkb_keymap *keymap, quint32 keysym)
{
    if (!keymap)
        return 0;
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t code = min; code <= max; ++code) {
        const xkb_keysym_t *syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == keysym && code >= kXkbOffset)
                return code - kXkbOffset;
    }
    return 0;
}

// Returns a function that holds its answers by value and so outlives the keymap and the
// connection. On a US layout it gives 47 for v and 46 for c, and 0 for any other keysym. The
// function itself is empty when no xkb context can be made, so callers have to test it.
std::function<quint32(quint32)> WaylandSyntheticKeyboard::seatKeymapLookup(const std::shared_ptr<WaylandConnection> &connection)
{
    QByteArray text;
    if (connection)
        text = readSeatKeymap(*connection);
    xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context)
        return nullptr;
    xkb_keymap *keymap = text.isEmpty() ? nullptr
                                        : xkb_keymap_new_from_string(context, text.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                                     XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // Only the letters of the chords are asked for: answered once, here.
    QHash<quint32, quint32> codes;
    for (quint32 keysym : {quint32(XKB_KEY_v), quint32(XKB_KEY_c)})
        if (const quint32 code = evdevCodeIn(keymap, keysym))
            codes.insert(keysym, code);
    if (keymap)
        xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return [codes](quint32 keysym) { return codes.value(keysym, 0); };
}

bool WaylandSyntheticKeyboard::setUp()
{
    m_context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!m_context)
        return false;

    // A seat without a keyboard yet (only ours will be) has no keymap: then the
    // system's default layout (XKB_DEFAULT_* or the rules' default) serves.
    m_seatKeymap = readSeatKeymap(*m_conn, &m_seatKeyboard);

    if (!m_seatKeymap.isEmpty())
        m_keymap = xkb_keymap_new_from_string(m_context, m_seatKeymap.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
    // Also reached when the seat's keymap text does not compile.
    if (!m_keymap)
        m_keymap = xkb_keymap_new_from_names(m_context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!m_keymap)
        return false;
    // The compiled keymap is turned back into text, so the compositor gets the very map in which
    // codes are looked up, whether it came from the seat or from the defaults. xkb allocates the
    // text with malloc, hence free.
    char *text = xkb_keymap_get_as_string(m_keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text)
        return false;
    m_keymapText = QByteArray(text);
    free(text);
    m_state = xkb_state_new(m_keymap);

    m_manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
        m_conn->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!m_manager)
        return false;
    m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_manager, m_conn->seat());
    // The keymap has to be sent before the first key; the protocol makes a key without one an
    // error.
    if (!sendKeymap(m_keymapText) || !m_conn->roundtrip()) {
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
        // Null keeps the destructor from destroying it a second time.
        m_keyboard = nullptr;
        return false;
    }
    return true;
}

// Passes the keymap as a file in memory, since the protocol takes a descriptor and a size rather
// than the text.
bool WaylandSyntheticKeyboard::sendKeymap(const QByteArray &text)
{
    const int fd = memfd_create("brintovale-keymap", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    const qsizetype size = text.size() + 1; // with its NUL, as the compositor expects
    // A new memory file is empty, and writing to a mapping beyond its end would raise SIGBUS.
    bool ok = ftruncate(fd, size) == 0;
    if (ok) {
        // Shared, so that the text lands in the file the compositor will map; a private mapping
        // would keep it to ourselves.
        void *map = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = map != MAP_FAILED;
        if (ok) {
            memcpy(map, text.constData(), size_t(size));
            munmap(map, size_t(size));
        }
    }
    if (ok)
        zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, quint32(size));
    // libwayland duplicates the descriptor when the request is made, so ours can be closed at
    // once.
    close(fd);
    return ok;
}

quint32 WaylandSyntheticKeyboard::evdevCodeFor(quint32 keysym) const { return evdevCodeIn(m_keymap, keysym); }

void WaylandSyntheticKeyboard::key(quint32 evdevCode, bool pressed)
{
    // Time stamps only need to move forward.
    m_time = std::max(m_time + 1, quint32(monotonicSeconds() * 1000));
    zwp_virtual_keyboard_v1_key(m_keyboard, m_time, evdevCode,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // Updated before the modifiers are read, so they include this key. The client has to report
    // them itself: after Ctrl goes down, this is what turns the next key into Ctrl+V.
    xkb_state_update_key(m_state, evdevCode + kXkbOffset, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, xkb_state_serialize_mods(m_state, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(m_state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(m_state, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE));
}

// Sends one half of a key stroke; the caller has to send the release too. False when the keymap
// has no such key.
bool WaylandSyntheticKeyboard::postKey(quint32 keysym, bool pressed)
{
    const quint32 code = evdevCodeFor(keysym);
    if (!m_keyboard || !code || m_conn->isBroken())
        return false;
    key(code, pressed);
    return m_conn->roundtrip();
}

// Plays a whole chord. A plain paste is Ctrl down, v down, v up, Ctrl up; terminalPaste adds Shift
// inside Ctrl, and insertPaste is Shift+Insert without Ctrl.
bool WaylandSyntheticKeyboard::post(Chord chord)
{
    if (!m_keyboard || m_conn->isBroken())
        return false;
    const bool insert = chord == Chord::insertPaste;
    const quint32 ctrl = evdevCodeFor(XKB_KEY_Control_L);
    const quint32 shift = evdevCodeFor(XKB_KEY_Shift_L);
    // The letter as the user's layout places it: Ctrl+V is the key that types "v".
    quint32 target = evdevCodeFor(insert ? XKB_KEY_Insert : chord == Chord::copy ? XKB_KEY_c : XKB_KEY_v);
    if (!target && !insert) // a layout without Latin letters: the key at the US position
        target = chord == Chord::copy ? 46 : 47;
    const bool withCtrl = !insert;
    const bool withShift = chord == Chord::terminalPaste || insert;
    // Checked before the first press, so a missing key cannot leave a chord half played with a
    // modifier held. Insert has no fallback and ends here if the layout lacks it.
    if ((withCtrl && !ctrl) || !target || (withShift && !shift))
        return false;

    // Held until the function returns, so it covers the closing roundtrip as well.
    const SyntheticKeyGuard::Scope injecting;
    if (withCtrl)
        key(ctrl, true);
    if (withShift)
        key(shift, true);
    key(target, true);
    key(target, false);
    if (withShift)
        key(shift, false);
    if (withCtrl)
        key(ctrl, false);
    return m_conn->roundtrip();
}

} // namespace brintovale
