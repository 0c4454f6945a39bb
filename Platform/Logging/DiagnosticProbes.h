#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class CodeSigning;

// The facts about the program and its desktop that the diagnostic report asks
// for, as replaceable closures so that the report can be built (and tested)
// where the platform services are absent. An unset closure answers like a
// service that is not there.
struct DiagnosticProbes {
    std::function<QString()> osVersion;
    // Empty prints "?".
    std::function<std::optional<QString>()> bundleIdentifier;
    std::function<std::optional<QString>()> shortVersion;
    std::function<std::optional<QString>()> buildVersion;
    std::function<QString()> programPath;
    std::function<bool()> sandboxed;
    // Raw statuses as the report's legends number them.
    std::function<int()> microphoneAuthorization;
    std::function<int()> speechRecognitionAuthorization;
    std::function<bool()> accessibilityTrusted;
    std::function<bool()> listenEventAccess;
    std::function<bool()> postEventAccess;
    // The stored Fn-key use; -1 when its settings cannot be opened.
    std::function<int()> fnUsageType;
    std::shared_ptr<CodeSigning> codeSigning;

    // What the program knows without asking the desktop: operating system,
    // identity, version, path, Flatpak sandbox, the signing stand-in. Linux
    // has no per-application microphone permission (always authorized, 3) and
    // no speech-recognition service (0); the accessibility and key probes
    // answer false until the application installs the real ones.
    static DiagnosticProbes basic();
};

} // namespace brintovale
