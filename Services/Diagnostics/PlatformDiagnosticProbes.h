#pragma once
#include "Platform/Logging/DiagnosticProbes.h"

namespace brintovale {

// The diagnostic report's probes answered by this desktop: accessibility is the
// AT-SPI bus, listening and posting keys are XInput2 and XTest (both false on a
// pure Wayland session), signing the process-wide stand-in.
class PlatformDiagnosticProbes {
public:
    static DiagnosticProbes make();
};

} // namespace brintovale
