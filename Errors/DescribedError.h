#pragma once
#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>

namespace brintovale {

// The frame every shared error enum is thrown in: its case, and the user-facing
// description fixed when the error is made (what() gives it as UTF-8).
template <typename KindType>
class DescribedError : public std::exception {
public:
    using Kind = KindType;

    Kind kind() const { return m_kind; }
    std::optional<QString> errorDescription() const { return m_description; }
    QString localizedDescription() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

protected:
    DescribedError(Kind kind, QString description)
        : m_kind(kind), m_description(std::move(description)), m_what(m_description.toUtf8())
    {
    }

private:
    Kind m_kind;
    QString m_description;
    QByteArray m_what;
};

} // namespace brintovale
