#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Platform/Core/JsonInteger.h"
#include "Platform/Core/UtcZone.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>
#include <charconv>
#include <cmath>

namespace brintovale::notetaker::json {

namespace {

constexpr qint64 kReferenceEpochMs = 978307200000LL; // 2001-01-01T00:00:00Z

bool isInteger(const QJsonValue &v)
{
    return v.toVariant().metaType().id() == QMetaType::LongLong;
}

void writeValue(QByteArray &out, const QJsonValue &v, const WriteOptions &opt, int depth)
{
    const auto newline = [&](int d) {
        if (!opt.pretty)
            return;
        out += '\n';
        out += QByteArray(d * 2, ' ');
    };
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        break;
    case QJsonValue::Bool:
        out += v.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double:
        if (isInteger(v))
            out += QByteArray::number(v.toInteger());
        else
            out += number(v.toDouble());
        break;
    case QJsonValue::String:
        out += stringLiteral(v.toString(), opt.escapeSlashes);
        break;
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        out += '[';
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (i)
                out += ',';
            newline(depth + 1);
            writeValue(out, a.at(i), opt, depth + 1);
        }
        if (!a.isEmpty())
            newline(depth);
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        out += '{';
        bool first = true;
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            newline(depth + 1);
            out += stringLiteral(it.key(), opt.escapeSlashes);
            out += opt.pretty ? " : " : ":";
            writeValue(out, it.value(), opt, depth + 1);
        }
        if (!o.isEmpty())
            newline(depth);
        out += '}';
        break;
    }
    }
}

[[noreturn]] void missing(const QString &key)
{
    throw NoteTakerDecodingError(QStringLiteral("keyNotFound: \"%1\"").arg(key));
}

[[noreturn]] void mismatch(const QString &key, const char *expected)
{
    throw NoteTakerDecodingError(
        QStringLiteral("typeMismatch: \"%1\" is not %2").arg(key, QString::fromLatin1(expected)));
}

} // namespace

QByteArray number(double value)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return QByteArray(buf, int(res.ptr - buf));
}

QByteArray stringLiteral(const QString &text, bool escapeSlashes)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += escapeSlashes ? "\\/" : "/"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", u);
                out += esc;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

QByteArray write(const QJsonValue &value, WriteOptions options)
{
    QByteArray out;
    writeValue(out, value, options, 0);
    return out;
}

QJsonObject parseObject(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw NoteTakerDecodingError(QStringLiteral("dataCorrupted: ") + error.errorString());
    if (!doc.isObject())
        throw NoteTakerDecodingError(QStringLiteral("typeMismatch: the top level is not an object"));
    return doc.object();
}

QString requiredString(const QJsonObject &o, const QString &key)
{
    if (!o.contains(key))
        missing(key);
    const QJsonValue v = o.value(key);
    if (!v.isString())
        mismatch(key, "a string");
    return v.toString();
}

std::optional<QString> optionalString(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        mismatch(key, "a string");
    return v.toString();
}

double requiredNumber(const QJsonObject &o, const QString &key)
{
    if (!o.contains(key))
        missing(key);
    const QJsonValue v = o.value(key);
    if (!v.isDouble())
        mismatch(key, "a number");
    return v.toDouble();
}

std::optional<double> optionalNumber(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isDouble())
        mismatch(key, "a number");
    return v.toDouble();
}

qint64 requiredInteger(const QJsonObject &o, const QString &key)
{
    if (!o.contains(key))
        missing(key);
    const QJsonValue v = o.value(key);
    if (!v.isDouble())
        mismatch(key, "an integer");
    if (isInteger(v))
        return v.toInteger();
    // A whole number written as a double, within the range where doubles are exact.
    const auto n = jsonInteger(v, -9'000'000'000'000'000, 9'000'000'000'000'000);
    if (!n)
        mismatch(key, "an integer");
    return *n;
}

bool requiredBool(const QJsonObject &o, const QString &key)
{
    if (!o.contains(key))
        missing(key);
    const QJsonValue v = o.value(key);
    if (!v.isBool())
        mismatch(key, "a boolean");
    return v.toBool();
}

QJsonObject requiredObject(const QJsonObject &o, const QString &key)
{
    if (!o.contains(key))
        missing(key);
    const QJsonValue v = o.value(key);
    if (!v.isObject())
        mismatch(key, "an object");
    return v.toObject();
}

std::optional<QJsonObject> optionalObject(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isObject())
        mismatch(key, "an object");
    return v.toObject();
}

QJsonArray requiredArray(const QJsonObject &o, const QString &key)
{
    if (!o.contains(key))
        missing(key);
    const QJsonValue v = o.value(key);
    if (!v.isArray())
        mismatch(key, "an array");
    return v.toArray();
}

std::optional<QJsonArray> optionalArray(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isArray())
        mismatch(key, "an array");
    return v.toArray();
}

QJsonObject objectElement(const QJsonValue &v, const QString &what)
{
    if (!v.isObject())
        mismatch(what, "an object");
    return v.toObject();
}

QString stringElement(const QJsonValue &v, const QString &what)
{
    if (!v.isString())
        mismatch(what, "a string");
    return v.toString();
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(kReferenceEpochMs + qint64(std::llround(seconds * 1000.0)),
                                          utcZone());
}

double referenceSeconds(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch() - kReferenceEpochMs) / 1000.0;
}

QUuid requiredUuidText(const QString &text, const QString &key)
{
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull() || text.size() != 36)
        throw NoteTakerDecodingError(QStringLiteral("dataCorrupted: \"%1\" is not a UUID").arg(key));
    return uuid;
}

QString uuidText(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace brintovale::notetaker::json
