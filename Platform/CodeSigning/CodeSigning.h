#pragma once
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace brintovale {

// Signing facts of the running program, asked the way a signing service is asked:
// first a code object for the program's location, then its signing information
// (a map with "teamid" as text and "flags" as an unsigned 32-bit number).
class CodeSigning {
public:
    // Bit of "flags" that marks an ad-hoc signature.
    static constexpr quint32 adhocFlag = 0x2;

    struct StaticCode {
        // 0 on success, otherwise the service's status code.
        qint32 status = 0;
        // A code object was produced.
        bool exists = false;
    };

    virtual ~CodeSigning();

    virtual StaticCode createStaticCode(const QString &programPath) = 0;
    // Empty when the information cannot be copied.
    virtual std::optional<QVariant> copySigningInformation(const QString &programPath) = 0;

    // "team=<id|none>, adhoc=<true|false>", or "unknown (err N)" when no code
    // object can be made, "unknown" when its information cannot be read.
    static QString summary(CodeSigning &signing, const QString &programPath);

    // The process-wide service (the Linux stand-in unless a test installs another).
    static CodeSigning &shared();
    static void setShared(std::shared_ptr<CodeSigning> signing);
};

} // namespace brintovale
