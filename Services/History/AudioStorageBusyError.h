#pragma once
#include "Models/L10n.h"
#include <QString>
#include <exception>

namespace brintovale {

// The error a reader reports while the audio storage is being cleaned.
class AudioStorageBusyError : public std::exception {
public:
    enum class Case { cleaning };
    explicit AudioStorageBusyError(Case c = Case::cleaning) : m_case(c) {}
    Case errorCase() const { return m_case; }
    // Not looked up in the English table.
    static QString description(Case = Case::cleaning) { return L10n::translated(QStringLiteral("正在清理音频存储，请稍后重试。")); }
    QString localizedDescription() const { return description(m_case); }
    const char *what() const noexcept override { return "audio storage is being cleaned"; }
    bool operator==(const AudioStorageBusyError &o) const { return m_case == o.m_case; }

private:
    Case m_case;
};

} // namespace brintovale
