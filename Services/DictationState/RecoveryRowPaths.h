#pragma once
#include "Services/DictationState/RecoveryRecording.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace brintovale {

// The canonical form (canonicalPath) of each stored recovery row's path and of each
// dismissed path, worked out once per stored path: every dictation compares its
// recording with all the rows, and a stat and link walk per row would grow with the
// history. A path given by the caller (the new recording) is not a stored one: it is
// canonicalised as it comes.
class RecoveryRowPaths {
public:
    static QString canonical(const QString &storedPath);
    // The rows were rewritten: forget the forms of paths that are neither these rows'
    // nor dismissed ones, so that the forms kept stay as few as the rows.
    static void keepOnly(const QList<RecoveryRecording> &rows, const QStringList &dismissed = {});
};

} // namespace brintovale
