#pragma once
#include <QtGlobal>
#include <map>
#include <vector>

#include "Models/DictationMode.h"

namespace brintovale {

// A mode key's presses and releases that came while they could not be taken (the
// focus lent to a window of our own, where a start would find it in front): they
// wait in order, each with the time it came, and are handed back to be replayed,
// so a hold still measures its own length. One press with its release waits per
// mode; a press beyond it is dropped together with its release, and a release is
// kept whenever its press was taken or waits, so no key is left held.
// A keyboard device's keys wait in the same line, each as it came (down or up): the
// shortcut engine tells their chords and holds apart itself once they are replayed.
class HeldKeyCommands {
public:
    enum class Kind { press, release, tap, keyDown, keyUp };
    struct Command {
        Kind kind = Kind::tap;
        DictationMode mode = DictationMode::dictate; // a mode's command
        double at = 0;                               // when it came (monotonicSeconds())
        quint16 key = 0;                             // keyDown, keyUp: the key's code
        bool operator==(const Command &) const = default;
    };

    // A mode's press, release or tap; false when it is dropped.
    bool hold(Kind kind, DictationMode mode, double at);
    // A keyboard device's key going down or up; none is dropped.
    void holdKey(quint16 key, bool down, double at);
    // A cancel drops the presses that wait (they started nothing yet); releases stay.
    void dropPresses();
    bool isEmpty() const { return m_commands.empty(); }
    std::vector<Command> take();

private:
    std::vector<Command> m_commands;
    std::map<DictationMode, bool> m_dropNextRelease;
};

} // namespace brintovale
