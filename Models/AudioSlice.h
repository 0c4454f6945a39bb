#pragma once
#include <QString>

namespace brintovale {

// One slice of a source file handed to recognition: its own audio file, the file it was
// cut from, and its place on that file's timeline (seconds). A whole file is one slice
// with both paths set to the file, index 0 and times 0–0.
struct AudioSlice {
    QString url;       // file-system path of the slice's audio
    QString sourceURL; // file-system path of the file the slice was cut from
    int index = 0;
    double startTime = 0;
    double endTime = 0;
};

} // namespace brintovale
