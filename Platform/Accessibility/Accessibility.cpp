#include "Platform/Accessibility/Accessibility.h"

#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Accessibility/FakeAccessibility.h"
#include "Platform/Workspace/Workspace.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace brintovale {

namespace {

// A failed connection is tried again no sooner than this after the last try ended.
constexpr std::chrono::seconds retryAfter{2};

// The process-wide service and its connection. Lives for the whole process: never
// torn down after the application object, and a connection still being made at exit
// finds it all there.
struct Shared {
    std::mutex mutex;
    std::condition_variable made;
    std::shared_ptr<Accessibility> service;
    // The stand-in of a connection that failed: answered until a later try succeeds.
    bool unconnected = false;
    bool connecting = false;
    std::chrono::steady_clock::time_point lastTryEnded;
    // Main-thread waits for the connection, woken when it is made.
    std::vector<QEventLoop *> waitingLoops;
    // Services that were replaced: callers may still hold a reference to them.
    std::vector<std::shared_ptr<Accessibility>> retired;
};

Shared &state()
{
    static auto *s = new Shared();
    return *s;
}

bool onMainLoopThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread() && QThread::currentThread()->eventDispatcher();
}

// Starts a connection on a thread of its own (the lock held). Not the shared thread
// pool: its threads may all be busy, and the application's exit waits for them, while
// the accessibility bus can take its whole time-out (25 s) to answer.
void startConnecting(Shared &s)
{
    if (s.connecting)
        return;
    s.connecting = true;
    std::thread([&s] {
        std::shared_ptr<Accessibility> made =
            AtspiAccessibility::connect(800, [] { return Workspace::shared().frontmostPID(); });
        std::vector<QEventLoop *> waiting;
        {
            const std::lock_guard lock(s.mutex);
            s.connecting = false;
            s.lastTryEnded = std::chrono::steady_clock::now();
            // A service a test put in place meanwhile is kept.
            if (made && (!s.service || s.unconnected)) {
                if (s.service)
                    s.retired.push_back(std::move(s.service));
                s.service = std::move(made);
                s.unconnected = false;
            } else if (!s.service) {
                auto none = std::make_shared<FakeAccessibility>();
                none->setTrusted(false);
                s.service = std::move(none);
                s.unconnected = true;
            }
            waiting.swap(s.waitingLoops);
        }
        s.made.notify_all();
        for (QEventLoop *loop : waiting)
            QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
    }).detach();
}

// Tries a failed connection again once it is due (the lock held).
void retryIfDue(Shared &s)
{
    if (s.unconnected && !s.connecting && std::chrono::steady_clock::now() - s.lastTryEnded >= retryAfter)
        startConnecting(s);
}

} // namespace

std::vector<AXAttributeResult> Accessibility::copyAttributes(const std::vector<AXAttributeRequest> &requests)
{
    std::vector<AXAttributeResult> out;
    out.reserve(requests.size());
    for (const AXAttributeRequest &r : requests)
        out.push_back(copyAttribute(r.element, r.attribute));
    return out;
}

Accessibility &Accessibility::shared()
{
    Shared &s = state();
    std::unique_lock lock(s.mutex);
    if (s.service) {
        retryIfDue(s);
        return *s.service;
    }
    startConnecting(s);
    // The main thread keeps drawing and answering while it waits (user input excepted,
    // so no new work starts from a click or key meanwhile), as for every other call
    // into the accessibility service that takes longer than a moment.
    if (onMainLoopThread()) {
        while (!s.service) {
            QEventLoop loop;
            s.waitingLoops.push_back(&loop);
            lock.unlock();
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            lock.lock();
            std::erase(s.waitingLoops, &loop);
        }
        return *s.service;
    }
    s.made.wait(lock, [&] { return s.service != nullptr; });
    return *s.service;
}

Accessibility *Accessibility::sharedIfConnected()
{
    Shared &s = state();
    const std::lock_guard lock(s.mutex);
    if (!s.service) {
        startConnecting(s);
        return nullptr;
    }
    retryIfDue(s);
    return s.service.get();
}

void Accessibility::setShared(std::shared_ptr<Accessibility> accessibility)
{
    Shared &s = state();
    {
        const std::lock_guard lock(s.mutex);
        s.service = std::move(accessibility);
        s.unconnected = false;
    }
    s.made.notify_all();
}

void Accessibility::connectInBackground()
{
    Shared &s = state();
    const std::lock_guard lock(s.mutex);
    if (!s.service)
        startConnecting(s);
}

} // namespace brintovale
