#pragma once
#include "Models/DictationMode.h"

namespace brintovale {

// What the manager hands to an action handler instead of driving the recorder itself.
struct ShortcutManagerAction {
    enum class Kind { start, stop };
    Kind kind = Kind::stop;
    DictationMode mode = DictationMode::dictate; // start only

    static ShortcutManagerAction start(DictationMode m) { return {Kind::start, m}; }
    static ShortcutManagerAction stop() { return {Kind::stop, DictationMode::dictate}; }
    bool operator==(const ShortcutManagerAction &o) const
    {
        return kind == o.kind && (kind == Kind::stop || mode == o.mode);
    }
};

} // namespace brintovale
