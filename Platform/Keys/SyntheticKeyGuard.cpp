/*
 * Recognises the application's own key events in two ways: by time, through the nesting depth and
 * the end of the last injection, or one by one, through a list of expected echoes. One mutex
 * guards all of this state.
 */
#include "Platform/Keys/SyntheticKeyGuard.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "Platform/Keys/KeySource.h"

namespace brintovale {

namespace {
struct Echo {
    int keyCode;
    bool pressed;
    double postedAt;
};
std::mutex g_mutex;
int g_depth = 0;
// Far enough in the past that the grace time is not running before the first injection.
double g_lastEnd = -1e9;
std::deque<Echo> g_echoes;
} // namespace

void SyntheticKeyGuard::begin()
{
    std::lock_guard lock(g_mutex);
    ++g_depth;
}

void SyntheticKeyGuard::end(bool notedEachEvent)
{
    std::lock_guard lock(g_mutex);
    if (g_depth > 0) --g_depth;
    // An injection that noted its events leaves the last end time alone and so starts no grace
    // time.
    if (!notedEachEvent)
        g_lastEnd = monotonicSeconds();
}

bool SyntheticKeyGuard::isActive(double now)
{
    std::lock_guard lock(g_mutex);
    return g_depth > 0 || now - g_lastEnd <= graceSeconds;
}

void SyntheticKeyGuard::expectEcho(int keyCode, bool pressed)
{
    std::lock_guard lock(g_mutex);
    g_echoes.push_back({keyCode, pressed, monotonicSeconds()});
}

bool SyntheticKeyGuard::takeEcho(int keyCode, bool pressed, double now)
{
    std::lock_guard lock(g_mutex);
    // An echo that never came (the server dropped the event) stops counting.
    while (!g_echoes.empty() && now - g_echoes.front().postedAt > echoSeconds)
        g_echoes.pop_front();
    // One entry is used up per event, so two identical presses noted need two echoes.
    const auto it = std::find_if(g_echoes.begin(), g_echoes.end(),
                                 [&](const Echo &e) { return e.keyCode == keyCode && e.pressed == pressed; });
    if (it == g_echoes.end())
        return false;
    g_echoes.erase(it);
    return true;
}

} // namespace brintovale
