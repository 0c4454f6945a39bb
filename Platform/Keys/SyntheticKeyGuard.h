#pragma once

namespace brintovale {

// Marks the time the application injects keys itself (a synthetic paste), so the
// key listener can drop those events even when synthetic devices are otherwise
// trusted. Process-wide and thread-safe; events arriving shortly after the last
// injection ended still count as ours.
//
// An injection that notes each key event it posts (`expectEcho`) opens no such
// window: the listener drops exactly those events as they come back, and a press of
// the user's that comes right after (through the same synthetic device: an on-screen
// keyboard, an automation tool) is the user's.
class SyntheticKeyGuard {
public:
    static constexpr double graceSeconds = 0.25;
    // How long a noted event waits for its echo before it no longer counts.
    static constexpr double echoSeconds = 2.0;

    class Scope {
    public:
        explicit Scope(bool notesEachEvent = false) : m_notes(notesEachEvent) { begin(); }
        ~Scope() { end(m_notes); }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        bool m_notes;
    };

    static void begin();
    static void end(bool notedEachEvent = false);
    // True while an injection runs or within the grace time after one that did not
    // note its events (CLOCK_MONOTONIC seconds).
    static bool isActive(double monotonicNow);

    // One key event (a display's key code) an injection posts.
    static void expectEcho(int keyCode, bool pressed);
    // Whether this event is the echo of one noted (and no longer expected then).
    static bool takeEcho(int keyCode, bool pressed, double monotonicNow);
};

} // namespace brintovale
