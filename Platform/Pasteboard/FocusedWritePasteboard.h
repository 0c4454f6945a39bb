#pragma once
#include "Platform/Pasteboard/Pasteboard.h"

#include <functional>
#include <memory>

namespace brintovale {

// For Wayland compositors without a data-control protocol (GNOME): there only
// the client with the keyboard focus may set the clipboard. While no window of
// ours has the focus, a write shows a one-pixel window of ours for the moment
// the compositor takes to focus it, sets the clipboard from there and closes
// it; the compositor then gives the focus back to the window the user was in.
// Reads and everything else go to `inner`. Main thread only.
class FocusedWritePasteboard final : public Pasteboard {
public:
    // focusBack: whether the window the user was in holds the focus again; a busy
    // desktop hands it back later than a moment, and a paste before that goes astray.
    // deliverReports: hands on the reports of that window's field that came before
    // the focus was seen back (without it, a moment is left for them).
    explicit FocusedWritePasteboard(std::shared_ptr<Pasteboard> inner, int focusTimeoutMs = 1500,
                                    std::function<bool()> focusBack = {}, std::function<void()> deliverReports = {});

    qint64 changeCount() override { return m_inner->changeCount(); }
    void clearContents() override;
    bool setString(const QString &text) override;
    std::optional<QString> string() override { return m_inner->string(); }
    std::vector<PasteboardItem> items() override { return m_inner->items(); }
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    bool ownsContents() override { return m_inner->ownsContents(); }
    bool setPrimarySelection(const QString &text) override { return m_inner->setPrimarySelection(text); }

    // Whether a write has lent the focus to its window: what the event loops run
    // meanwhile (they run nested in the write) sees that window in front.
    static bool isFocusLent();
    // How many writes have lent the focus so far (the window the user is in reports
    // the lend and its end a while after).
    static quint64 lendCount();
    // Called on a later turn of the event loop each time a write has given the focus back.
    static void setFocusReturnedHandler(std::function<void()> handler);

private:
    bool withFocus(const std::function<bool()> &write);
    std::shared_ptr<Pasteboard> m_inner;
    int m_focusTimeoutMs;
    std::function<bool()> m_focusBack;
    std::function<void()> m_deliverReports;
};

} // namespace brintovale
