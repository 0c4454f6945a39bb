/*
 * Converts a session's agent source to its fixed text and back; the text claude-code, for
 * instance, reads back as claudeCode.
 */
#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Which coding agent reports a session.
enum class AgentClientSource { claudeCode, codex, openClaw, unknown };

namespace AgentClientSources {

inline QString rawValue(AgentClientSource s)
{
    switch (s) {
    case AgentClientSource::claudeCode: return QStringLiteral("claude-code");
    case AgentClientSource::codex: return QStringLiteral("codex");
    case AgentClientSource::openClaw: return QStringLiteral("openclaw");
    case AgentClientSource::unknown: break;
    }
    return QStringLiteral("unknown");
}

// Compares against rawValue itself, so there is no second table to maintain, but a new enumerator
// must join this list. Case matters, and unlisted text gives nullopt, not unknown.
inline std::optional<AgentClientSource> fromRawValue(const QString &raw)
{
    for (auto s : {AgentClientSource::claudeCode, AgentClientSource::codex, AgentClientSource::openClaw,
                   AgentClientSource::unknown})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

} // namespace AgentClientSources
} // namespace brintovale
