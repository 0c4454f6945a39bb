/*
 * Serialises a JSON value tree to one reproducible byte sequence and provides the SHA-256 digest
 * helper used with such bytes. encoded() starts an empty buffer, and write() visits the held
 * alternative, recursing through arrays and objects that append to that same buffer. Strings and
 * object keys share stringLiteral(), so both are escaped alike.
 */
#include "Services/NoteTaker/Transcripts/CanonicalJson.h"
#include "Platform/Core/JsonInteger.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <cmath>
#include <stdexcept>

namespace brintovale {

QString noteTakerFingerprint(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray CanonicalJson::stringLiteral(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    // Escaping bytewise is sound because every byte of a multi-byte UTF-8 sequence is 0x80 or
    // above and matches no case. The unsigned cast matters: as negative chars those bytes would
    // pass the control-character test below.
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::optional<QString> CanonicalJson::decodeStringLiteral(const QString &literal)
{
    // The parser tolerates whitespace around a value, so the quotes are checked first. They are
    // not sufficient: "a","b" also begins and ends with one, and is refused below because the
    // array then holds two elements.
    if (literal.size() < 2 || !literal.startsWith(u'"') || !literal.endsWith(u'"'))
        return std::nullopt;
    // Wrapping it in an array lets the strict parser judge it: one string, nothing else.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[" + literal.toUtf8() + "]"), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1
        || !doc.array().at(0).isString())
        return std::nullopt;
    return doc.array().at(0).toString();
}

std::optional<quint64> CanonicalJson::unsignedInteger(const QJsonValue &value)
{
    // The parser keeps an integer literal that fits 64 signed bits exactly, so
    // revisions past 2^53 read back as written.
    const auto n = jsonInteger(value, 0);
    if (!n)
        return std::nullopt;
    return quint64(*n);
}

QByteArray CanonicalJson::encoded() const
{
    QByteArray out;
    write(out);
    return out;
}

void CanonicalJson::write(QByteArray &out) const
{
    struct Visitor {
        QByteArray &out;
        void operator()(std::monostate) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(qint64 i) const { out += QByteArray::number(i); }
        void operator()(quint64 u) const { out += QByteArray::number(u); }
        void operator()(double d) const
        {
            // JSON has no form for NaN or infinity. The throw leaves a partial buffer behind,
            // which encoded() discards with its local.
            if (!std::isfinite(d))
                throw std::invalid_argument("non-finite number in JSON");
            // Whole doubles are written as integers, so 2.0 gives 2, the same bytes as the integer
            // 2, and -0.0 gives 0, while 2.5 stays 2.5. The 1e15 bound keeps the cast to qint64 in
            // range.
            if (d == std::floor(d) && std::fabs(d) < 1e15) {
                out += QByteArray::number(qint64(d));
                return;
            }
            out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        }
        void operator()(const QString &s) const { out += stringLiteral(s); }
        void operator()(const std::shared_ptr<Array> &a) const
        {
            out += '[';
            bool first = true;
            for (const auto &v : *a) {
                if (!first)
                    out += ',';
                first = false;
                v.write(out);
            }
            out += ']';
        }
        void operator()(const std::shared_ptr<Object> &o) const
        {
            out += '{';
            bool first = true;
            for (const auto &[k, v] : *o) {
                if (!first)
                    out += ',';
                first = false;
                out += stringLiteral(k);
                out += ':';
                v.write(out);
            }
            out += '}';
        }
    };
    std::visit(Visitor{out}, m_value);
}

} // namespace brintovale
