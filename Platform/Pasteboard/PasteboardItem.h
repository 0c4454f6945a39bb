#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace brintovale {

// One clipboard item with every format it offers, in the order offered.
struct PasteboardItem {
    QList<QPair<QString, QByteArray>> formats;
    bool operator==(const PasteboardItem &o) const { return formats == o.formats; }
};

} // namespace brintovale
