#pragma once
#include "Platform/CodeSigning/CodeSigning.h"

namespace brintovale {

// Answers whatever the test sets.
class FakeCodeSigning : public CodeSigning {
public:
    StaticCode staticCode{0, true};
    std::optional<QVariant> signingInformation;
    QString lastPath;

    StaticCode createStaticCode(const QString &programPath) override
    {
        lastPath = programPath;
        return staticCode;
    }
    std::optional<QVariant> copySigningInformation(const QString &programPath) override
    {
        lastPath = programPath;
        return signingInformation;
    }
};

} // namespace brintovale
