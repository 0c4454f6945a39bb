#pragma once
#include <QString>

namespace brintovale {

// The path recordings are identified and compared by: made absolute, dot
// segments removed, symbolic links resolved. Works for files that no longer
// exist (the existing part of the path is resolved).
QString canonicalPath(const QString &path);

} // namespace brintovale
