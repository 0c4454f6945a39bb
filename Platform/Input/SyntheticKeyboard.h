#pragma once
#include <memory>
#include <optional>

namespace brintovale {

// Synthetic key chords posted into the desktop's input stream, as if typed.
// Modifiers the user still holds (the dictation trigger, say) are released
// before the chord and pressed again after it.
class SyntheticKeyboard {
public:
    // paste: Ctrl+V; terminalPaste: Ctrl+Shift+V; insertPaste: Shift+Insert
    // (pastes the primary selection in xterm); copy: Ctrl+C.
    enum class Chord { paste, terminalPaste, insertPaste, copy };

    virtual ~SyntheticKeyboard();

    // Posting synthetic keys is possible in this session.
    virtual bool canPost() = 0;
    // Listening to global raw keys is possible in this session.
    virtual bool canListen() = 0;
    // False when nothing could be posted.
    virtual bool post(Chord chord) = 0;
    // Another client holds the keyboard grabbed (xterm's Secure Keyboard does), so
    // posted keys go to it whatever has the focus; empty where this cannot be told.
    virtual std::optional<bool> keyboardHeldElsewhere() { return std::nullopt; }

    static SyntheticKeyboard &shared();
    static void setShared(std::shared_ptr<SyntheticKeyboard> keyboard);
};

} // namespace brintovale
