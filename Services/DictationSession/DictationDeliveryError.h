#pragma once
#include <QByteArray>
#include <QString>
#include <exception>

namespace brintovale {

// A delivery that could not even leave its text on the clipboard.
class DictationDeliveryError : public std::exception {
public:
    static inline const QString domain = QStringLiteral("Brintovale.DictationDelivery");

    static DictationDeliveryError clipboardWriteFailed() { return DictationDeliveryError(1, QStringLiteral("剪贴板写入失败")); }

    int code() const { return m_code; }
    QString localizedDescription() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    DictationDeliveryError(int code, QString description)
        : m_code(code), m_description(std::move(description)), m_what(m_description.toUtf8()) {}
    int m_code;
    QString m_description;
    QByteArray m_what;
};

} // namespace brintovale
