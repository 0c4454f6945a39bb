#include "Services/Diagnostics/PlatformDiagnosticProbes.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/Input/SyntheticKeyboard.h"

namespace brintovale {

namespace {
// Borrows the shared service without owning it.
struct SharedCodeSigning : CodeSigning {
    StaticCode createStaticCode(const QString &path) override { return CodeSigning::shared().createStaticCode(path); }
    std::optional<QVariant> copySigningInformation(const QString &path) override
    {
        return CodeSigning::shared().copySigningInformation(path);
    }
};
} // namespace

DiagnosticProbes PlatformDiagnosticProbes::make()
{
    DiagnosticProbes p = DiagnosticProbes::basic();
    p.accessibilityTrusted = [] { return Accessibility::shared().isTrusted(); };
    p.listenEventAccess = [] { return SyntheticKeyboard::shared().canListen(); };
    p.postEventAccess = [] { return SyntheticKeyboard::shared().canPost(); };
    p.codeSigning = std::make_shared<SharedCodeSigning>();
    return p;
}

} // namespace brintovale
