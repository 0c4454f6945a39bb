#include "Platform/CodeSigning/UnsignedCodeSigning.h"

namespace brintovale {

CodeSigning::StaticCode UnsignedCodeSigning::createStaticCode(const QString &)
{
    return {unimplementedStatus, false};
}

std::optional<QVariant> UnsignedCodeSigning::copySigningInformation(const QString &)
{
    return std::nullopt;
}

} // namespace brintovale
