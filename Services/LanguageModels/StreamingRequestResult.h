#pragma once
#include <QString>

namespace brintovale {

struct StreamingRequestResult {
    QString text;
    double firstTokenLatency = 0;
    double totalLatency = 0;
    QString requestLabel;
};

} // namespace brintovale
