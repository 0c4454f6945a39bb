#pragma once
#include "Services/Agents/AgentAdapter.h"

#include <mutex>

namespace brintovale {

struct AgentStreamedRunOutcome;

// Claude Code: "claude --print --output-format stream-json" with the instruction on
// standard input, its records shown live in the agent island. The shell and
// file-writing tools are pre-approved only when the user turned that on.
class ClaudeCodeAdapter : public AgentAdapter {
public:
    static inline const QString preapprovedTools = QStringLiteral("WebSearch,WebFetch,Read,Write,Edit,Glob,Grep,Bash");
    static inline const QString systemPrompt = QStringLiteral(
        "When your response references or describes images, always embed them using Markdown image syntax "
        "![description](direct_image_URL) with actual direct image URLs (e.g. ending in .jpg, .png, .webp). This "
        "allows the host app to render images inline.");

    ClaudeCodeAdapter(AgentAdapterEnvironment env, QString name = QStringLiteral("Claude Code"),
                      QString iconName = QStringLiteral("text.bubble"), bool reportsProgress = true);
    bool detect() override;
    DispatchResult dispatch(const QString &text, const AgentDispatchContext &context) override;
    std::optional<QString> detectionHint() const override;

    static QStringList arguments(bool toolsPreapproved);
    static DispatchResult interpret(const AgentStreamedRunOutcome &outcome, int timeout);

private:
    bool validateClaudeCodeBinary(const QString &path, const QProcessEnvironment &environment) const;

    AgentAdapterEnvironment m_env;
    mutable std::mutex m_mutex;
    std::optional<QString> m_hint;
};

} // namespace brintovale
