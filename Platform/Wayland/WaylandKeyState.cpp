/*
 * Follows the modifier keys through KWin's key-state protocol. bind hands out an object only after
 * a first refresh; onStateChanged then stores states during whatever dispatch the shared
 * connection runs. modifiersHeld reads the stored states without asking, so its answer is as fresh
 * as the last refresh or dispatch.
 */
#include "Platform/Wayland/WaylandKeyState.h"

#include "Platform/Wayland/WaylandConnection.h"

#include <QElapsedTimer>
#include <algorithm>
#include <wayland-client.h>

#include "kde-keystate-client-protocol.h"

namespace brintovale {

namespace {
// Before version 5 the protocol knows only the lock keys.
constexpr quint32 kModifiersSince = 5;
constexpr quint32 kFirstModifier = ORG_KDE_KWIN_KEYSTATE_KEY_ALT;
} // namespace

std::unique_ptr<WaylandKeyState> WaylandKeyState::bind(std::shared_ptr<WaylandConnection> connection)
{
    if (!connection || connection->globalVersion(org_kde_kwin_keystate_interface.name) < kModifiersSince)
        return nullptr;
    std::unique_ptr<WaylandKeyState> s(new WaylandKeyState(std::move(connection)));
    s->m_keystate = static_cast<org_kde_kwin_keystate *>(s->m_conn->bind(&org_kde_kwin_keystate_interface, kModifiersSince));
    if (!s->m_keystate)
        return nullptr;
    static const org_kde_kwin_keystate_listener listener = {&WaylandKeyState::onStateChanged};
    org_kde_kwin_keystate_add_listener(s->m_keystate, &listener, s.get());
    if (!s->refresh())
        return nullptr;
    return s;
}

WaylandKeyState::~WaylandKeyState()
{
    if (m_keystate) {
        // The request is only queued by this call; the flush below sends it.
        org_kde_kwin_keystate_destroy(m_keystate);
        m_conn->flush();
    }
}

void WaylandKeyState::onStateChanged(void *data, org_kde_kwin_keystate *, quint32 key, quint32 state)
{
    auto *self = static_cast<WaylandKeyState *>(data);
    // Key 3 goes to slot 0 and key 7 to slot 4. The lock keys below 3 and anything from 8 up are
    // ignored.
    if (key >= kFirstModifier && key - kFirstModifier < self->m_modifiers.size())
        self->m_modifiers[key - kFirstModifier] = state;
}

bool WaylandKeyState::refresh()
{
    org_kde_kwin_keystate_fetchStates(m_keystate);
    // The compositor handles requests in order, so the states arrive before the roundtrip's own
    // answer and are stored when it returns.
    return m_conn->roundtrip();
}

bool WaylandKeyState::modifiersHeld() const
{
    // Latched or locked (sticky keys) is no key the user holds down.
    return std::any_of(m_modifiers.begin(), m_modifiers.end(),
                       [](quint32 state) { return state == ORG_KDE_KWIN_KEYSTATE_STATE_PRESSED; });
}

bool WaylandKeyState::waitForModifiersUp(int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    // False stands for a broken connection as well as for a timeout. With a timeout of 0 the keys
    // are still asked for once.
    if (!refresh())
        return false;
    while (modifiersHeld()) {
        const qint64 left = timeoutMs - waited.elapsed();
        if (left <= 0)
            return false;
        // The compositor tells a change as it happens; asking again now and then
        // covers one that does not.
        constexpr qint64 kAskAgainMs = 50;
        // With 300 ms left this waits at most 50, with 20 left at most 20; an event ends the wait
        // sooner.
        if (!m_conn->dispatchWithin(int(std::min(left, kAskAgainMs))) || !refresh())
            return false;
    }
    return true;
}

} // namespace brintovale
