#pragma once
#include <QStringList>

namespace brintovale {

// The headless self-check mode: a suite chosen by its flag runs inside the
// application process, prints CHECK=/STATUS=/DETAIL=/--- lines and sets the
// exit status (1 when any check failed).
class HeadlessSelfCheck {
public:
    static bool requested(const QStringList &arguments);
    static int run(const QStringList &arguments);
};

} // namespace brintovale
