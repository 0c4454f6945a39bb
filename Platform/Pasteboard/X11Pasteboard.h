#pragma once
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/ReadBudget.h"

#include <QString>
#include <memory>

namespace brintovale {

// The X11 clipboard served from a thread of its own with its own X connection.
// Other programs fetch what we put on the clipboard while our main thread is
// busy (a Qt application asks for the new clipboard at once and answers nothing
// else until it has it: served from the main thread, a blocking call there into
// that application would wait for both). Reads of other programs' contents go
// through the same thread. The counter moves on every write of ours and whenever
// another program takes the clipboard (XFixes; asked of the server on each read
// of the counter, so a change is seen before its event would reach Qt).
class X11Pasteboard : public Pasteboard {
public:
    // Null when no X server is reachable ($DISPLAY, or the named display).
    static std::shared_ptr<X11Pasteboard> connect(const QString &displayName = {});
    ~X11Pasteboard() override;

    qint64 changeCount() override;
    void clearContents() override;
    bool setString(const QString &text) override;
    std::optional<QString> string() override;
    std::vector<PasteboardItem> items() override;
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    bool ownsContents() override;
    bool setPrimarySelection(const QString &text) override;

    // How long a read waits for the owning program's next answer.
    static constexpr int readTimeoutMs = 1000;
    // One read of another program's contents (string() or items()) as a whole (ReadBudget).
    static constexpr int readLimitMs = ReadBudget::kLimitMs;
    static constexpr qsizetype readByteLimit = ReadBudget::kByteLimit;
    // How long an incremental transfer to another program may stall before it is dropped.
    static constexpr int transferStallMs = 5000;
    // Data larger than this goes to a requestor incrementally (INCR).
    qsizetype incrementalThreshold() const;
    // The window that owns the selections while they are ours.
    unsigned long window() const;

    class Worker;

private:
    X11Pasteboard() = default;
    std::unique_ptr<Worker> m_worker;
};

} // namespace brintovale
