#pragma once
#include <QString>

namespace brintovale {

// A fast heuristic token count: an ASCII run of n characters counts ceil(n/4),
// every other non-space scalar one, white space nothing; a non-empty text at least 1.
class TokenEstimator {
public:
    static int estimate(const QString &text);
};

} // namespace brintovale
