#pragma once
#include "Platform/Input/SyntheticKeyboard.h"

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>

namespace brintovale {

class X11Connection;

// XTest key events on the X server. Reaches X clients only (not native Wayland).
class X11SyntheticKeyboard : public SyntheticKeyboard {
public:
    static std::shared_ptr<X11SyntheticKeyboard> connect(std::shared_ptr<X11Connection> connection = {});

    bool canPost() override { return m_xtest; }
    bool canListen() override { return m_xinput2; }
    bool post(Chord chord) override;
    std::optional<bool> keyboardHeldElsewhere() override;
    ~X11SyntheticKeyboard() override;

    // How long a key borrowed for a letter the layout lacks keeps that letter: the
    // target reads the keymap when it handles the chord, which may be later than
    // the chord reached the server.
    static constexpr int borrowedKeyHoldMs = 1500;

private:
    explicit X11SyntheticKeyboard(std::shared_ptr<X11Connection> c);
    // The key that gives `sym` in the layout; where none does (a layout without
    // Latin letters), an unused key given that letter for a while.
    unsigned char keycodeFor(unsigned long sym);
    void restoreBorrowedKey();

    struct Borrowed {
        unsigned char keycode = 0;
        unsigned long sym = 0;
    };
    std::optional<Borrowed> m_borrowed;
    std::unique_ptr<QTimer> m_restoreTimer;
    std::shared_ptr<X11Connection> m_conn;
    bool m_xtest = false;
    bool m_xinput2 = false;
};

} // namespace brintovale
