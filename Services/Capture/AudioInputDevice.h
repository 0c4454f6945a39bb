#pragma once
#include <QList>
#include <QString>

namespace brintovale {

// An input device as the interface lists it; its identity is the uid.
struct AudioInputDevice {
    QString uid;
    QString name;
    QString id() const { return uid; }
    bool operator==(const AudioInputDevice &) const = default;
};

} // namespace brintovale
