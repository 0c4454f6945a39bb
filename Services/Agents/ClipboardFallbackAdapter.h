#pragma once
#include "Services/Agents/AgentAdapter.h"

namespace brintovale {

// Leaves the instruction on the clipboard when no agent takes it; always usable.
class ClipboardFallbackAdapter : public AgentAdapter {
public:
    explicit ClipboardFallbackAdapter(std::function<void(const QString &)> copy,
                                      QString name = QStringLiteral("剪贴板"),
                                      QString iconName = QStringLiteral("doc.on.clipboard"));
    bool detect() override { return true; }
    DispatchResult dispatch(const QString &text, const AgentDispatchContext &context) override;
    bool isClipboardFallback() const override { return true; }

private:
    std::function<void(const QString &)> m_copy;
};

} // namespace brintovale
