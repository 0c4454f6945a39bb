#pragma once
#include <QString>

namespace brintovale {

// A byte count as a person reads it: decimal units ("816 MB", "1.2 GB", "0.5 KB"),
// more decimals for small numbers and none from 100 on, trailing zeros dropped.
// A non-zero count never reads as zero.
class ByteCountFormatter {
public:
    static QString string(quint64 bytes);
};

} // namespace brintovale
