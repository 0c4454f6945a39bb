#pragma once
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QString>
#include <exception>
#include <memory>
#include <optional>

namespace brintovale {

// The displayable form of any error met while reading a vault: a vault failure, a
// compatibility problem with its optional cause, or any other (system) error.
class NoteTakerReadIssue {
public:
    enum class Kind { vault, context, system };

    static NoteTakerReadIssue vault(const NoteTakerVaultFailure &failure);
    static NoteTakerReadIssue context(const QString &message, std::optional<NoteTakerReadIssue> cause = {});
    static NoteTakerReadIssue system(const QString &domain, qint64 code, std::optional<QString> description);

    // Converts any error; never fails.
    static NoteTakerReadIssue from(std::exception_ptr error);
    static NoteTakerReadIssue from(const std::exception &error);

    Kind kind() const { return m_kind; }
    const std::optional<NoteTakerVaultFailure> &failure() const { return m_failure; }
    const QString &contextMessage() const { return m_text; }
    const NoteTakerReadIssue *cause() const { return m_cause.get(); }
    const QString &domain() const { return m_text; }
    qint64 code() const { return m_code; }
    const std::optional<QString> &description() const { return m_description; }

    QString message() const;

    bool operator==(const NoteTakerReadIssue &o) const;

    NoteTakerReadIssue() = default; // an empty system issue

private:
    Kind m_kind = Kind::system;
    std::optional<NoteTakerVaultFailure> m_failure;
    QString m_text; // context message, or the system error's domain
    std::shared_ptr<const NoteTakerReadIssue> m_cause;
    qint64 m_code = 0;
    std::optional<QString> m_description;
};

// The error that the legacy package check and the legacy reader throw and store: a
// message with an optional underlying read issue.
class NoteTakerCompatibilityIssue : public std::exception {
public:
    explicit NoteTakerCompatibilityIssue(QString message, std::optional<NoteTakerReadIssue> cause = {})
        : m_message(std::move(message)), m_cause(std::move(cause))
    {
    }

    const QString &message() const { return m_message; }
    const std::optional<NoteTakerReadIssue> &cause() const { return m_cause; }

    QString errorDescription() const;
    QString localizedDescription() const { return errorDescription(); }
    const char *what() const noexcept override;

    bool operator==(const NoteTakerCompatibilityIssue &o) const
    {
        return m_message == o.m_message && m_cause == o.m_cause;
    }

private:
    QString m_message;
    std::optional<NoteTakerReadIssue> m_cause;
    mutable QByteArray m_what;
};

} // namespace brintovale
