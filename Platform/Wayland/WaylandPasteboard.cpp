/*
 * Reads, sets and watches the clipboard over the wlr data-control protocol, with the Wayland work
 * done on one worker thread that the object owns. The public calls go through onWorker, which
 * blocks the caller until its lambda has run there, so the clipboard state is touched on that
 * thread alone. Contents from outside arrive as events: an offer is announced, gathers its types,
 * then moves into m_selection or m_primary. Contents of ours live in a Source, from which
 * sourceSend answers readers until the compositor cancels it. Calls that report state sync first,
 * so that events already on their way are counted.
 */
#include "Platform/Wayland/WaylandPasteboard.h"

#include "Platform/Core/MainThread.h"
#include "Platform/Wayland/WaylandConnection.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace brintovale {

// Runs fn on the worker thread and hands its result back. The caller is blocked meanwhile, which
// is why lambdas may capture its locals by reference. The result is built empty and then assigned,
// so fn has to return a default-constructible value: lambdas with nothing to tell return 0.
template <typename Fn> auto WaylandPasteboard::onWorker(Fn fn) -> decltype(fn())
{
    // Already on the worker, as when writeItems calls clearContents: a blocking queued call to
    // one's own thread would never return.
    if (QThread::currentThread() == m_thread)
        return fn();
    decltype(fn()) out{};
    QMetaObject::invokeMethod(m_context, [&] { out = fn(); }, Qt::BlockingQueuedConnection);
    return out;
}

namespace {

// The names under which plain text is offered and looked for. The order is a preference: string()
// tries them from first to last and stops at the first that delivers.
const QStringList &textTypes()
{
    static const QStringList types = {QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"),
                                      QStringLiteral("UTF8_STRING"), QStringLiteral("TEXT"), QStringLiteral("STRING")};
    return types;
}

// Writes the data on a thread of its own: the reader may be slow, or be this process.
void writeDetached(int fd, QByteArray data)
{
    std::thread([fd, data = std::move(data)] {
        // The loop below takes every error but EINTR as the end, so on a non-blocking pipe a full
        // buffer (EAGAIN) would cut the data short. Blocking mode makes write wait for the reader
        // instead.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // A write may take only part: of 100000 bytes a pipe might accept 65536, and the next
            // turn goes on from there with 34464 left.
            done += n;
        }
        ::close(fd);
    }).detach();
}
} // namespace

// What the compositor announced for one selection: its handle and the types it can be read as. It
// owns the handle, so dropping the record also tells the compositor that we are done with it.
struct WaylandPasteboard::Offer {
    WaylandPasteboard *owner = nullptr;
    zwlr_data_control_offer_v1 *offer = nullptr;
    QStringList types;
    ~Offer()
    {
        if (offer)
            zwlr_data_control_offer_v1_destroy(offer);
    }
};

// Contents we have put on a selection, kept in memory for as long as others may ask for them. The
// listener holds this record's address, so the record has to stay at one place on the heap while
// the handle lives.
struct WaylandPasteboard::Source {
    WaylandPasteboard *owner = nullptr;
    zwlr_data_control_source_v1 *source = nullptr;
    PasteboardItem item;
    ~Source()
    {
        if (source)
            zwlr_data_control_source_v1_destroy(source);
    }
};

namespace {
// Comes once per type, after onDataOffer has attached the record and before the event that says
// which selection the offer is for.
void offerType(void *data, zwlr_data_control_offer_v1 *, const char *mimeType)
{
    static_cast<WaylandPasteboard::Offer *>(data)->types.append(QString::fromUtf8(mimeType));
}
const zwlr_data_control_offer_v1_listener kOfferListener = {offerType};
} // namespace

WaylandPasteboard::WaylandPasteboard()
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("WaylandClipboard"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
}

// Takes everything down on the worker, proxies before the connection they belong to. Handles are
// checked because connect() also destroys a board whose setUp stopped halfway. The flush sends the
// destroy requests before the connection is let go.
WaylandPasteboard::~WaylandPasteboard()
{
    onWorker([this] {
        m_offers.clear();
        m_selection.reset();
        m_primary.reset();
        m_source.reset();
        m_primarySource.reset();
        if (m_device)
            zwlr_data_control_device_v1_destroy(m_device);
        if (m_manager)
            zwlr_data_control_manager_v1_destroy(m_manager);
        if (m_conn)
            m_conn->flush();
        m_conn.reset();
        delete m_context;
        return 0;
    });
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

// Opens the connection on the worker, where it will be used from then on. If setUp fails, the
// shared pointer's destructor stops the thread again.
std::shared_ptr<WaylandPasteboard> WaylandPasteboard::connect(const QByteArray &socketName)
{
    std::shared_ptr<WaylandPasteboard> board(new WaylandPasteboard);
    if (!board->onWorker([&] { return board->setUp(socketName); }))
        return nullptr;
    return board;
}

bool WaylandPasteboard::setUp(const QByteArray &socketName)
{
    m_conn = WaylandConnection::open(socketName);
    if (!m_conn || !m_conn->seat() || m_conn->globalVersion("zwlr_data_control_manager_v1") == 0)
        return false;
    m_manager = static_cast<zwlr_data_control_manager_v1 *>(m_conn->bind(&zwlr_data_control_manager_v1_interface, 2));
    if (!m_manager)
        return false;
    m_device = zwlr_data_control_manager_v1_get_data_device(m_manager, m_conn->seat());
    static const zwlr_data_control_device_v1_listener listener = {
        &WaylandPasteboard::onDataOffer, &WaylandPasteboard::onSelection, &WaylandPasteboard::onFinished,
        &WaylandPasteboard::onPrimarySelection};
    zwlr_data_control_device_v1_add_listener(m_device, &listener, this);
    // The first selection event tells what the clipboard holds at start: not a change.
    if (!m_conn->roundtrip())
        return false;
    // The roundtrip above may have run onSelection and raised the count, so it is set back to
    // zero.
    m_count = 0;
    return true;
}

void WaylandPasteboard::onDataOffer(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    auto *self = static_cast<WaylandPasteboard *>(data);
    auto record = std::make_unique<Offer>();
    record->owner = self;
    record->offer = offer;
    // The listener gets the record's own address, which stays the same when the unique_ptr moves
    // into m_offers and later into m_selection or m_primary.
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, record.get());
    self->m_offers.push_back(std::move(record));
}

namespace {
// Moves the record for this handle out of the waiting list and gives the caller ownership, or null
// when the handle is not in the list.
std::unique_ptr<WaylandPasteboard::Offer> takeOffer(std::vector<std::unique_ptr<WaylandPasteboard::Offer>> &offers,
                                                    zwlr_data_control_offer_v1 *offer)
{
    for (auto it = offers.begin(); it != offers.end(); ++it) {
        if ((*it)->offer == offer) {
            auto out = std::move(*it);
            offers.erase(it);
            return out;
        }
    }
    return nullptr;
}
} // namespace

void WaylandPasteboard::onSelection(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    auto *self = static_cast<WaylandPasteboard *>(data);
    // Replacing the record destroys the previous offer. A null offer means that the clipboard is
    // empty.
    self->m_selection = offer ? takeOffer(self->m_offers, offer) : nullptr;
    // Our own source comes back as the new selection once: that is no change by
    // another program (our write counted already). A source of ours that was
    // replaced has been cancelled before this event.
    if (self->m_expectOwnEcho && self->m_source) {
        self->m_expectOwnEcho = false;
        return;
    }
    // Example: publish raises the count from 4 to 5, the echo of that write leaves it at 5, and
    // another program's copy makes it 6.
    ++self->m_count;
}

// Leaves m_count alone, since the counter follows the clipboard and not the primary selection.
void WaylandPasteboard::onPrimarySelection(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    auto *self = static_cast<WaylandPasteboard *>(data);
    self->m_primary = offer ? takeOffer(self->m_offers, offer) : nullptr;
}

void WaylandPasteboard::onFinished(void *data, zwlr_data_control_device_v1 *)
{
    // The seat went away: nothing more can be read or set.
    auto *self = static_cast<WaylandPasteboard *>(data);
    self->m_offers.clear();
    self->m_selection.reset();
    self->m_primary.reset();
    zwlr_data_control_device_v1_destroy(self->m_device);
    // publish and clearContents test for this null, so later writes are refused or skipped rather
    // than sent to a destroyed device.
    self->m_device = nullptr;
}

namespace {
// Another program wants our data as mimeType. The descriptor is ours to close: writeDetached does
// so once it has written, and for a type we do not hold it is closed here, which the reader sees
// as empty data. The bytes are handed over by value, so the source may be cancelled while they are
// still being written.
void sourceSend(void *data, zwlr_data_control_source_v1 *, const char *mimeType, int32_t fd)
{
    auto *source = static_cast<WaylandPasteboard::Source *>(data);
    const QString type = QString::fromUtf8(mimeType);
    for (const auto &format : source->item.formats) {
        if (format.first == type) {
            writeDetached(fd, format.second);
            return;
        }
    }
    ::close(fd);
}
void sourceCancelled(void *data, zwlr_data_control_source_v1 *)
{
    auto *source = static_cast<WaylandPasteboard::Source *>(data);
    // This destroys the source, so nothing may use the pointer afterwards.
    source->owner->dropSource(source);
}
const zwlr_data_control_source_v1_listener kSourceListener = {sourceSend, sourceCancelled};
} // namespace

void WaylandPasteboard::dropSource(Source *source)
{
    // Another program set the clipboard (or the primary selection): ours is gone.
    if (m_source.get() == source)
        m_source.reset();
    else if (m_primarySource.get() == source)
        m_primarySource.reset();
}

// Waits until the compositor has handled our requests and its earlier events have reached the
// handlers here, so m_source, m_selection and m_count are up to date.
void WaylandPasteboard::sync()
{
    m_conn->roundtrip();
}

// Offers the item's formats and makes it the clipboard or the primary selection. It has to run on
// the worker. Only a clipboard write moves the count and expects an echo.
bool WaylandPasteboard::publish(const PasteboardItem &item, bool primary)
{
    if (!m_device || m_conn->isBroken())
        return false;
    // The request for the primary selection exists from version 2 of the protocol on.
    if (primary && zwlr_data_control_device_v1_get_version(m_device) < 2)
        return false;
    auto source = std::make_unique<Source>();
    source->owner = this;
    source->item = item;
    source->source = zwlr_data_control_manager_v1_create_data_source(m_manager);
    zwlr_data_control_source_v1_add_listener(source->source, &kSourceListener, source.get());
    // All types have to be offered before the source is set as a selection; the protocol treats a
    // later offer as an error.
    for (const auto &format : item.formats)
        zwlr_data_control_source_v1_offer(source->source, format.first.toUtf8().constData());
    if (primary) {
        zwlr_data_control_device_v1_set_primary_selection(m_device, source->source);
        m_primarySource = std::move(source);
    } else {
        zwlr_data_control_device_v1_set_selection(m_device, source->source);
        // Stored before the roundtrip below, because that is where the echo arrives and
        // onSelection looks for m_source. The old source goes only after the new one is set, so
        // the clipboard is not empty in between.
        m_source = std::move(source);
        m_expectOwnEcho = true;
        ++m_count;
    }
    return m_conn->roundtrip();
}

// Fetches one format of the current selection through a pipe. Gives nullopt when the type is not
// offered, the budget is used up or the data did not arrive whole; an empty value that arrived
// whole is a valid answer.
std::optional<QByteArray> WaylandPasteboard::read(const QString &mimeType, ReadBudget &budget)
{
    if (!m_selection || !m_selection->types.contains(mimeType))
        return std::nullopt;
    const int firstWait = budget.waitMs();
    if (budget.exceeded)
        return std::nullopt;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    zwlr_data_control_offer_v1_receive(m_selection->offer, mimeType.toUtf8().constData(), fds[1]);
    // The request has to leave before we wait, or the owner would not hear of it. Our writing end
    // is closed next, because the end of the data shows only when no writing end is open;
    // libwayland sends a duplicate of its own.
    m_conn->flush();
    ::close(fds[1]);
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    bool complete = false;
    // Within this format's timeout and the whole read's time and bytes.
    while (clock.elapsed() < firstWait) {
        pollfd pfd{fds[0], POLLIN, 0};
        // Only the time left is waited: with firstWait at 1000 and 300 ms gone, at most 700. An
        // owner that trickles its data cannot start the wait anew.
        if (::poll(&pfd, 1, int(firstWait - clock.elapsed())) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Only the end of the stream counts as complete. After a timeout, an error or a spent
            // budget the bytes gathered so far are thrown away.
            complete = n == 0;
            break;
        }
        if (!budget.take(n))
            break;
        out.append(buffer, n);
    }
    if (!complete)
        budget.noAnswerWithin(firstWait);
    ::close(fds[0]);
    if (!complete)
        return std::nullopt;
    return out;
}

qint64 WaylandPasteboard::changeCount()
{
    return onWorker([this] {
        sync();
        return m_count;
    });
}

void WaylandPasteboard::clearContents()
{
    onWorker([this] {
        if (m_device) {
            zwlr_data_control_device_v1_set_selection(m_device, nullptr);
            m_source.reset();
            // The empty selection comes back as an event and counts as our write.
            m_expectOwnEcho = false;
            sync();
        }
        return 0;
    });
}

bool WaylandPasteboard::setString(const QString &text)
{
    return onWorker([this, &text] {
        PasteboardItem item;
        const QByteArray utf8 = text.toUtf8();
        for (const QString &type : textTypes())
            item.formats.append({type, utf8});
        return publish(item, false);
    });
}

std::optional<QString> WaylandPasteboard::string()
{
    // A window of ours holds it: Qt answers (reading it here would wait on ourselves).
    if (isMainThread() && qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && !onWorker([this] { sync(); return m_source != nullptr; })) {
        const QClipboard *qt = QGuiApplication::clipboard();
        if (qt && qt->ownsClipboard())
            return qt->text();
    }
    return onWorker([this]() -> std::optional<QString> {
        sync();
        // Our own contents are answered from memory. Reading them through the pipe would block
        // this thread, the very one on which sourceSend has to run.
        if (m_source) {
            for (const auto &format : m_source->item.formats)
                if (textTypes().contains(format.first))
                    return QString::fromUtf8(format.second);
            return std::nullopt;
        }
        if (!m_selection)
            return std::nullopt;
        // One budget spans all the types tried, so its limits hold for the whole call.
        ReadBudget budget(readTimeoutMs);
        for (const QString &type : textTypes()) {
            if (const auto data = read(type, budget))
                return QString::fromUtf8(*data);
            if (budget.exceeded)
                break;
        }
        return std::nullopt;
    });
}

std::vector<PasteboardItem> WaylandPasteboard::items()
{
    return onWorker([this]() -> std::vector<PasteboardItem> {
        sync();
        if (m_source)
            return {m_source->item};
        if (!m_selection)
            return {};
        PasteboardItem item;
        ReadBudget budget(readTimeoutMs);
        for (const QString &type : m_selection->types) {
            // A type that fails within the budget is left out and the others are kept.
            if (const auto data = read(type, budget))
                item.formats.append({type, *data});
            if (budget.exceeded)
                break;
        }
        // Over the read's limits the formats are not all there: none is kept.
        if (item.formats.isEmpty() || budget.exceeded)
            return {};
        return {item};
    });
}

bool WaylandPasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    return onWorker([this, &items] {
        if (items.empty()) {
            clearContents();
            return true;
        }
        // One item is what a Wayland clipboard holds; further ones add their formats.
        return publish(mergedItem(items), false);
    });
}

// Tells of the clipboard only. The sync lets a pending cancellation drop m_source first.
bool WaylandPasteboard::ownsContents()
{
    return onWorker([this] {
        sync();
        return m_source != nullptr;
    });
}

bool WaylandPasteboard::setPrimarySelection(const QString &text)
{
    return onWorker([this, &text] {
        PasteboardItem item;
        const QByteArray utf8 = text.toUtf8();
        for (const QString &type : textTypes())
            item.formats.append({type, utf8});
        return publish(item, true);
    });
}

} // namespace brintovale
