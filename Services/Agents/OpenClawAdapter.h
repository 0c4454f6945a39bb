#pragma once
#include "Services/Agents/AgentAdapter.h"

namespace brintovale {

// OpenClaw: "openclaw agent --json" reading the instruction from standard input and
// answering with one JSON object.
class OpenClawAdapter : public AgentAdapter {
public:
    OpenClawAdapter(AgentAdapterEnvironment env, QString name = QStringLiteral("OpenClaw"),
                    QString iconName = QStringLiteral("bubble.left.and.text.bubble.right"));
    bool detect() override;
    DispatchResult dispatch(const QString &text, const AgentDispatchContext &context) override;

    static QStringList arguments(const QString &sessionID, int timeout);
    static DispatchResult parseResponse(const QString &stdoutText);

private:
    AgentAdapterEnvironment m_env;
};

} // namespace brintovale
