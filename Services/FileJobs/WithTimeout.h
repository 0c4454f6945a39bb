#pragma once
#include "Models/L10n.h"
#include "Platform/Core/CancellationToken.h"
#include <QString>
#include <exception>
#include <functional>

namespace brintovale {

// The time limit of an operation ran out first.
class TimeoutError : public std::exception {
public:
    static QString description() { return L10n::translated(QStringLiteral("操作超时")); }
    QString localizedDescription() const { return description(); }
    const char *what() const noexcept override { return "操作超时"; }
};

// Runs the operation on a helper thread with a token of its own. When the limit passes
// first the token is cancelled and TimeoutError follows, but only after the operation has
// ended (one that ignores cancellation keeps the caller waiting). Cancelling the caller's
// token ends it the same way with CancellationError.
void withTimeout(double seconds, const CancellationToken &token,
                 const std::function<void(const CancellationToken &)> &operation);

} // namespace brintovale
