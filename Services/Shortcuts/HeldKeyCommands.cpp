#include "Services/Shortcuts/HeldKeyCommands.h"

#include <algorithm>

namespace brintovale {

bool HeldKeyCommands::hold(Kind kind, DictationMode mode, double at)
{
    if (kind == Kind::release) {
        if (m_dropNextRelease[mode]) {
            m_dropNextRelease[mode] = false;
            return false;
        }
        m_commands.push_back({kind, mode, at});
        return true;
    }
    const auto last = std::find_if(m_commands.rbegin(), m_commands.rend(), [&](const Command &c) {
        return c.mode == mode && (c.kind == Kind::press || c.kind == Kind::tap);
    });
    if (last != m_commands.rend()) {
        // A press while the waiting one is still down repeats it (the key is held);
        // one after a whole press and release waits would be a second: its release goes too.
        const bool whole = last->kind == Kind::tap || std::any_of(m_commands.rbegin(), last, [&](const Command &c) {
            return c.mode == mode && c.kind == Kind::release;
        });
        if (kind == Kind::press && whole)
            m_dropNextRelease[mode] = true;
        return false;
    }
    m_commands.push_back({kind, mode, at});
    return true;
}

void HeldKeyCommands::holdKey(quint16 key, bool down, double at)
{
    m_commands.push_back({down ? Kind::keyDown : Kind::keyUp, DictationMode::dictate, at, key});
}

void HeldKeyCommands::dropPresses()
{
    std::erase_if(m_commands, [](const Command &c) { return c.kind != Kind::release && c.kind != Kind::keyUp; });
    m_dropNextRelease.clear();
}

std::vector<HeldKeyCommands::Command> HeldKeyCommands::take()
{
    std::vector<Command> out;
    out.swap(m_commands);
    m_dropNextRelease.clear();
    return out;
}

} // namespace brintovale
