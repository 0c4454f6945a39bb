#pragma once
#include <QString>

namespace brintovale {

// Joins two slice transcripts of a long recording, dropping the longest run of
// characters (graphemes, up to maxOverlap) that ends the first and begins the second.
QString mergeLongTranscript(const QString &existing, const QString &next, int maxOverlap);

} // namespace brintovale
