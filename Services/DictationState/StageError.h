#pragma once
#include "Services/DictationState/DictationStage.h"

#include <QByteArray>
#include <QString>
#include <exception>

namespace brintovale {

// An error that names its own stage; code that knows where a failure belongs
// throws one and the error mapping passes it through unchanged.
class StageError : public std::exception {
public:
    StageError(DictationStage stage, QString message, bool retryable = true)
        : m_stage(stage), m_message(std::move(message)), m_retryable(retryable), m_what(m_message.toUtf8())
    {
    }

    DictationStage stage() const { return m_stage; }
    const QString &message() const { return m_message; }
    bool retryable() const { return m_retryable; }
    QString localizedDescription() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

    friend bool operator==(const StageError &a, const StageError &b)
    {
        return a.m_stage == b.m_stage && a.m_message == b.m_message && a.m_retryable == b.m_retryable;
    }

private:
    DictationStage m_stage;
    QString m_message;
    bool m_retryable;
    QByteArray m_what;
};

} // namespace brintovale
