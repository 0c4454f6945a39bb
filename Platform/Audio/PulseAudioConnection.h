#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

struct pa_threaded_mainloop;
struct pa_context;

namespace brintovale {

// One connection to the sound server (PulseAudio, or PipeWire's pulse server) on a
// threaded main loop. Calls that wait take the loop's lock; callbacks run on the
// loop's thread. Connects lazily and again after the server went away.
class PulseAudioConnection {
public:
    static std::shared_ptr<PulseAudioConnection> shared();
    ~PulseAudioConnection();

    // Holds the loop lock; everything touching `context()` happens under one.
    class Lock {
    public:
        explicit Lock(PulseAudioConnection &c);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        PulseAudioConnection &m_c;
    };

    // Under a Lock: a ready context, connecting first when needed (up to 3 s);
    // nullptr when no server answers, with its error code in `status`.
    pa_context *readyContext(int *status = nullptr);
    pa_threaded_mainloop *mainloop() const { return m_mainloop; }
    void signal(); // wakes wait()
    void wait();   // under a Lock

    // Called on the loop's thread for source, sink and server changes.
    void setChangeHandler(std::function<void()> handler);
    static QString errorText(int status);

private:
    PulseAudioConnection();
    static void contextState(pa_context *c, void *user);
    static void subscription(pa_context *c, int type, unsigned idx, void *user);

    pa_threaded_mainloop *m_mainloop = nullptr;
    pa_context *m_context = nullptr;
    std::mutex m_handlerLock;
    std::function<void()> m_changeHandler;
};

} // namespace brintovale
