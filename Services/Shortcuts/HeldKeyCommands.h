#pragma once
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
class HeldKeyCommands {
public:
    enum class Kind { press, release, tap };
    struct Command {
        Kind kind = Kind::tap;
        DictationMode mode = DictationMode::dictate;
        double at = 0; // when it came (monotonicSeconds())
        bool operator==(const Command &) const = default;
    };

    // False when the command is dropped.
    bool hold(Kind kind, DictationMode mode, double at);
    // A cancel drops the presses that wait (they started nothing yet); releases stay.
    void dropPresses();
    bool isEmpty() const { return m_commands.empty(); }
    std::vector<Command> take();

private:
    std::vector<Command> m_commands;
    std::map<DictationMode, bool> m_dropNextRelease;
};

} // namespace brintovale
