/*
 * Supplies the default probes, built from Qt, build constants and fixed answers. The closures run
 * when the report asks, not when basic() is called, so the version and path are those of that
 * moment.
 */
#include "Platform/Logging/DiagnosticProbes.h"

#include "Platform/CodeSigning/UnsignedCodeSigning.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>

namespace brintovale {

DiagnosticProbes DiagnosticProbes::basic()
{
    DiagnosticProbes p;
    p.osVersion = [] {
        return QStringLiteral("%1 (kernel %2)").arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
    };
    p.bundleIdentifier = []() -> std::optional<QString> { return QStringLiteral("com.brintovale.app"); };
    p.shortVersion = []() -> std::optional<QString> {
        const QString v = QCoreApplication::applicationVersion();
        // A version set on the application object wins; the compiled-in one is the fallback. The
        // build version below uses the compiled-in one regardless.
        if (!v.isEmpty())
            return v;
        return QStringLiteral(BRINTOVALE_VERSION);
    };
    p.buildVersion = []() -> std::optional<QString> { return QStringLiteral(BRINTOVALE_VERSION); };
    p.programPath = [] {
        // Qt can name the executable only while an application object exists; without one the path
        // is empty.
        return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    };
    // A Flatpak sandbox marks itself with this file.
    p.sandboxed = [] { return QFileInfo::exists(QStringLiteral("/.flatpak-info")); };
    p.microphoneAuthorization = [] { return 3; };
    p.speechRecognitionAuthorization = [] { return 0; };
    p.accessibilityTrusted = [] { return false; };
    p.listenEventAccess = [] { return false; };
    p.postEventAccess = [] { return false; };
    p.fnUsageType = [] { return -1; };
    p.codeSigning = std::make_shared<UnsignedCodeSigning>();
    return p;
}

} // namespace brintovale
