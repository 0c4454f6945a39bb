#pragma once
#include <QString>

namespace brintovale {

// The test root that redirects the application folder, the log folder and the
// settings migrations. Empty at start; only test code sets it.
class DravikTestIsolation {
public:
    static QString rootURL();
    static void setRootURL(const QString &path);
    static bool hasRoot() { return !rootURL().isEmpty(); }
};

} // namespace brintovale
