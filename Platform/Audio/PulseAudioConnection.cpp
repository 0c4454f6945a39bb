/*
 * Runs one threaded PulseAudio main loop and one context for everybody who holds the shared
 * connection. readyContext() creates or replaces the context under the loop lock and sleeps in
 * wait() until contextState(), on the loop's thread, signals a change of state. Once the context
 * is ready, server events travel through subscription() to a single change handler. That handler
 * has its own mutex, apart from the loop lock.
 */
#include "Platform/Audio/PulseAudioConnection.h"
#include <chrono>
#include <pulse/pulseaudio.h>

namespace brintovale {

std::shared_ptr<PulseAudioConnection> PulseAudioConnection::shared()
{
    static std::mutex lock;
    // Weak, so the connection ends with its last user and a later call builds a new one. The mutex
    // keeps two first callers from creating two.
    static std::weak_ptr<PulseAudioConnection> instance;
    std::lock_guard<std::mutex> guard(lock);
    auto c = instance.lock();
    if (!c) {
        c = std::shared_ptr<PulseAudioConnection>(new PulseAudioConnection());
        instance = c;
    }
    return c;
}

PulseAudioConnection::PulseAudioConnection()
{
    m_mainloop = pa_threaded_mainloop_new();
    // A loop that could not be created is not reported here: Lock then does nothing and
    // readyContext() returns PA_ERR_INTERNAL.
    if (m_mainloop) pa_threaded_mainloop_start(m_mainloop);
}

PulseAudioConnection::~PulseAudioConnection()
{
    if (!m_mainloop) return;
    pa_threaded_mainloop_lock(m_mainloop);
    if (m_context) {
        // Callbacks go first, because disconnecting changes the context's state and would call
        // back into an object being destroyed.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    // The lock must be released before the stop, which joins the loop's thread; that thread needs
    // the lock to finish.
    pa_threaded_mainloop_unlock(m_mainloop);
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

PulseAudioConnection::Lock::Lock(PulseAudioConnection &c) : m_c(c)
{
    if (m_c.m_mainloop) pa_threaded_mainloop_lock(m_c.m_mainloop);
}

PulseAudioConnection::Lock::~Lock()
{
    if (m_c.m_mainloop) pa_threaded_mainloop_unlock(m_c.m_mainloop);
}

void PulseAudioConnection::signal()
{
    pa_threaded_mainloop_signal(m_mainloop, 0);
}

void PulseAudioConnection::wait()
{
    // Gives up the loop lock while asleep and holds it again on return. Any signal wakes it, so
    // callers test their condition again in a loop.
    pa_threaded_mainloop_wait(m_mainloop);
}

QString PulseAudioConnection::errorText(int status)
{
    return QString::fromUtf8(pa_strerror(status));
}

void PulseAudioConnection::setChangeHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(m_handlerLock);
    m_changeHandler = std::move(handler);
}

void PulseAudioConnection::contextState(pa_context *, void *user)
{
    static_cast<PulseAudioConnection *>(user)->signal();
}

void PulseAudioConnection::subscription(pa_context *, int, unsigned, void *user)
{
    auto *self = static_cast<PulseAudioConnection *>(user);
    // The handler is copied out and called without m_handlerLock, so it may call
    // setChangeHandler() itself without a deadlock.
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(self->m_handlerLock);
        handler = self->m_changeHandler;
    }
    if (handler) handler();
}

pa_context *PulseAudioConnection::readyContext(int *status)
{
    if (!m_mainloop) {
        if (status) *status = PA_ERR_INTERNAL;
        return nullptr;
    }
    if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY) return m_context;
    // A context that has failed or ended cannot be connected again, so it is dropped and a new one
    // made.
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_mainloop);
    m_context = pa_context_new(api, "Brintovale");
    pa_context_set_state_callback(m_context, &PulseAudioConnection::contextState, this);
    // With PA_CONTEXT_NOAUTOSPAWN a missing server is an error; the library does not start one.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (status) *status = pa_context_errno(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(m_context);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st) || std::chrono::steady_clock::now() > deadline) {
            // The context can report no error of its own here, so the fallback keeps a nullptr
            // from coming with status 0.
            if (status) *status = pa_context_errno(m_context) ? pa_context_errno(m_context) : PA_ERR_CONNECTIONREFUSED;
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
            return nullptr;
        }
        wait();
    }
    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context *c, pa_subscription_event_type_t t, uint32_t idx, void *u) {
            PulseAudioConnection::subscription(c, static_cast<int>(t), idx, u);
        },
        this);
    // The subscription belongs to the context, so each new one needs its own. The reply is not
    // awaited: dropping the reference leaves the request running.
    pa_operation *op = pa_context_subscribe(
        m_context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
    if (status) *status = 0;
    return m_context;
}

} // namespace brintovale
