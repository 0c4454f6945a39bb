#pragma once
#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QJsonValue;

namespace brintovale {

// A JSON value written in one fixed byte form: compact, object keys sorted by code
// unit, every "/" escaped, non-ASCII as UTF-8, doubles in the shortest form that reads
// back, and unsigned 64-bit integers exactly (QJsonValue would round them through a
// double). Digests are taken over these bytes, so the form must never drift.
class CanonicalJson {
public:
    using Array = std::vector<CanonicalJson>;
    using Object = std::map<QString, CanonicalJson>;

    CanonicalJson() = default; // null
    CanonicalJson(bool b) : m_value(b) {}
    CanonicalJson(int i) : m_value(qint64(i)) {}
    CanonicalJson(qint64 i) : m_value(i) {}
    CanonicalJson(quint64 u) : m_value(u) {}
    CanonicalJson(double d) : m_value(d) {}
    CanonicalJson(const QString &s) : m_value(s) {}
    CanonicalJson(const char *s) : m_value(QString::fromUtf8(s)) {}
    CanonicalJson(Array a) : m_value(std::make_shared<Array>(std::move(a))) {}
    CanonicalJson(Object o) : m_value(std::make_shared<Object>(std::move(o))) {}

    // Throws std::invalid_argument for a non-finite double.
    QByteArray encoded() const;

    // "\"...\"": the string literal alone, escaped as encoded() escapes it.
    static QByteArray stringLiteral(const QString &text);
    // Decodes exactly one JSON string literal (surrounding quotes included); none
    // when the text is anything else.
    static std::optional<QString> decodeStringLiteral(const QString &literal);

    // An unsigned 64-bit integer from a parsed JSON number: exact for integer literals
    // up to 2^63 - 1, none for fractions, negatives and anything beyond.
    static std::optional<quint64> unsignedInteger(const QJsonValue &value);

private:
    void write(QByteArray &out) const;
    std::variant<std::monostate, bool, qint64, quint64, double, QString, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        m_value;
};

// SHA-256 as 64 lowercase hexadecimal digits: the form of every note-taker digest.
QString noteTakerFingerprint(const QByteArray &bytes);

} // namespace brintovale
