#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Why a coding agent's run failed; the raw values appear in log lines and in the
// diagnostic part of the user message.
enum class AgentDispatchFailureCode {
    outdatedVersion,
    cliMismatch,
    authenticationRequired,
    noOutput,
    processFailed,
    connectionFailed,
};

namespace AgentDispatchFailureCodes {

inline QString rawValue(AgentDispatchFailureCode c)
{
    switch (c) {
    case AgentDispatchFailureCode::outdatedVersion: return QStringLiteral("outdated_version");
    case AgentDispatchFailureCode::cliMismatch: return QStringLiteral("cli_mismatch");
    case AgentDispatchFailureCode::authenticationRequired: return QStringLiteral("authentication_required");
    case AgentDispatchFailureCode::noOutput: return QStringLiteral("no_output");
    case AgentDispatchFailureCode::processFailed: return QStringLiteral("process_failed");
    case AgentDispatchFailureCode::connectionFailed: return QStringLiteral("connection_failed");
    }
    return {};
}

inline std::optional<AgentDispatchFailureCode> fromRawValue(const QString &raw)
{
    for (int i = 0; i <= int(AgentDispatchFailureCode::connectionFailed); ++i) {
        const auto c = AgentDispatchFailureCode(i);
        if (rawValue(c) == raw)
            return c;
    }
    return std::nullopt;
}

} // namespace AgentDispatchFailureCodes
} // namespace brintovale
