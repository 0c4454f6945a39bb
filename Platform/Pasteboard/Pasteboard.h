#pragma once
#include "Platform/Pasteboard/PasteboardItem.h"

#include <memory>
#include <optional>
#include <vector>

namespace brintovale {

// The general clipboard with a change counter: it moves on every write of ours
// and whenever another program takes the clipboard. Callable from any thread.
class Pasteboard {
public:
    virtual ~Pasteboard();

    virtual qint64 changeCount() = 0;
    virtual void clearContents() = 0;
    // Replaces the contents with the text as plain text; false when refused.
    virtual bool setString(const QString &text) = 0;
    // The plain text held now; empty when there is none.
    virtual std::optional<QString> string() = 0;
    virtual std::vector<PasteboardItem> items() = 0;
    // Replaces the contents with exactly these items and formats.
    virtual bool writeItems(const std::vector<PasteboardItem> &items) = 0;
    // Whether the contents are still the ones this process wrote last.
    virtual bool ownsContents() = 0;
    // Puts the text in the primary selection as well (X11: what a middle click
    // or Shift+Insert pastes); false where there is none. The clipboard and its
    // change counter are not touched.
    virtual bool setPrimarySelection(const QString &text)
    {
        (void)text;
        return false;
    }

    static Pasteboard &general();
    static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

} // namespace brintovale
