#pragma once
#include "Platform/CodeSigning/CodeSigning.h"

namespace brintovale {

// Linux keeps no signature on an installed program, so no code object can be
// made: every query answers the "unimplemented" status.
class UnsignedCodeSigning : public CodeSigning {
public:
    static constexpr qint32 unimplementedStatus = -1;

    StaticCode createStaticCode(const QString &programPath) override;
    std::optional<QVariant> copySigningInformation(const QString &programPath) override;
};

} // namespace brintovale
