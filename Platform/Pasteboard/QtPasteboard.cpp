/*
 * Chooses the process's general clipboard and implements the QClipboard version of it. Calls from
 * other threads are carried to the main thread and wait for the result. The change counter has two
 * sources, Qt's change signal and, on X11, a direct question to the server about the selection
 * owner; the owner window and flags noted after each write keep one change from being counted
 * through both.
 */
#include "Platform/Pasteboard/QtPasteboard.h"

#include "Platform/Core/MainThread.h"
#include "Platform/Pasteboard/FakePasteboard.h"
#include "Platform/Pasteboard/X11Pasteboard.h"
#include "Platform/Workspace/X11Connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <X11/Xlib.h>

namespace brintovale {

namespace {
// Lives for the whole process: never torn down after the application object.
std::shared_ptr<Pasteboard> &g_generalRef()
{
    static auto *holder = new std::shared_ptr<Pasteboard>();
    return *holder;
}

// Runs fn directly when already on the main thread, since only other threads need the blocking
// hand-over. The result is default-constructed first and then assigned, so fn must return a value;
// that is why clearContents returns a dummy 0.
template <typename Fn> auto onMain(Fn fn) -> decltype(fn())
{
    if (isMainThread())
        return fn();
    decltype(fn()) out{};
    runOnMainBlocking([&] { out = fn(); });
    return out;
}
} // namespace

Pasteboard::~Pasteboard() = default;

Pasteboard &Pasteboard::general()
{
    if (!g_generalRef()) {
        // On X11 the clipboard is served from a thread of its own (see X11Pasteboard).
        const bool gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
        // Each later choice is tried only while the slot is still empty: a null result from the
        // X11 connection falls back to QtPasteboard, and a process without a GUI application gets
        // the in-memory clipboard.
        if (gui && QGuiApplication::platformName() == QLatin1String("xcb"))
            g_generalRef() = X11Pasteboard::connect();
        if (!g_generalRef() && gui)
            g_generalRef() = std::make_shared<QtPasteboard>();
        if (!g_generalRef())
            g_generalRef() = std::make_shared<FakePasteboard>();
    }
    return *g_generalRef();
}

// Setting null empties the slot, so the next general() chooses again.
void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) { g_generalRef() = std::move(pasteboard); }

QtPasteboard::QtPasteboard()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        m_x11 = X11Connection::shared();
    }
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { onChanged(); });
}

QtPasteboard::~QtPasteboard() = default;

unsigned long QtPasteboard::currentOwner() const
{
    // 0 stands for no known owner, which is also what the X server reports when nobody holds the
    // selection.
    if (!m_x11)
        return 0;
    return XGetSelectionOwner(m_x11->display(), Atom(m_x11->atom("CLIPBOARD")));
}

// Called after the clipboard has been set, so the owner read here is the one from our write. Later
// checks compare against it.
void QtPasteboard::noteOwnWrite()
{
    ++m_count;
    m_ownerWindow = currentOwner();
    m_lossCounted = false;
    m_localOwned = true;
}

void QtPasteboard::syncOwner()
{
    if (!m_x11 || m_ownerWindow == 0)
        return;
    // Example: after our write the count is 5. Another program takes the selection, so this check
    // makes it 6 and forgets our window; further calls return early. When the signal for that
    // change arrives, onChanged finds m_lossCounted set, clears it and leaves the count at 6.
    if (currentOwner() != m_ownerWindow) {
        ++m_count;
        m_ownerWindow = 0;
        m_lossCounted = true;
    }
}

void QtPasteboard::onChanged()
{
    // Qt may emit the signal while the clipboard is being set; noteOwnWrite counts that write, so
    // counting it here too would move the counter twice.
    if (m_writing)
        return;
    if (m_x11) {
        // A late signal about our own write, or a change syncOwner already counted.
        if (m_ownerWindow != 0 && currentOwner() == m_ownerWindow)
            return;
        if (m_lossCounted) {
            m_lossCounted = false;
            return;
        }
        // Forgetting our window stops a later syncOwner from counting this same change again.
        m_ownerWindow = 0;
    } else if (m_localOwned && QGuiApplication::clipboard()->ownsClipboard()) {
        return; // a late signal about our own write (the compositor echoes it back)
    }
    m_localOwned = false;
    ++m_count;
}

qint64 QtPasteboard::changeCount()
{
    return onMain([this] {
        syncOwner();
        return m_count;
    });
}

void QtPasteboard::clearContents()
{
    onMain([this] {
        m_writing = true;
        QGuiApplication::clipboard()->clear();
        m_writing = false;
        noteOwnWrite();
        return 0;
    });
}

bool QtPasteboard::setString(const QString &text)
{
    return onMain([&] {
        m_writing = true;
        auto *data = new QMimeData;
        data->setText(text);
        // The clipboard takes ownership of the data object, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(data);
        m_writing = false;
        noteOwnWrite();
        return true;
    });
}

std::optional<QString> QtPasteboard::string()
{
    return onMain([this]() -> std::optional<QString> {
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        if (!data || !data->hasText())
            return std::nullopt;
        return data->text();
    });
}

std::vector<PasteboardItem> QtPasteboard::items()
{
    return onMain([this] {
        std::vector<PasteboardItem> out;
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        // Nothing on offer gives an empty list, not one item without formats.
        if (!data || data->formats().isEmpty())
            return out;
        PasteboardItem item;
        for (const QString &format : data->formats())
            item.formats.append({format, data->data(format)});
        out.push_back(item);
        return out;
    });
}

bool QtPasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    return onMain([&] {
        m_writing = true;
        // The X11 clipboard holds one item: formats of several items are merged,
        // the first item's data winning where two offer the same format.
        auto *data = new QMimeData;
        for (const auto &item : items)
            for (const auto &f : item.formats)
                if (!data->hasFormat(f.first))
                    data->setData(f.first, f.second);
        // With no formats to offer, the object never reaches the clipboard and must be deleted
        // here. The clear still counts as a write of ours.
        if (data->formats().isEmpty()) {
            delete data;
            QGuiApplication::clipboard()->clear();
        } else {
            QGuiApplication::clipboard()->setMimeData(data);
        }
        m_writing = false;
        noteOwnWrite();
        return true;
    });
}

bool QtPasteboard::setPrimarySelection(const QString &text)
{
    return onMain([&] {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (!clipboard->supportsSelection())
            return false;
        auto *data = new QMimeData;
        data->setText(text);
        // The counter listens to dataChanged, which reports the clipboard only, so setting the
        // selection does not move it.
        clipboard->setMimeData(data, QClipboard::Selection);
        return true;
    });
}

bool QtPasteboard::ownsContents()
{
    return onMain([this] {
        // On X11 the server is asked, so a loss shows before its signal is processed; elsewhere
        // the flag holds until onChanged drops it.
        if (m_x11)
            return m_ownerWindow != 0 && currentOwner() == m_ownerWindow;
        return m_localOwned;
    });
}

} // namespace brintovale
