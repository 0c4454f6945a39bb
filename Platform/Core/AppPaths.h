#pragma once
#include <QString>

namespace brintovale {

// The one folder that holds the application's own data: "Brintovale" inside the
// user's data folder (~/.local/share/Brintovale). Recomputed on every access;
// nothing is created here.
class AppPaths {
public:
    static QString applicationSupportURL();
    // The user's data folder itself (XDG_DATA_HOME), the parent of the above.
    static QString userDataRoot();
};

} // namespace brintovale
