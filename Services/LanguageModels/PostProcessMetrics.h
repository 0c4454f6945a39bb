#pragma once
#include <QString>

namespace brintovale {

struct PostProcessMetrics {
    double firstTokenSeconds = 0;
    double totalSeconds = 0;
    QString provider;
    bool hedgeLaunched = false;
    bool operator==(const PostProcessMetrics &) const = default;
};

} // namespace brintovale
