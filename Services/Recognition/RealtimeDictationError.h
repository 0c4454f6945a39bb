/*
 * Exception for a refused realtime run, with a testable kind and a message in translated and raw
 * form.
 */
#pragma once
#include "Models/L10n.h"
#include <QString>
#include <exception>

namespace brintovale {

// The realtime preview runs only for plain dictation.
class RealtimeDictationError : public std::exception {
public:
    enum class Kind { unsupportedMode };
    explicit RealtimeDictationError(Kind kind = Kind::unsupportedMode) : m_kind(kind) {}
    Kind kind() const { return m_kind; }
    QString localizedDescription() const { return L10n::translated(QStringLiteral("实时听写当前仅支持语音输入模式")); }
    // Returns a string literal, so nothing can throw here and the pointer outlives the exception.
    const char *what() const noexcept override { return "实时听写当前仅支持语音输入模式"; }

private:
    Kind m_kind;
};

} // namespace brintovale
