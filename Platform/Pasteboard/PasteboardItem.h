#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <algorithm>
#include <vector>

namespace brintovale {

// One clipboard item with every format it offers, in the order offered.
struct PasteboardItem {
    QList<QPair<QString, QByteArray>> formats;
    bool operator==(const PasteboardItem &o) const { return formats == o.formats; }
};

// Several items as the one item a clipboard of one holds: the first item's data
// wins where two offer the same format.
inline PasteboardItem mergedItem(const std::vector<PasteboardItem> &items)
{
    PasteboardItem merged;
    for (const PasteboardItem &item : items)
        for (const auto &format : item.formats)
            if (std::none_of(merged.formats.begin(), merged.formats.end(),
                             [&](const auto &f) { return f.first == format.first; }))
                merged.formats.append(format);
    return merged;
}

} // namespace brintovale
