#pragma once
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/ReadBudget.h"

#include <QObject>
#include <QThread>
#include <QStringList>
#include <memory>

struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace brintovale {

class WaylandConnection;

// The clipboard through the compositor's data-control protocol (wlroots
// compositors), which lets a program without a focused window read, set and
// restore it. The counter moves on every write of ours and whenever another
// program sets the clipboard. Callable from any thread: the connection has a
// thread of its own, so another program can read what we set even while the
// main thread waits (for a paste's confirmation, say).
class WaylandPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    // Null when the compositor ($WAYLAND_DISPLAY, or the named socket) offers no data control.
    static std::shared_ptr<WaylandPasteboard> connect(const QByteArray &socketName = {});
    ~WaylandPasteboard() override;

    qint64 changeCount() override;
    void clearContents() override;
    bool setString(const QString &text) override;
    std::optional<QString> string() override;
    std::vector<PasteboardItem> items() override;
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    bool ownsContents() override;
    bool setPrimarySelection(const QString &text) override;

    // How long a read waits for the owning program to hand the data over.
    static constexpr int readTimeoutMs = 1000;
    // One read of another program's contents (string() or items()) as a whole (ReadBudget).
    static constexpr int readLimitMs = ReadBudget::kLimitMs;
    static constexpr qsizetype readByteLimit = ReadBudget::kByteLimit;

    struct Offer;
    struct Source;
    // A source the compositor cancelled (another program took the selection).
    void dropSource(Source *source);

private:
    WaylandPasteboard();
    bool setUp(const QByteArray &socketName);
    template <typename Fn> auto onWorker(Fn fn) -> decltype(fn());
    void sync();
    bool publish(const PasteboardItem &item, bool primary);
    std::optional<QByteArray> read(const QString &mimeType, ReadBudget &budget);

    static void onDataOffer(void *data, zwlr_data_control_device_v1 *device, zwlr_data_control_offer_v1 *offer);
    static void onSelection(void *data, zwlr_data_control_device_v1 *device, zwlr_data_control_offer_v1 *offer);
    static void onFinished(void *data, zwlr_data_control_device_v1 *device);
    static void onPrimarySelection(void *data, zwlr_data_control_device_v1 *device, zwlr_data_control_offer_v1 *offer);


    QThread *m_thread = nullptr;
    QObject *m_context = nullptr; // lives in m_thread
    std::shared_ptr<WaylandConnection> m_conn;
    zwlr_data_control_manager_v1 *m_manager = nullptr;
    zwlr_data_control_device_v1 *m_device = nullptr;
    std::vector<std::unique_ptr<Offer>> m_offers; // announced, not yet placed
    std::unique_ptr<Offer> m_selection;
    std::unique_ptr<Offer> m_primary;
    std::unique_ptr<Source> m_source;        // the clipboard we set, while it is ours
    std::unique_ptr<Source> m_primarySource; // the primary selection we set
    qint64 m_count = 0;
    bool m_expectOwnEcho = false;
};

} // namespace brintovale
