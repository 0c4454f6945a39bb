#include "Platform/Pasteboard/X11Pasteboard.h"

#include "Platform/Core/MainThread.h"
#include "Platform/Pasteboard/ReadBudget.h"
#include "Platform/Workspace/X11Connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace brintovale {

namespace {

using SteadyClock = std::chrono::steady_clock;

// X server times are 32-bit milliseconds that wrap.
bool x11TimeEarlier(Time a, Time b) { return std::int32_t(std::uint32_t(a) - std::uint32_t(b)) < 0; }

bool fitsLatin1(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0xff; });
}

// The text a set of formats carries, read the way the format's name says.
std::optional<QString> textOf(const PasteboardItem &item)
{
    static const char *const utf8Names[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
    for (const char *name : utf8Names)
        for (const auto &f : item.formats)
            if (f.first.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return QString::fromUtf8(f.second);
    for (const auto &f : item.formats)
        if (f.first == QLatin1String("STRING"))
            return QString::fromLatin1(f.second);
    return std::nullopt;
}

// The contents as Qt holds them (a window of our own process owns the clipboard).
PasteboardItem itemOfMime(const QMimeData &data)
{
    PasteboardItem item;
    for (const QString &format : data.formats())
        item.formats.append({format, data.data(format)});
    return item;
}

// Plain text under the names requestors ask for first (STRING and TEXT are derived).
PasteboardItem plainTextItem(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    PasteboardItem item;
    for (const char *name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"})
        item.formats.append({QString::fromLatin1(name), utf8});
    return item;
}

std::vector<long> atomList(const std::vector<Atom> &atoms) { return std::vector<long>(atoms.begin(), atoms.end()); }

} // namespace

class X11Pasteboard::Worker {
public:
    ~Worker();
    bool start(const QString &displayName);

    // Runs fn on the worker thread and waits for its result.
    template <typename Fn> auto run(Fn fn) -> decltype(fn());
    // The same with a bound on the wait (reads queued behind another read): past it the
    // caller gets fallback and fn is skipped if it has not started. fn owns what it uses.
    template <typename Fn> auto runWithin(Fn fn, decltype(fn()) fallback, int waitMs) -> decltype(fn());

    qint64 changeCount();
    void clear();
    bool publish(const PasteboardItem &item, bool primary);
    std::optional<QString> text();
    std::vector<PasteboardItem> items();
    bool owns();
    // Whether the clipboard is the thread's own offer now, as the server says.
    bool holdsOffer();

    Window window = 0;
    qsizetype chunk = 0;

private:
    struct Offer {
        bool held = false;
        Time time = 0;
        PasteboardItem item;
        std::vector<std::pair<Atom, QByteArray>> data;
        std::optional<QString> text;
    };
    struct Transfer {
        Window requestor = 0;
        Atom property = 0;
        Atom type = 0;
        QByteArray data;
        qsizetype offset = 0;
        SteadyClock::time_point deadline;
    };
    enum class Fetch { ok, refused, noAnswer };
    struct Budget : ReadBudget {
        Budget() : ReadBudget(readTimeoutMs) {}
    };
    struct Fetched {
        Fetch status = Fetch::noAnswer;
        Atom type = 0;
        int format = 0;
        QByteArray bytes; // format 8 as is; format 32 as one long per item
    };

    bool setUp(const QString &displayName);
    void loop();
    void drainEvents();
    void runTasks();
    std::optional<XEvent> waitForEvent(const std::function<bool(const XEvent &)> &match, int timeoutMs);
    void handle(XEvent &event);
    void serve(const XSelectionRequestEvent &request);
    bool convert(const Offer &offer, Atom target, Window requestor, Atom property);
    bool serveMultiple(const Offer &offer, Window requestor, Atom property);
    std::optional<std::pair<Atom, QByteArray>> dataFor(const Offer &offer, Atom target) const;
    std::vector<Atom> targetsOf(const Offer &offer) const;
    void advanceTransfer(const XPropertyEvent &event);
    void expireTransfers();
    void dropTransfer(std::vector<Transfer>::iterator it);
    Time serverTime();
    Window setOwner(Atom selection, Window owner, Time time);
    Fetched fetch(Atom selection, Atom target, Time time, Budget &budget);
    bool readProperty(Window window, Atom property, bool remove, Fetched &out, Budget *budget = nullptr);
    std::vector<Atom> targetsOfOwner(Time time, bool *answered, Budget &budget);
    void abandonRead();
    Offer offerOf(const PasteboardItem &item);

    std::shared_ptr<X11Connection> m_conn;
    Display *m_dpy = nullptr;
    std::thread m_thread;
    std::thread::id m_threadId;
    int m_wake = -1;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;

    int m_xfixesEventBase = -1;
    struct {
        Atom clipboard, targets, multiple, timestamp, incr, utf8, text, plainUtf8, plain, atomPair, readInto, timeStamp,
            deleteTarget, insertSelection, insertProperty, saveTargets;
    } m_atoms{};

    Offer m_clipboard;
    Offer m_primary;
    std::vector<Transfer> m_transfers;
    qint64 m_count = 0;
    // Our last write was a clear that no other program has overwritten yet.
    bool m_clearedByUs = false;
    Time m_clearTime = 0;
    bool m_clearEchoPending = false;
    Window m_lastOwner = 0; // without XFixes: the owner seen by the last look
    int m_readIntoTurn = 0;
};

template <typename Fn> auto X11Pasteboard::Worker::run(Fn fn) -> decltype(fn())
{
    using Result = decltype(fn());
    if (std::this_thread::get_id() == m_threadId)
        return fn();
    std::promise<Result> done;
    std::future<Result> result = done.get_future();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back([&] { done.set_value(fn()); });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    return result.get();
}

template <typename Fn> auto X11Pasteboard::Worker::runWithin(Fn fn, decltype(fn()) fallback, int waitMs) -> decltype(fn())
{
    using Result = decltype(fn());
    if (std::this_thread::get_id() == m_threadId)
        return fn();
    auto done = std::make_shared<std::promise<Result>>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::future<Result> result = done->get_future();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back([done, abandoned, fn] {
            if (!abandoned->load())
                done->set_value(fn());
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    if (result.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready)
        return result.get();
    abandoned->store(true);
    return fallback;
}

X11Pasteboard::Worker::~Worker()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake >= 0)
        ::close(m_wake);
}

bool X11Pasteboard::Worker::start(const QString &displayName)
{
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        return false;
    std::promise<bool> ready;
    std::future<bool> readyResult = ready.get_future();
    m_thread = std::thread([this, displayName, &ready] {
        const bool ok = setUp(displayName);
        ready.set_value(ok);
        if (!ok)
            return;
        loop();
        for (auto it = m_transfers.begin(); it != m_transfers.end();)
            it = m_transfers.erase(it);
        XDestroyWindow(m_dpy, window);
        XFlush(m_dpy);
        m_conn.reset();
    });
    m_threadId = m_thread.get_id();
    if (!readyResult.get()) {
        m_thread.join();
        return false;
    }
    return true;
}

bool X11Pasteboard::Worker::setUp(const QString &displayName)
{
    m_conn = X11Connection::open(displayName);
    if (!m_conn)
        return false;
    m_dpy = m_conn->display();

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PropertyChangeMask;
    window = XCreateWindow(m_dpy, DefaultRootWindow(m_dpy), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &attributes);

    const char *names[] = {"CLIPBOARD", "TARGETS",       "MULTIPLE", "TIMESTAMP",       "INCR",
                           "UTF8_STRING", "TEXT",        "text/plain;charset=utf-8",    "text/plain",
                           "ATOM_PAIR", "_BRINTOVALE_SELECTION", "_BRINTOVALE_TIME",   "DELETE",
                           "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS"};
    Atom atoms[std::size(names)] = {};
    XInternAtoms(m_dpy, const_cast<char **>(names), int(std::size(names)), False, atoms);
    m_atoms = {atoms[0], atoms[1], atoms[2],  atoms[3],  atoms[4],  atoms[5],  atoms[6],  atoms[7],
               atoms[8], atoms[9], atoms[10], atoms[11], atoms[12], atoms[13], atoms[14], atoms[15]};

    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (XFixesQueryExtension(m_dpy, &m_xfixesEventBase, &errorBase) && XFixesQueryVersion(m_dpy, &major, &minor)) {
        XFixesSelectSelectionInput(m_dpy, window, m_atoms.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                                       | XFixesSelectionClientCloseNotifyMask);
    } else {
        m_xfixesEventBase = -1;
    }
    // Whole data above this goes incrementally: a property change must fit in one
    // request of the core protocol (its size in 4-byte units, less the header).
    chunk = std::min<qsizetype>(qsizetype(XMaxRequestSize(m_dpy)) * 4 - 256, 256 * 1024);
    m_lastOwner = XGetSelectionOwner(m_dpy, m_atoms.clipboard);
    XSync(m_dpy, False);
    drainEvents();
    return window != 0;
}

void X11Pasteboard::Worker::loop()
{
    const int xfd = ConnectionNumber(m_dpy);
    for (;;) {
        drainEvents();
        runTasks();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        drainEvents();
        expireTransfers();
        XFlush(m_dpy);
        if (XPending(m_dpy) > 0)
            continue;
        int timeout = -1;
        if (!m_transfers.empty()) {
            auto first = std::min_element(m_transfers.begin(), m_transfers.end(),
                                          [](const Transfer &a, const Transfer &b) { return a.deadline < b.deadline; });
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->deadline - SteadyClock::now());
            timeout = int(std::max<qint64>(0, left.count()) + 1);
        }
        // A server that went away leaves its socket readable for ever: only the tasks
        // (each answered at once, with nothing) and the stop wake us then.
        const bool lost = m_conn->isLost();
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {xfd, POLLIN, 0}};
        ::poll(fds, lost ? 1 : 2, lost ? -1 : timeout);
        if (fds[0].revents & POLLIN) {
            std::uint64_t n = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &n, sizeof n);
        }
    }
}

void X11Pasteboard::Worker::drainEvents()
{
    while (XPending(m_dpy) > 0) {
        XEvent event;
        XNextEvent(m_dpy, &event);
        handle(event);
    }
}

void X11Pasteboard::Worker::runTasks()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        // Whatever arrived meanwhile (a request for what the task just set) is answered first.
        drainEvents();
    }
}

std::optional<XEvent> X11Pasteboard::Worker::waitForEvent(const std::function<bool(const XEvent &)> &match,
                                                          int timeoutMs)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    const int xfd = ConnectionNumber(m_dpy);
    for (;;) {
        while (XPending(m_dpy) > 0) {
            XEvent event;
            XNextEvent(m_dpy, &event);
            if (match(event))
                return event;
            // Requests for what we own are answered while we wait for another owner.
            handle(event);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0 || m_conn->isLost())
            return std::nullopt;
        // The flush can take what the server has sent off the socket into Xlib's queue,
        // where poll() would not see it: the answer would then wait out the whole
        // timeout (an incremental read, one piece at a time, ran out of its limit so).
        XFlush(m_dpy);
        if (XPending(m_dpy) > 0)
            continue;
        pollfd fd{xfd, POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
}

void X11Pasteboard::Worker::handle(XEvent &event)
{
    if (m_xfixesEventBase >= 0 && event.type == m_xfixesEventBase + XFixesSelectionNotify) {
        const auto &notify = reinterpret_cast<const XFixesSelectionNotifyEvent &>(event);
        if (notify.selection != m_atoms.clipboard || notify.owner == window)
            return; // our own write, counted when made
        if (notify.owner == 0 && m_clearEchoPending && notify.selection_timestamp == m_clearTime) {
            m_clearEchoPending = false;
            return;
        }
        ++m_count;
        m_clearedByUs = false;
        return;
    }
    switch (event.type) {
    case SelectionRequest:
        serve(event.xselectionrequest);
        break;
    case SelectionClear: {
        // Another program took the selection: what we offered is gone (unless the
        // loss is older than an ownership we took since).
        Offer *offer = event.xselectionclear.selection == m_atoms.clipboard ? &m_clipboard
                       : event.xselectionclear.selection == XA_PRIMARY     ? &m_primary
                                                                           : nullptr;
        if (offer && offer->held && !x11TimeEarlier(event.xselectionclear.time, offer->time)) {
            *offer = Offer{};
            if (offer == &m_clipboard && m_xfixesEventBase < 0)
                ++m_count;
        }
        break;
    }
    case PropertyNotify:
        if (event.xproperty.window != window && event.xproperty.state == PropertyDelete)
            advanceTransfer(event.xproperty);
        break;
    default:
        break;
    }
}

std::vector<Atom> X11Pasteboard::Worker::targetsOf(const Offer &offer) const
{
    std::vector<Atom> out = {m_atoms.targets, m_atoms.timestamp, m_atoms.multiple};
    const auto add = [&](Atom a) {
        if (std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    };
    for (const auto &d : offer.data)
        add(d.first);
    if (offer.text) {
        add(m_atoms.utf8);
        add(m_atoms.plainUtf8);
        add(m_atoms.plain);
        if (fitsLatin1(*offer.text))
            add(XA_STRING);
        add(m_atoms.text);
    }
    return out;
}

std::optional<std::pair<Atom, QByteArray>> X11Pasteboard::Worker::dataFor(const Offer &offer, Atom target) const
{
    for (const auto &d : offer.data)
        if (d.first == target)
            return d;
    if (!offer.text)
        return std::nullopt;
    if (target == m_atoms.utf8 || target == m_atoms.plainUtf8 || target == m_atoms.plain)
        return std::make_pair(target, offer.text->toUtf8());
    // STRING is Latin-1 only: text it cannot hold is refused rather than garbled.
    if (target == XA_STRING) {
        if (!fitsLatin1(*offer.text))
            return std::nullopt;
        return std::make_pair(Atom(XA_STRING), offer.text->toLatin1());
    }
    // TEXT lets the owner pick the encoding.
    if (target == m_atoms.text) {
        if (fitsLatin1(*offer.text))
            return std::make_pair(Atom(XA_STRING), offer.text->toLatin1());
        return std::make_pair(m_atoms.utf8, offer.text->toUtf8());
    }
    return std::nullopt;
}

bool X11Pasteboard::Worker::convert(const Offer &offer, Atom target, Window requestor, Atom property)
{
    if (target == m_atoms.targets) {
        const std::vector<long> list = atomList(targetsOf(offer));
        XChangeProperty(m_dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(list.data()), int(list.size()));
        return true;
    }
    if (target == m_atoms.timestamp) {
        const long time = long(offer.time);
        XChangeProperty(m_dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&time), 1);
        return true;
    }
    const auto data = dataFor(offer, target);
    if (!data)
        return false;
    if (data->second.size() > chunk) {
        // Incremental: announce the size, then one piece each time the requestor
        // deletes the property (ending with an empty piece).
        for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it)
            if (it->requestor == requestor && it->property == property) {
                m_transfers.erase(it);
                break;
            }
        XSelectInput(m_dpy, requestor, PropertyChangeMask);
        const long size = long(data->second.size());
        XChangeProperty(m_dpy, requestor, property, m_atoms.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&size), 1);
        m_transfers.push_back({requestor, property, data->first, data->second, 0,
                               SteadyClock::now() + std::chrono::milliseconds(transferStallMs)});
        return true;
    }
    XChangeProperty(m_dpy, requestor, property, data->first, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(data->second.constData()), int(data->second.size()));
    return true;
}

bool X11Pasteboard::Worker::serveMultiple(const Offer &offer, Window requestor, Atom property)
{
    Fetched pairs;
    if (!readProperty(requestor, property, false, pairs) || pairs.format != 32)
        return false;
    auto *list = reinterpret_cast<long *>(pairs.bytes.data());
    const qsizetype n = pairs.bytes.size() / qsizetype(sizeof(long));
    if (n % 2 != 0)
        return false;
    for (qsizetype i = 0; i < n; i += 2) {
        const Atom target = Atom(list[i]);
        const Atom into = Atom(list[i + 1]);
        // A conversion that fails is marked by a None target, as the requestor expects.
        if (target == m_atoms.multiple || into == 0 || !convert(offer, target, requestor, into))
            list[i] = 0;
    }
    XChangeProperty(m_dpy, requestor, property, m_atoms.atomPair, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(list), int(n));
    return true;
}

void X11Pasteboard::Worker::serve(const XSelectionRequestEvent &request)
{
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = m_dpy;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = 0;

    const Offer *offer = request.selection == m_atoms.clipboard ? &m_clipboard
                         : request.selection == XA_PRIMARY      ? &m_primary
                                                                : nullptr;
    // A request timed before we took the selection asks for someone else's contents.
    const bool current = offer && offer->held && request.owner == window
                         && (request.time == CurrentTime || !x11TimeEarlier(request.time, offer->time));
    if (current) {
        // Obsolete requestors name no property: the target is the property then.
        const Atom property = request.property ? request.property : request.target;
        const bool ok = request.target == m_atoms.multiple
                            ? request.property && serveMultiple(*offer, request.requestor, property)
                            : convert(*offer, request.target, request.requestor, property);
        if (ok)
            reply.xselection.property = property;
    }
    XSendEvent(m_dpy, request.requestor, False, NoEventMask, &reply);
    XFlush(m_dpy);
}

void X11Pasteboard::Worker::advanceTransfer(const XPropertyEvent &event)
{
    auto it = std::find_if(m_transfers.begin(), m_transfers.end(), [&](const Transfer &t) {
        return t.requestor == event.window && t.property == event.atom;
    });
    if (it == m_transfers.end())
        return;
    const qsizetype piece = std::min(chunk, it->data.size() - it->offset);
    XChangeProperty(m_dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(it->data.constData() + it->offset), int(piece));
    XFlush(m_dpy);
    if (piece == 0) {
        dropTransfer(it);
        return;
    }
    it->offset += piece;
    it->deadline = SteadyClock::now() + std::chrono::milliseconds(transferStallMs);
}

void X11Pasteboard::Worker::dropTransfer(std::vector<Transfer>::iterator it)
{
    const Window requestor = it->requestor;
    m_transfers.erase(it);
    if (std::none_of(m_transfers.begin(), m_transfers.end(), [&](const Transfer &t) { return t.requestor == requestor; }))
        XSelectInput(m_dpy, requestor, NoEventMask);
}

void X11Pasteboard::Worker::expireTransfers()
{
    // A requestor that went away or stopped reading: its transfer is given up.
    const auto now = SteadyClock::now();
    for (auto it = m_transfers.begin(); it != m_transfers.end();) {
        if (it->deadline <= now) {
            dropTransfer(it);
            it = m_transfers.begin();
        } else {
            ++it;
        }
    }
}

Time X11Pasteboard::Worker::serverTime()
{
    // ICCCM: ownership is taken with a real server time, got from the
    // notification of a zero-length change of a property of our own window.
    XChangeProperty(m_dpy, window, m_atoms.timeStamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(m_dpy);
    const auto event = waitForEvent(
        [this](const XEvent &e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == m_atoms.timeStamp;
        },
        readTimeoutMs);
    return event ? event->xproperty.time : CurrentTime;
}

Window X11Pasteboard::Worker::setOwner(Atom selection, Window owner, Time time)
{
    XSetSelectionOwner(m_dpy, selection, owner, time);
    const Window now = XGetSelectionOwner(m_dpy, selection);
    // Everything the server sent before our change is handled before the new state is set.
    drainEvents();
    return now;
}

X11Pasteboard::Worker::Offer X11Pasteboard::Worker::offerOf(const PasteboardItem &item)
{
    Offer offer;
    offer.item = item;
    offer.text = textOf(item);
    for (const auto &format : item.formats) {
        const QByteArray name = format.first.toUtf8();
        const Atom atom = XInternAtom(m_dpy, name.constData(), False);
        if (atom && std::none_of(offer.data.begin(), offer.data.end(), [&](const auto &d) { return d.first == atom; }))
            offer.data.emplace_back(atom, format.second);
    }
    return offer;
}

void X11Pasteboard::Worker::clear()
{
    const Time time = serverTime();
    // Its notification may come while the change is made: known as ours beforehand.
    m_clearTime = time;
    m_clearEchoPending = true;
    const Window owner = setOwner(m_atoms.clipboard, 0, time);
    m_clipboard = Offer{};
    m_clearedByUs = owner == 0;
    m_lastOwner = owner;
    ++m_count;
}

bool X11Pasteboard::Worker::publish(const PasteboardItem &item, bool primary)
{
    Offer offer = offerOf(item);
    const Atom selection = primary ? XA_PRIMARY : m_atoms.clipboard;
    offer.time = serverTime();
    if (setOwner(selection, window, offer.time) != window)
        return false;
    offer.held = true;
    if (primary) {
        m_primary = std::move(offer);
        return true;
    }
    m_clipboard = std::move(offer);
    m_clearedByUs = false;
    m_lastOwner = window;
    ++m_count;
    return true;
}

qint64 X11Pasteboard::Worker::changeCount()
{
    // The round trip brings every change the server saw before this moment.
    const Window owner = XGetSelectionOwner(m_dpy, m_atoms.clipboard);
    drainEvents();
    if (m_xfixesEventBase < 0 && owner != m_lastOwner) {
        if (owner != window)
            ++m_count;
        m_lastOwner = owner;
    }
    return m_count;
}

bool X11Pasteboard::Worker::holdsOffer()
{
    return m_clipboard.held && XGetSelectionOwner(m_dpy, m_atoms.clipboard) == window;
}

bool X11Pasteboard::Worker::owns()
{
    const Window owner = XGetSelectionOwner(m_dpy, m_atoms.clipboard);
    drainEvents();
    if (m_clipboard.held)
        return owner == window;
    return m_clearedByUs && owner == 0;
}

bool X11Pasteboard::Worker::readProperty(Window from, Atom property, bool remove, Fetched &out, Budget *budget)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    // Asked in 32-bit units: no more than the read may still take, and one more to see
    // whether there is more.
    const long units = budget ? long(budget->bytesLeft / 4 + 1) : LONG_MAX / 4;
    if (XGetWindowProperty(m_dpy, from, property, 0, units, remove ? True : False, AnyPropertyType, &type,
                           &format, &count, &after, &data)
        != Success) {
        return false;
    }
    if (budget && after > 0) {
        if (data)
            XFree(data);
        budget->exceeded = true;
        return false;
    }
    out.type = type;
    out.format = format;
    // Xlib hands 32-bit items over as longs.
    const qsizetype unit = format == 32 ? qsizetype(sizeof(long)) : format == 16 ? qsizetype(sizeof(short)) : 1;
    out.bytes = data ? QByteArray(reinterpret_cast<const char *>(data), qsizetype(count) * unit) : QByteArray();
    if (data)
        XFree(data);
    if (budget && !budget->take(out.bytes.size())) {
        out.bytes.clear();
        return false;
    }
    return type != 0;
}

void X11Pasteboard::Worker::abandonRead()
{
    // The owner may still put pieces into the property we read into: later reads use
    // another one, so no late piece is taken for their answer.
    static const char *const names[] = {"_BRINTOVALE_SELECTION", "_BRINTOVALE_SELECTION_1", "_BRINTOVALE_SELECTION_2",
                                        "_BRINTOVALE_SELECTION_3"};
    m_readIntoTurn = (m_readIntoTurn + 1) % int(std::size(names));
    m_atoms.readInto = XInternAtom(m_dpy, names[m_readIntoTurn], False);
}

X11Pasteboard::Worker::Fetched X11Pasteboard::Worker::fetch(Atom selection, Atom target, Time time, Budget &budget)
{
    Fetched out;
    const int firstWait = budget.waitMs();
    if (budget.exceeded)
        return out;
    XDeleteProperty(m_dpy, window, m_atoms.readInto);
    XConvertSelection(m_dpy, selection, target, m_atoms.readInto, window, time);
    XFlush(m_dpy);
    const auto notified = waitForEvent(
        [&](const XEvent &e) {
            return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == selection
                   && e.xselection.target == target;
        },
        firstWait);
    if (!notified) {
        budget.noAnswerWithin(firstWait);
        return out;
    }
    out.status = Fetch::refused;
    if (notified->xselection.property == 0)
        return out;
    if (!readProperty(window, m_atoms.readInto, true, out, &budget)) {
        if (budget.exceeded)
            out.status = Fetch::noAnswer;
        return out;
    }
    if (out.type != m_atoms.incr) {
        out.status = Fetch::ok;
        return out;
    }
    // The announced size is a lower bound: one already over the limit is not read.
    if (out.format == 32 && out.bytes.size() >= qsizetype(sizeof(long))
        && *reinterpret_cast<const long *>(out.bytes.constData()) > budget.bytesLeft) {
        budget.exceeded = true;
        out.status = Fetch::noAnswer;
        abandonRead();
        return out;
    }
    // Incremental: each new value of the property is the next piece, the empty one ends it.
    QByteArray whole;
    for (;;) {
        const int wait = budget.waitMs();
        const auto piece = waitForEvent(
            [this](const XEvent &e) {
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == m_atoms.readInto
                       && e.xproperty.state == PropertyNewValue;
            },
            wait);
        Fetched part;
        if (!piece || !readProperty(window, m_atoms.readInto, true, part, &budget)) {
            if (!piece)
                budget.noAnswerWithin(wait);
            out.status = Fetch::noAnswer;
            abandonRead();
            return out;
        }
        if (part.bytes.isEmpty()) {
            out.type = part.type;
            out.format = part.format;
            out.bytes = whole;
            out.status = Fetch::ok;
            return out;
        }
        whole.append(part.bytes);
    }
}

std::vector<Atom> X11Pasteboard::Worker::targetsOfOwner(Time time, bool *answered, Budget &budget)
{
    const Fetched got = fetch(m_atoms.clipboard, m_atoms.targets, time, budget);
    *answered = got.status != Fetch::noAnswer;
    std::vector<Atom> out;
    if (got.status != Fetch::ok || got.format != 32)
        return out;
    const auto *list = reinterpret_cast<const long *>(got.bytes.constData());
    for (qsizetype i = 0; i < got.bytes.size() / qsizetype(sizeof(long)); ++i)
        out.push_back(Atom(list[i]));
    return out;
}

std::optional<QString> X11Pasteboard::Worker::text()
{
    if (m_clipboard.held && XGetSelectionOwner(m_dpy, m_atoms.clipboard) == window)
        return m_clipboard.text;
    if (XGetSelectionOwner(m_dpy, m_atoms.clipboard) == 0)
        return std::nullopt;
    const Time time = serverTime();
    Budget budget;
    bool answered = false;
    const std::vector<Atom> offered = targetsOfOwner(time, &answered, budget);
    if (!answered)
        return std::nullopt;
    for (const Atom target : {m_atoms.utf8, m_atoms.plainUtf8, Atom(XA_STRING), m_atoms.plain}) {
        // An owner that lists no targets may still convert to text.
        if (!offered.empty() && std::find(offered.begin(), offered.end(), target) == offered.end())
            continue;
        const Fetched got = fetch(m_atoms.clipboard, target, time, budget);
        if (got.status == Fetch::noAnswer)
            return std::nullopt;
        if (got.status == Fetch::ok && got.format == 8)
            return got.type == XA_STRING ? QString::fromLatin1(got.bytes) : QString::fromUtf8(got.bytes);
    }
    return std::nullopt;
}

std::vector<PasteboardItem> X11Pasteboard::Worker::items()
{
    if (m_clipboard.held && XGetSelectionOwner(m_dpy, m_atoms.clipboard) == window)
        return {m_clipboard.item};
    if (XGetSelectionOwner(m_dpy, m_atoms.clipboard) == 0)
        return {};
    const Time time = serverTime();
    Budget budget;
    bool answered = false;
    std::vector<Atom> offered = targetsOfOwner(time, &answered, budget);
    if (budget.exceeded)
        return {};
    // Requests about the selection itself, and TEXT (the owner's choice of
    // encoding, derived again from the text when it is offered back), hold no data.
    const Atom meta[] = {m_atoms.targets,         m_atoms.multiple,       m_atoms.timestamp,  m_atoms.deleteTarget,
                         m_atoms.insertSelection, m_atoms.insertProperty, m_atoms.saveTargets, m_atoms.text,
                         m_atoms.incr};
    std::vector<Atom> wanted;
    for (const Atom a : offered)
        if (a && std::find(std::begin(meta), std::end(meta), a) == std::end(meta)
            && std::find(wanted.begin(), wanted.end(), a) == wanted.end())
            wanted.push_back(a);
    if (wanted.empty())
        return {};
    std::vector<char *> names(wanted.size(), nullptr);
    if (!XGetAtomNames(m_dpy, wanted.data(), int(wanted.size()), names.data()))
        return {};
    PasteboardItem item;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Fetched got = fetch(m_atoms.clipboard, wanted[i], time, budget);
        // Only byte data is kept: it is what can be offered back as it was.
        if (got.status == Fetch::ok && got.format == 8)
            item.formats.append({QString::fromUtf8(names[i]), got.bytes});
        XFree(names[i]);
        if (got.status == Fetch::noAnswer) {
            for (size_t j = i + 1; j < wanted.size(); ++j)
                XFree(names[j]);
            break;
        }
    }
    // Over the read's limits the formats are not all there: none is kept.
    if (item.formats.isEmpty() || budget.exceeded)
        return {};
    return {item};
}

std::shared_ptr<X11Pasteboard> X11Pasteboard::connect(const QString &displayName)
{
    std::shared_ptr<X11Pasteboard> board(new X11Pasteboard);
    board->m_worker = std::make_unique<Worker>();
    if (!board->m_worker->start(displayName))
        return nullptr;
    return board;
}

X11Pasteboard::~X11Pasteboard() = default;

qsizetype X11Pasteboard::incrementalThreshold() const { return m_worker->chunk; }

unsigned long X11Pasteboard::window() const { return m_worker->window; }

namespace {
// A window of our own process (Qt's) holds the clipboard and the caller is the
// thread that must answer for it: read it through Qt, since the worker's request
// would wait for this very thread. Qt learns that it lost the clipboard only when
// its event loop next runs, so a copy the thread has made since outranks Qt's word.
const QMimeData *qtHeldHere(X11Pasteboard::Worker &worker)
{
    if (!isMainThread() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->ownsClipboard())
        return nullptr;
    if (worker.run([&worker] { return worker.holdsOffer(); }))
        return nullptr;
    return clipboard->mimeData();
}
} // namespace

qint64 X11Pasteboard::changeCount()
{
    return m_worker->run([this] { return m_worker->changeCount(); });
}

void X11Pasteboard::clearContents()
{
    m_worker->run([this] {
        m_worker->clear();
        return 0;
    });
}

bool X11Pasteboard::setString(const QString &text)
{
    const PasteboardItem item = plainTextItem(text);
    return m_worker->run([&] { return m_worker->publish(item, false); });
}

std::optional<QString> X11Pasteboard::string()
{
    if (const QMimeData *data = qtHeldHere(*m_worker))
        return data->hasText() ? std::optional<QString>(data->text()) : std::nullopt;
    return m_worker->runWithin([worker = m_worker.get()] { return worker->text(); }, std::optional<QString>(),
                               readLimitMs + readTimeoutMs);
}

std::vector<PasteboardItem> X11Pasteboard::items()
{
    if (const QMimeData *data = qtHeldHere(*m_worker)) {
        PasteboardItem item = itemOfMime(*data);
        return item.formats.isEmpty() ? std::vector<PasteboardItem>{} : std::vector<PasteboardItem>{item};
    }
    return m_worker->runWithin([worker = m_worker.get()] { return worker->items(); }, std::vector<PasteboardItem>(),
                               readLimitMs + readTimeoutMs);
}

bool X11Pasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    // The X11 clipboard holds one item.
    const PasteboardItem merged = mergedItem(items);
    if (merged.formats.isEmpty()) {
        clearContents();
        return true;
    }
    return m_worker->run([&] { return m_worker->publish(merged, false); });
}

bool X11Pasteboard::ownsContents()
{
    return m_worker->run([this] { return m_worker->owns(); });
}

bool X11Pasteboard::setPrimarySelection(const QString &text)
{
    const PasteboardItem item = plainTextItem(text);
    return m_worker->run([&] { return m_worker->publish(item, true); });
}

} // namespace brintovale

// Xlib's macros end here (several sources share one compile in unity builds).
#undef None
#undef Bool
#undef Status
#undef Success
#undef True
#undef False
#undef Always
#undef CurrentTime
