#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>
#include <optional>
#include <stdexcept>

namespace brintovale {

// A record that cannot be decoded: a missing required key, a value of the wrong
// JSON type, text that does not parse. The message names the key.
class NoteTakerDecodingError : public std::runtime_error {
public:
    explicit NoteTakerDecodingError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

namespace notetaker::json {

struct WriteOptions {
    bool pretty = false;
    bool escapeSlashes = true; // "/" written as "\/"
};

// JSON text of a value: keys in QJsonObject order (sorted), integers as integers,
// other numbers in the shortest form that reads back to the same double.
QByteArray write(const QJsonValue &value, WriteOptions options = {});
QByteArray stringLiteral(const QString &text, bool escapeSlashes = true);
QByteArray number(double value);

// Parses one JSON object document; throws NoteTakerDecodingError.
QJsonObject parseObject(const QByteArray &bytes);

// Strict field readers: a missing required key or a wrong type throws; an optional
// key that is missing or null reads as absent.
QString requiredString(const QJsonObject &o, const QString &key);
std::optional<QString> optionalString(const QJsonObject &o, const QString &key);
double requiredNumber(const QJsonObject &o, const QString &key);
std::optional<double> optionalNumber(const QJsonObject &o, const QString &key);
qint64 requiredInteger(const QJsonObject &o, const QString &key);
bool requiredBool(const QJsonObject &o, const QString &key);
QJsonObject requiredObject(const QJsonObject &o, const QString &key);
std::optional<QJsonObject> optionalObject(const QJsonObject &o, const QString &key);
QJsonArray requiredArray(const QJsonObject &o, const QString &key);
std::optional<QJsonArray> optionalArray(const QJsonObject &o, const QString &key);
QJsonObject objectElement(const QJsonValue &v, const QString &what);
QString stringElement(const QJsonValue &v, const QString &what);

// Dates are numbers of seconds since 2001-01-01 00:00:00 UTC.
QDateTime dateFromReferenceSeconds(double seconds);
double referenceSeconds(const QDateTime &date);
QUuid requiredUuidText(const QString &text, const QString &key);
QString uuidText(const QUuid &uuid); // upper case, hyphenated

} // namespace notetaker::json
} // namespace brintovale
