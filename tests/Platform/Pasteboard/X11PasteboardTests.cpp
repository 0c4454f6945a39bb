// The X11 clipboard served from its own thread, against raw X clients on the
// test display: what another program reads while our main thread is busy, large
// data in pieces, ownership lost to another program, and reading another owner's
// formats so they can be put back.
#include "Platform/Pasteboard/X11Pasteboard.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"
#include "tests/Support/TimeScale.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace brintovale;

namespace {

// One answer to a conversion request.
struct Answer {
    // While this is false the other fields mean nothing: either no SelectionNotify came in time,
    // or an incremental transfer broke off and request() handed back a fresh Answer.
    bool notified = false; // a SelectionNotify came
    bool refused = false;  // ... naming no property
    bool incremental = false;
    std::string type;
    int format = 0;
    QByteArray bytes; // format 32 items as 32-bit values
};

// A bare X client on its own connection: what another program does.
class RawClient {
public:
    RawClient()
    {
        // If the display cannot be opened, both members keep their zero values and ok() says so.
        // The other methods use the connection without checking it, so a test asks ok() first
        // where a failed connection is possible.
        m_dpy = XOpenDisplay(test::testDisplay().toLocal8Bit().constData());
        if (!m_dpy)
            return;
        XSetWindowAttributes a{};
        // now() and the incremental part of request() both wait for PropertyNotify on this window.
        // The server sends those events only to clients that select them, so without this mask
        // both waits would run to their timeout.
        a.event_mask = PropertyChangeMask;
        m_win = XCreateWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                              CWEventMask, &a);
        XSync(m_dpy, False);
    }
    ~RawClient()
    {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    bool ok() const { return m_dpy && m_win; }
    Display *display() const { return m_dpy; }
    Window window() const { return m_win; }
    // The False argument creates an atom that does not exist yet, so a test may use private names
    // such as _TEST_P1 without setting them up.
    Atom atom(const char *name) const { return XInternAtom(m_dpy, name, False); }
    std::string name(Atom a) const
    {
        char *n = XGetAtomName(m_dpy, a);
        std::string out = n ? n : "";
        if (n)
            XFree(n);
        return out;
    }

    // Gets a real server timestamp. Appending zero bytes leaves the property's contents alone but
    // still raises PropertyNotify, and that event carries the server's time. Other events read
    // during the wait go through next() and are used up there.
    Time now()
    {
        const Atom p = atom("_TEST_TIME");
        XChangeProperty(m_dpy, m_win, p, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XEvent e;
        next([&](const XEvent &ev) { return ev.type == PropertyNotify && ev.xproperty.atom == p; }, 2000, &e);
        return e.xproperty.time;
    }

    // Reads events until one matches or the time is up. Events that do not match are removed from
    // the queue and offered to onOther, so a later call cannot find them again. On a false return,
    // out holds the last event read, if there was one, and not a match.
    bool next(const std::function<bool(const XEvent &)> &match, int timeoutMs, XEvent *out)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // The queue is emptied before the clock is looked at, so an event that is already
            // there is found even with no time left. XPending also flushes our buffered requests;
            // without that the server might never see the request whose answer is awaited.
            while (XPending(m_dpy) > 0) {
                XNextEvent(m_dpy, out);
                if (match(*out))
                    return true;
                if (onOther)
                    onOther(*out);
            }
            // The rest is worked out anew each round, so unrelated events cannot stretch the wait:
            // with 3000 ms allowed and 1200 ms gone, poll sleeps 1800 ms at most.
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                return false;
            pollfd fd{ConnectionNumber(m_dpy), POLLIN, 0};
            ::poll(&fd, 1, int(left));
        }
    }

    // Converts the selection to target, following INCR the way a requestor must.
    Answer request(const char *target, const char *selection = "CLIPBOARD", Atom property = 0)
    {
        Answer a;
        const Atom sel = atom(selection);
        // The answer is written into this property on our own window. MULTIPLE passes its own
        // property instead, because its list of pairs has to be there before the request is made.
        const Atom prop = property ? property : atom("_TEST_INTO");
        // now() runs while the arguments are evaluated, so its round trip is over before the
        // conversion request is sent, and the owner sees a real time instead of CurrentTime.
        XConvertSelection(m_dpy, sel, atom(target), prop, m_win, now());
        XEvent e;
        if (!next([&](const XEvent &ev) { return ev.type == SelectionNotify && ev.xselection.selection == sel; },
                  3000, &e))
            return a;
        a.notified = true;
        // By the ICCCM a SelectionNotify without a property is a refusal. There is nothing to read
        // then, and whatever the property holds would not be an answer to this request.
        if (e.xselection.property == 0) {
            a.refused = true;
            return a;
        }
        // Reading also deletes the property. For an INCR answer that deletion is the signal to the
        // owner to send the first piece, so it must not be left out or done twice.
        read(prop, a);
        if (a.type != "INCR")
            return a;
        a.incremental = true;
        QByteArray whole;
        for (;;) {
            // Only new values count, because our own deletions raise PropertyNotify for the same
            // property. The event for the INCR property itself came before SelectionNotify and was
            // used up by the wait above, so the first match here is the first real piece.
            if (!next([&](const XEvent &ev) {
                    return ev.type == PropertyNotify && ev.xproperty.atom == prop && ev.xproperty.state == PropertyNewValue;
                },
                      3000, &e))
                return Answer{};
            Answer piece;
            read(prop, piece);
            // A piece of zero length ends the transfer. Only now is the type changed from INCR to
            // the type of the data, taken from this last piece.
            if (piece.bytes.isEmpty()) {
                a.type = piece.type;
                a.bytes = whole;
                return a;
            }
            whole.append(piece.bytes);
        }
    }

    // Takes the whole property off our window and into a. A missing property gives an empty type
    // and no bytes. For format 32 the values are appended, so the caller passes a fresh Answer.
    void read(Atom prop, Answer &a)
    {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        // The length counts 32-bit units, hence LONG_MAX / 4: the byte count made from it does not
        // overflow. True deletes the property once it has been read to its end.
        XGetWindowProperty(m_dpy, m_win, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after, &data);
        a.type = type ? name(type) : "";
        a.format = format;
        if (format == 32) {
            for (unsigned long i = 0; i < n; ++i) {
                // Xlib hands out format 32 data as an array of long, which is 8 bytes per item on
                // 64-bit Linux although 4 were sent. Each item is narrowed back: three atoms take
                // 24 bytes in data and 12 in a.bytes.
                const quint32 v = quint32(reinterpret_cast<long *>(data)[i]);
                a.bytes.append(reinterpret_cast<const char *>(&v), 4);
            }
        } else if (data) {
            // A deep copy, since the buffer belongs to Xlib and is freed just below.
            a.bytes = QByteArray(reinterpret_cast<const char *>(data), int(n));
        }
        if (data)
            XFree(data);
    }

    // Takes the 4-byte items that read() packs, so 12 bytes give three names. An incomplete item
    // at the end is ignored.
    std::vector<std::string> atomNames(const QByteArray &bytes) const
    {
        std::vector<std::string> out;
        for (int i = 0; i + 4 <= bytes.size(); i += 4)
            out.push_back(name(*reinterpret_cast<const quint32 *>(bytes.constData() + i)));
        return out;
    }

    // Optional. Called from inside next(), on the thread that waits there, for each event that did
    // not match.
    std::function<void(const XEvent &)> onOther;

private:
    Display *m_dpy = nullptr;
    Window m_win = 0;
};

// Another program owning the clipboard on a thread of its own, answering
// TARGETS and its formats (data larger than incrementalAbove goes in pieces).
class RawOwner {
public:
    // Returns only after serve() has tried to take the clipboard, so owns() is settled and a test
    // can look at the clipboard on its next line.
    RawOwner(std::vector<std::pair<std::string, QByteArray>> formats, bool answers = true, int incrementalAbove = 64 * 1024)
        : m_formats(std::move(formats)), m_answers(answers), m_incrementalAbove(incrementalAbove)
    {
        // Started in the body and not in the initializer list: m_mutex, m_ready and the flags are
        // declared after m_thread, and serve() needs them constructed.
        m_thread = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers a thread that was quicker than this one and sent its notification
        // before the wait began.
        m_ready.wait(lock, [this] { return m_started; });
    }
    ~RawOwner() { quit(); }
    bool owns() const { return m_owns; }
    int requests() const { return m_requests; }
    // Disconnects, as a program that exits.
    void quit()
    {
        // serve() sees the flag within about 50 ms, when its wait for events runs out. As it
        // returns, its RawClient closes the connection, and the server then drops the ownership.
        // The joinable test allows a call to quit() before the destructor makes its own.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void serve()
    {
        // Lives on this thread's stack, so a single thread uses the Xlib connection and it closes
        // when the loop ends.
        RawClient c;
        const Atom clipboard = c.atom("CLIPBOARD");
        const Atom targets = c.atom("TARGETS");
        const Atom incr = c.atom("INCR");
        XSetSelectionOwner(c.display(), clipboard, c.window(), c.now());
        // The server ignores a claim whose time is out of date without reporting an error, so the
        // result is asked for. The question is also a round trip: the claim has been processed
        // before the constructor is released.
        m_owns = XGetSelectionOwner(c.display(), clipboard) == c.window();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_started = true;
        }
        m_ready.notify_all();
        // One incremental transfer under way. Window and property together identify it, as two
        // requestors may use the same property name; rest holds the bytes not yet sent.
        struct Piece {
            Window to;
            Atom prop;
            Atom type;
            QByteArray rest;
            bool done = false;
        };
        std::vector<Piece> pieces;
        while (!m_stop) {
            XEvent e;
            // The short wait is what lets the loop look at m_stop while no events come.
            if (!c.next([](const XEvent &) { return true; }, 50, &e))
                continue;
            // A requestor deletes the property when it has taken a piece, and so asks for the
            // next. The first deletion concerns the INCR property and fetches the first piece.
            if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
                for (auto it = pieces.begin(); it != pieces.end(); ++it) {
                    if (it->to != e.xproperty.window || it->prop != e.xproperty.atom)
                        continue;
                    // Once rest is used up, part is empty and writing it closes the transfer. For
                    // 100000 bytes that makes six pieces of 16384, one of 1696 and then the empty
                    // one.
                    const QByteArray part = it->rest.left(16 * 1024);
                    it->rest.remove(0, part.size());
                    XChangeProperty(c.display(), it->to, it->prop, it->type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(part.constData()), int(part.size()));
                    XFlush(c.display());
                    if (part.isEmpty())
                        pieces.erase(it);
                    // Needed after the erase, which makes the iterator invalid; a deletion also
                    // belongs to one transfer at most.
                    break;
                }
                continue;
            }
            if (e.type != SelectionRequest)
                continue;
            // Counted before the m_answers check, so requests that a silent owner ignores show up
            // in requests() as well.
            ++m_requests;
            if (!m_answers)
                continue;
            const XSelectionRequestEvent &r = e.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.time = r.time;
            // Zero means refused, and it stays so unless one of the branches below has stored data
            // under the requested property.
            reply.xselection.property = 0;
            if (r.target == targets) {
                // A list of long, because XChangeProperty expects format 32 data in that form
                // whatever the size of long. TARGETS names itself first, then the formats follow.
                std::vector<long> list = {long(targets)};
                for (const auto &f : m_formats)
                    list.push_back(long(c.atom(f.first.c_str())));
                XChangeProperty(c.display(), r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(list.data()), int(list.size()));
                reply.xselection.property = r.property;
            }
            for (const auto &f : m_formats) {
                if (c.atom(f.first.c_str()) != r.target)
                    continue;
                if (f.second.size() > m_incrementalAbove) {
                    // Property events on a foreign window reach only clients that ask for them.
                    // This must come before the notification below, or the requestor's first
                    // deletion could pass unseen and the transfer would never start. The
                    // requestor's own event mask is kept separately and does not change.
                    XSelectInput(c.display(), r.requestor, PropertyChangeMask);
                    // The value of an INCR property is a lower bound for the size of the data; the
                    // data itself follows in pieces.
                    const long size = long(f.second.size());
                    XChangeProperty(c.display(), r.requestor, r.property, incr, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(&size), 1);
                    pieces.push_back({r.requestor, r.property, r.target, f.second});
                } else {
                    XChangeProperty(c.display(), r.requestor, r.property, r.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(f.second.constData()), int(f.second.size()));
                }
                reply.xselection.property = r.property;
            }
            // Sent after the property has been written, since the requestor reads it as soon as
            // this event arrives.
            XSendEvent(c.display(), r.requestor, False, NoEventMask, &reply);
            XFlush(c.display());
        }
    }

    std::vector<std::pair<std::string, QByteArray>> m_formats;
    bool m_answers;
    int m_incrementalAbove;
    std::thread m_thread;
    // Guards m_started, which the constructor waits for. The values that are read or set while the
    // thread runs are atomics instead.
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_owns{false};
    std::atomic<int> m_requests{0};
};

std::shared_ptr<X11Pasteboard> connectToTestDisplay() { return X11Pasteboard::connect(test::testDisplay()); }

#define REQUIRE_TEST_DISPLAY()                                                                                      \
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !test::testDisplay().isEmpty())

// Goes from UTF-8 through UTF-16 to Latin-1, so that "ü", two bytes in the source text, becomes
// the single byte 0xFC that a STRING answer carries.
QByteArray latin1(const char *s) { return QString::fromUtf8(s).toLatin1(); }

} // namespace

TEST(X11Pasteboard, AnotherProgramReadsEveryTextFormWhileOurMainThreadIsBlocked)
{
    REQUIRE_TEST_DISPLAY();
    auto pb = connectToTestDisplay();
    ASSERT_TRUE(pb);

    struct Case {
        const char *text;
        const char *target;
        const char *type; // nullptr: refused
        QByteArray bytes;
    };
    const Case cases[] = {
        {"Grüße aus dem Diktat", "UTF8_STRING", "UTF8_STRING", QByteArray("Grüße aus dem Diktat")},
        {"Grüße aus dem Diktat", "text/plain;charset=utf-8", "text/plain;charset=utf-8", QByteArray("Grüße aus dem Diktat")},
        {"Grüße aus dem Diktat", "STRING", "STRING", latin1("Grüße aus dem Diktat")},
        {"Grüße aus dem Diktat", "TEXT", "STRING", latin1("Grüße aus dem Diktat")},
        // STRING holds Latin-1 only: refused rather than garbled; TEXT picks UTF-8.
        {"你好 😀", "STRING", nullptr, {}},
        {"你好 😀", "TEXT", "UTF8_STRING", QByteArray("你好 😀")},
        {"你好 😀", "image/png", nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + c.target);
        ASSERT_TRUE(pb->setString(QString::fromUtf8(c.text)));
        Answer got;
        // Minus one stands for no answer yet. It is stored after got has been filled, and got
        // itself is read only after the join.
        std::atomic<qint64> answeredAfterMs{-1};
        QElapsedTimer clock;
        clock.start();
        std::thread other([&] {
            RawClient client;
            // Without a connection the time stays at -1 and got stays empty, so the assertion on
            // got.notified below fails the test.
            if (!client.ok())
                return;
            got = client.request(c.target);
            answeredAfterMs = clock.elapsed();
        });
        // The main thread blocks (as in a slow accessibility call) until the read is answered,
        // or for far longer than any read takes: an answer that needs it comes only after.
        const auto blockedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::scaledMs(20000));
        // Plain sleeping runs no event loop, so an answer that comes during this time was produced
        // without the main thread.
        while (answeredAfterMs.load() < 0 && std::chrono::steady_clock::now() < blockedUntil)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken before the join. Afterwards the time would be set even for an answer that came
        // only once this wait had been given up.
        const bool answeredWhileBlocked = answeredAfterMs.load() >= 0;
        other.join();
        ASSERT_TRUE(got.notified) << "no answer at all";
        EXPECT_TRUE(answeredWhileBlocked) << "answered only after the main thread was free";
        if (!c.type) {
            EXPECT_TRUE(got.refused);
            continue;
        }
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.format, 8);
        EXPECT_EQ(got.bytes, c.bytes);
    }

    // TARGETS lists what can be asked; TIMESTAMP tells when the clipboard became ours.
    RawClient client;
    ASSERT_TRUE(client.ok());
    // Taken right before the write, so the time at which the clipboard became ours cannot be
    // earlier.
    const Time before = client.now();
    ASSERT_TRUE(pb->setString(QStringLiteral("Grüße")));
    const Answer targets = client.request("TARGETS");
    ASSERT_EQ(targets.type, "ATOM");
    const auto names = client.atomNames(targets.bytes);
    for (const char *expected : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    const Answer stamp = client.request("TIMESTAMP");
    ASSERT_EQ(stamp.type, "INTEGER");
    ASSERT_EQ(stamp.bytes.size(), 4);
    const quint32 owned = *reinterpret_cast<const quint32 *>(stamp.bytes.constData());
    // Server times are 32-bit milliseconds and wrap around, so the difference is compared as a
    // signed number: from 0xFFFFFFF0 to 0x10 is 32, not a huge step backwards.
    EXPECT_GE(qint32(owned - quint32(before)), 0) << "ownership taken with a real server time, not CurrentTime";
    EXPECT_NE(owned, 0u);

    // MULTIPLE: each pair converted into its own property, a failed one marked None.
    const Atom p1 = client.atom("_TEST_P1");
    const Atom p2 = client.atom("_TEST_P2");
    const Atom multi = client.atom("_TEST_MULTI");
    // Pairs of target and property: the text goes to p1, the image would go to p2. The array is of
    // long, as Xlib wants for format 32.
    const long pairs[] = {long(client.atom("UTF8_STRING")), long(p1), long(client.atom("image/png")), long(p2)};
    XChangeProperty(client.display(), client.window(), multi, client.atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(pairs), 4);
    const Answer multiple = client.request("MULTIPLE", "CLIPBOARD", multi);
    ASSERT_FALSE(multiple.refused);
    ASSERT_EQ(multiple.bytes.size(), 16);
    // Two pairs make four atoms of 4 bytes, 16 in all. Index 0 is the first target, 1 is p1, 2 is
    // the second target and 3 is p2.
    const auto *back = reinterpret_cast<const quint32 *>(multiple.bytes.constData());
    EXPECT_EQ(client.name(back[0]), "UTF8_STRING");
    EXPECT_EQ(back[2], 0u) << "the conversion to image/png failed and says so";
    Answer first;
    // No further request is needed: the text was put into p1 as part of the MULTIPLE answer and is
    // simply read from there.
    client.read(p1, first);
    EXPECT_EQ(first.bytes, QByteArray("Grüße"));

    // The primary selection is served too, and leaves the clipboard's counter alone.
    const qint64 count = pb->changeCount();
    ASSERT_TRUE(pb->setPrimarySelection(QStringLiteral("mittlere Taste")));
    EXPECT_EQ(client.request("UTF8_STRING", "PRIMARY").bytes, QByteArray("mittlere Taste"));
    // Asked after the primary selection was set, to show that the two selections keep separate
    // contents.
    EXPECT_EQ(client.request("UTF8_STRING").bytes, QByteArray("Grüße"));
    EXPECT_EQ(pb->changeCount(), count);
}

TEST(X11Pasteboard, SendsTextLargerThanOneRequestInPieces)
{
    REQUIRE_TEST_DISPLAY();
    auto pb = connectToTestDisplay();
    ASSERT_TRUE(pb);
    QString big;
    qsizetype bytes = 0;
    // Counts UTF-8 bytes, since that is what is transferred, and not the length of the QString:
    // "第" is one UTF-16 unit but three bytes, and "😀" is two units but four bytes. The text ends
    // up more than three times as long as the threshold.
    for (int line = 0; bytes <= 3 * pb->incrementalThreshold(); ++line) {
        const QString next = QStringLiteral("第%1行 dictated line, ünïcödé 😀\n").arg(line);
        bytes += next.toUtf8().size();
        big += next;
    }
    ASSERT_TRUE(pb->setString(big));

    // Two requestors at once, each getting the whole text.
    Answer a;
    Answer b;
    // Each thread opens its own connection, so the owner has two transfers to different windows
    // running and must keep them apart.
    std::thread first([&] {
        RawClient c;
        a = c.request("UTF8_STRING");
    });
    std::thread second([&] {
        RawClient c;
        b = c.request("text/plain;charset=utf-8");
    });
    first.join();
    second.join();
    for (const Answer *got : {&a, &b}) {
        EXPECT_TRUE(got->incremental);
        EXPECT_EQ(got->bytes.size(), big.toUtf8().size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print both texts in full.
        EXPECT_TRUE(got->bytes == big.toUtf8());
    }
    EXPECT_EQ(a.type, "UTF8_STRING");

    // A requestor that starts a transfer and never reads on does not stop the next one.
    {
        // The sync makes sure the server has the request before the block ends. Then the
        // connection closes and its window disappears, possibly in the middle of the transfer.
        RawClient stalled;
        XConvertSelection(stalled.display(), stalled.atom("CLIPBOARD"), stalled.atom("UTF8_STRING"),
                          stalled.atom("_TEST_INTO"), stalled.window(), CurrentTime);
        XSync(stalled.display(), False);
    }
    RawClient after;
    const Answer small = [&] {
        pb->setString(QStringLiteral("kurz"));
        return after.request("UTF8_STRING");
    }();
    EXPECT_EQ(small.bytes, QByteArray("kurz"));
}

TEST(X11Pasteboard, LosesTheClipboardToAnotherProgramAndReadsWhatItHolds)
{
    REQUIRE_TEST_DISPLAY();
    auto pb = connectToTestDisplay();
    ASSERT_TRUE(pb);
    ASSERT_TRUE(pb->setString(QStringLiteral("ours")));
    EXPECT_TRUE(pb->ownsContents());
    const qint64 ours = pb->changeCount();

    {
        RawOwner other({{"UTF8_STRING", QByteArray("theirs ✓")}});
        // The constructor has waited for the claim, so from here on the clipboard belongs to the
        // other program and the checks below need no waiting.
        ASSERT_TRUE(other.owns());
        // Seen at once: the counter is asked of the server, not left to an event.
        EXPECT_EQ(pb->changeCount(), ours + 1);
        EXPECT_FALSE(pb->ownsContents());
        EXPECT_EQ(pb->string(), QStringLiteral("theirs ✓"));
        EXPECT_EQ(pb->changeCount(), ours + 1) << "reading is no change";
        RawClient reader;
        EXPECT_EQ(reader.request("UTF8_STRING").bytes, QByteArray("theirs ✓")) << "we no longer answer";
    }
    // The owner went away: the clipboard is empty, another change.
    EXPECT_EQ(pb->changeCount(), ours + 2);
    EXPECT_EQ(pb->string(), std::nullopt);
    EXPECT_TRUE(pb->items().empty());

    // An owner that never answers costs one bounded wait, not a hang.
    {
        // This owner takes the clipboard but leaves each request without any SelectionNotify, not
        // even a refusal, so only the reader's own timeout can end the read.
        RawOwner silent({{"UTF8_STRING", QByteArray("x")}}, false);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(pb->string(), std::nullopt);
        EXPECT_LT(clock.elapsed(), 3 * X11Pasteboard::readTimeoutMs);
    }

    // Ours again, then cleared: nobody owns it, and that is our doing.
    ASSERT_TRUE(pb->setString(QStringLiteral("again")));
    EXPECT_TRUE(pb->ownsContents());
    const qint64 again = pb->changeCount();
    pb->clearContents();
    // Clearing counts as one change, like a write.
    EXPECT_EQ(pb->changeCount(), again + 1);
    EXPECT_EQ(pb->string(), std::nullopt);
    EXPECT_TRUE(pb->ownsContents());
    RawClient reader;
    EXPECT_EQ(XGetSelectionOwner(reader.display(), reader.atom("CLIPBOARD")), Window(0));
}

TEST(X11Pasteboard, PutsAnotherProgramsFormatsBackAsTheyWere)
{
    REQUIRE_TEST_DISPLAY();
    auto pb = connectToTestDisplay();
    ASSERT_TRUE(pb);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; png.size() <= pb->incrementalThreshold() + 1000; ++i)
        png.append(char(i * 7), 1);
    const std::vector<std::pair<std::string, QByteArray>> formats = {
        {"UTF8_STRING", QByteArray("vorher 你好")}, {"text/html", QByteArray("<b>vorher</b>")}, {"image/png", png}};

    std::vector<PasteboardItem> saved;
    qint64 count = 0;
    {
        RawOwner other(formats);
        ASSERT_TRUE(other.owns());
        // Taken once the other program owns the clipboard, so its takeover is already included and
        // only our own two writes are counted later.
        count = pb->changeCount();
        saved = pb->items(); // the image comes in pieces
        ASSERT_EQ(saved.size(), 1u);
        std::map<QString, QByteArray> got;
        // Gathered in a map because the order of the formats is of no interest here.
        for (const auto &f : saved.front().formats)
            got[f.first] = f.second;
        EXPECT_EQ(got.size(), 3u) << "TARGETS and the like are not data";
        EXPECT_EQ(got[QStringLiteral("UTF8_STRING")], QByteArray("vorher 你好"));
        EXPECT_EQ(got[QStringLiteral("text/html")], QByteArray("<b>vorher</b>"));
        EXPECT_TRUE(got[QStringLiteral("image/png")] == png);

        // Our copy replaces theirs, then theirs goes back.
        ASSERT_TRUE(pb->setString(QStringLiteral("diktiert")));
        EXPECT_EQ(pb->string(), QStringLiteral("diktiert"));
        ASSERT_TRUE(pb->writeItems(saved));
        // One step for setString() and one for writeItems(); reading the items and the text in
        // between added none.
        EXPECT_EQ(pb->changeCount(), count + 2);
    }

    // After the earlier owner has gone, the contents are still there, served by us.
    RawClient reader;
    // The other owner was destroyed at the end of the block above, so these answers can come only
    // from what writeItems() took over.
    const auto names = reader.atomNames(reader.request("TARGETS").bytes);
    for (const auto &f : formats)
        EXPECT_NE(std::find(names.begin(), names.end(), f.first), names.end()) << f.first;
    for (const auto &f : formats) {
        const Answer a = reader.request(f.first.c_str());
        EXPECT_EQ(a.type, f.first);
        EXPECT_TRUE(a.bytes == f.second) << f.first;
    }
    EXPECT_EQ(pb->string(), QStringLiteral("vorher 你好"));
    EXPECT_EQ(pb->items(), saved);
}

// In a process whose Qt runs on X11: our own windows read what the thread serves,
// and what one of them copied reads back without waiting on ourselves.
TEST(X11Pasteboard, OurOwnQtWindowsAndTheThreadShareTheClipboard)
{
    // The test runs in two stages. An ordinary run starts it again on the test display and reports
    // only how that went; the checks below are made in the second run, where isDisplayRun() holds.
    if (!test::isDisplayRun()) {
        REQUIRE_TEST_DISPLAY();
        EXPECT_TRUE(test::rerunOnTestDisplay(60000));
        return;
    }
    auto pb = connectToTestDisplay();
    ASSERT_TRUE(pb);
    QClipboard *qt = QGuiApplication::clipboard();

    // Qt's side runs in its event loop, as in the application.
    const auto qtReads = [&](const QString &expected) {
        return test::waitUntil([&] { return qt->text() == expected; }, 3000);
    };
    ASSERT_TRUE(pb->setString(QStringLiteral("vom Faden 😀")));
    EXPECT_TRUE(qtReads(QStringLiteral("vom Faden 😀")));

    const qint64 count = pb->changeCount();
    qt->setText(QStringLiteral("aus unserem Fenster"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(pb->string(), QStringLiteral("aus unserem Fenster"));
    // The main thread is inside string() and not in Qt's event loop. A read that had to wait for
    // that loop to answer would reach the timeout, so staying below it shows that the text came
    // another way.
    EXPECT_LT(clock.elapsed(), X11Pasteboard::readTimeoutMs);
    EXPECT_EQ(pb->changeCount(), count + 1);
    EXPECT_FALSE(pb->ownsContents());
    // Kept so that what the window copied can be written back after the next write has replaced
    // it.
    const auto items = pb->items();
    ASSERT_EQ(items.size(), 1u);
    // A dictation right after a copy from one of our windows (before Qt's loop has
    // heard that it lost the clipboard) reads back what it wrote.
    ASSERT_TRUE(pb->setString(QStringLiteral("diktiert")));
    EXPECT_EQ(pb->string(), QStringLiteral("diktiert"));
    ASSERT_TRUE(pb->writeItems(items));
    EXPECT_TRUE(qtReads(QStringLiteral("aus unserem Fenster")));
    EXPECT_TRUE(pb->ownsContents());
}


namespace {

// A hostile clipboard owner, by the ICCCM's rules for the owner's side: it lists many
// targets and answers each after a pause, and answers text incrementally (an INCR
// property, then a new piece each time the requestor deletes the property) without ever
// sending the closing empty piece.
class HostileOwner {
public:
    HostileOwner(int slowTargets, bool endlessText) : m_slowTargets(slowTargets), m_endlessText(endlessText)
    {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_started; });
    }
    ~HostileOwner()
    {
        // No joinable test is needed as in RawOwner: the thread is started once in the constructor
        // and joined only here.
        m_stop = true;
        m_thread.join();
    }
    qint64 bytesSent() const { return m_sent; }

private:
    void serve()
    {
        RawClient c;
        const Atom clipboard = c.atom("CLIPBOARD");
        const Atom targets = c.atom("TARGETS");
        const Atom utf8 = c.atom("UTF8_STRING");
        const Atom incr = c.atom("INCR");
        std::vector<long> offered = {long(targets)};
        if (m_endlessText)
            offered.push_back(long(utf8));
        for (int i = 0; i < m_slowTargets; ++i)
            offered.push_back(long(c.atom(("application/x-slow-" + std::to_string(i)).c_str())));
        XSetSelectionOwner(c.display(), clipboard, c.window(), c.now());
        // The constructor may return only when the server has processed the claim. RawOwner gets
        // the same from its XGetSelectionOwner call.
        XSync(c.display(), False);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_started = true;
        }
        m_ready.notify_all();
        const QByteArray piece(1 << 20, 'z');
        // The transfers under way, by window and property. Entries are never removed, so each
        // deletion by the requestor brings another 1 MiB piece.
        std::vector<std::pair<Window, Atom>> endless;
        while (!m_stop) {
            XEvent e;
            if (!c.next([](const XEvent &) { return true; }, 50, &e))
                continue;
            if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
                const std::pair<Window, Atom> at{e.xproperty.window, e.xproperty.atom};
                if (std::find(endless.begin(), endless.end(), at) == endless.end())
                    continue;
                XChangeProperty(c.display(), at.first, at.second, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(piece.constData()), int(piece.size()));
                XFlush(c.display());
                m_sent += piece.size();
                continue;
            }
            if (e.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent &r = e.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.time = r.time;
            // Set before the target is looked at, so each request is answered as a success; this
            // owner slows its readers down but does not refuse them.
            reply.xselection.property = r.property;
            if (r.target == targets) {
                XChangeProperty(c.display(), r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(offered.data()), int(offered.size()));
            } else if (r.target == utf8 && m_endlessText) {
                XSelectInput(c.display(), r.requestor, PropertyChangeMask);
                // A lower bound of 1 is true for any text, so the requestor learns nothing from it
                // about the size to come.
                const long lowerBound = 1;
                XChangeProperty(c.display(), r.requestor, r.property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(&lowerBound), 1);
                endless.emplace_back(r.requestor, r.property);
            } else {
                // With 400 such formats, asked for one after another, the pauses alone add up to
                // 400 × 60 ms = 24 s. The whole loop sleeps, so nothing else is served in that
                // time.
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                XChangeProperty(c.display(), r.requestor, r.property, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>("slow"), 4);
            }
            XSendEvent(c.display(), r.requestor, False, NoEventMask, &reply);
            XFlush(c.display());
        }
    }

    int m_slowTargets;
    bool m_endlessText;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    // Grows on the serving thread while the test may read it, hence atomic. It counts what was
    // written to the requestor's property, read or not.
    std::atomic<qint64> m_sent{0};
};

} // namespace

// Endless incremental text and 400 slow formats: each read is given up at its limit, the
// clipboard counts as unreadable, and what was read stays within the byte limit.
TEST(X11Pasteboard, AHostileOwnerIsGivenUpWithinTheReadLimits)
{
    REQUIRE_TEST_DISPLAY();
    auto pb = connectToTestDisplay();
    ASSERT_TRUE(pb);
    // The peak of a process can only rise, so the later difference shows how far the reads pushed
    // it up.
    const long peakBefore = test::peakResidentKiB();
    // Milliseconds on top of the read limit, for the work around the read itself.
    constexpr qint64 slack = 1500;
    {
        HostileOwner endless(0, true);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(pb->string(), std::nullopt);
        EXPECT_LT(clock.elapsed(), X11Pasteboard::readLimitMs + slack);
        EXPECT_GE(endless.bytesSent(), X11Pasteboard::readByteLimit) << "the limit, not the time, ended it";
        clock.restart();
        EXPECT_TRUE(pb->items().empty());
        EXPECT_LT(clock.elapsed(), X11Pasteboard::readLimitMs + slack);
    }
    // The peak is in KiB and the limit in bytes, hence the division: a limit of 8 MiB would allow
    // a growth of 32768 KiB. The owner runs in this process, so its own buffers count too.
    EXPECT_LT(test::peakResidentKiB() - peakBefore, 4 * X11Pasteboard::readByteLimit / 1024) << "memory stays bounded";
    {
        HostileOwner slow(400, false);
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(pb->items().empty());
        EXPECT_LT(clock.elapsed(), X11Pasteboard::readLimitMs + slack);
        EXPECT_EQ(pb->string(), std::nullopt) << "no text among its formats";
    }
    // A well-behaved owner afterwards is read as before.
    RawOwner fine({{"UTF8_STRING", QByteArray("fine")}});
    EXPECT_EQ(pb->string(), QStringLiteral("fine"));
}

// Xlib's macros end here (several sources share one compile in unity builds).
#undef None
#undef Bool
#undef Status
#undef Success
#undef True
#undef False
#undef Always
#undef CurrentTime
