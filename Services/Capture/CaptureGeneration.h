#pragma once
#include <QString>
#include <QtGlobal>

namespace brintovale {

// The identity of one capture run; generations never repeat within a process.
struct CaptureGeneration {
    quint64 rawValue = 0;
    QString description() const { return QStringLiteral("capture#") + QString::number(rawValue); }
    bool operator==(const CaptureGeneration &) const = default;
};

} // namespace brintovale
