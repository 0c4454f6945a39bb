#pragma once
#include <QString>
#include <exception>

namespace brintovale_mcp {

// A failure the tools report to the assistant: a stable code, one sentence and advice.
struct BridgeError : std::exception {
    QString code;
    QString message;
    QString recoverySuggestion;

    BridgeError(QString c, QString m, QString r)
        : code(std::move(c)), message(std::move(m)), recoverySuggestion(std::move(r))
    {
    }
    const char *what() const noexcept override { return "bridge error"; }
};

// The advice of every refusal the assistant can mend by changing its request.
inline QString correctRequestAdvice()
{
    return QStringLiteral("Correct the request and retry. The original audio is unchanged.");
}

} // namespace brintovale_mcp
