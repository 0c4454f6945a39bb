#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Reads the whole text of one accessible object of another application straight off
// the accessibility bus, from the bus name and object path it had when it was seen:
// for a look at a field long after the objects that named it are gone (a later start
// of this application). Blocking, with short time-outs; any thread.
class AccessibleTextProbe {
public:
    // The text, or nothing when the bus cannot be reached, the name is no longer owned
    // by the process `processIdentity` names (ProcessIdentity's form: that run of that
    // process, not a later one with its number), or the object answers no text.
    static std::optional<QString> text(const QString &busName, const QString &objectPath, const QString &processIdentity);
};

} // namespace brintovale
