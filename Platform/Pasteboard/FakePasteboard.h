#pragma once
#include "Platform/Pasteboard/Pasteboard.h"

#include <functional>

namespace brintovale {

// An in-memory clipboard for tests, able to hold several items, to refuse
// writes, and to let "another program" write between two calls.
class FakePasteboard : public Pasteboard {
public:
    qint64 changeCount() override;
    void clearContents() override;
    bool setString(const QString &text) override;
    std::optional<QString> string() override;
    std::vector<PasteboardItem> items() override { return m_items; }
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    bool ownsContents() override { return m_ours; }
    bool setPrimarySelection(const QString &text) override
    {
        primary = text;
        return true;
    }

    // Another program replaces the contents (the counter moves).
    void externalWrite(const std::vector<PasteboardItem> &items);
    void externalWriteText(const QString &text);

    bool refuseWrites = false;
    // Replaces what string() reads (without moving the counter).
    std::optional<std::optional<QString>> readOverride;
    // Runs before each call answers (e.g. to simulate another writer).
    std::function<void(const char *call)> hook;
    int writes = 0;
    std::optional<QString> primary;

private:
    std::vector<PasteboardItem> m_items;
    qint64 m_count = 0;
    bool m_ours = false;
};

} // namespace brintovale
