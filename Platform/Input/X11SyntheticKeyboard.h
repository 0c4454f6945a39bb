#pragma once
#include "Platform/Input/SyntheticKeyboard.h"

namespace brintovale {

class X11Connection;

// XTest key events on the X server. Reaches X clients only (not native Wayland).
class X11SyntheticKeyboard : public SyntheticKeyboard {
public:
    static std::shared_ptr<X11SyntheticKeyboard> connect(std::shared_ptr<X11Connection> connection = {});

    bool canPost() override { return m_xtest; }
    bool canListen() override { return m_xinput2; }
    bool post(Chord chord) override;

private:
    explicit X11SyntheticKeyboard(std::shared_ptr<X11Connection> c);
    std::shared_ptr<X11Connection> m_conn;
    bool m_xtest = false;
    bool m_xinput2 = false;
};

} // namespace brintovale
