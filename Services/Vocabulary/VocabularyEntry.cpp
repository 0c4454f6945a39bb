#include "Services/Vocabulary/VocabularyEntry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace brintovale {

VocabularyEntry::LearningStatus VocabularyEntry::resolvedLearningStatus() const
{
    if (source == Source::manual)
        return LearningStatus::confirmed;
    if (metadata && metadata->contains(QStringLiteral("pronoun")))
        return LearningStatus::confirmed;
    if (learningStatus)
        return *learningStatus;
    const qint64 n = corrections.size() + (evidenceSummary ? evidenceSummary->distinctSourceCount : 0);
    return n > 1 ? LearningStatus::confirmed : LearningStatus::pending;
}

std::optional<QString> VocabularyEntry::metadataValue(const QString &key) const
{
    if (!metadata)
        return std::nullopt;
    const auto it = metadata->constFind(key);
    if (it == metadata->constEnd())
        return std::nullopt;
    return *it;
}

QString VocabularyEntry::rawValue(Source s)
{
    return s == Source::manual ? QStringLiteral("manual") : QStringLiteral("autoLearned");
}

QString VocabularyEntry::rawValue(EntryType t)
{
    switch (t) {
    case EntryType::vocabSubstitution: return QStringLiteral("vocabSubstitution");
    case EntryType::pronounMapping: return QStringLiteral("pronounMapping");
    case EntryType::formatPreference: return QStringLiteral("formatPreference");
    case EntryType::boilerplate: return QStringLiteral("boilerplate");
    }
    return {};
}

QString VocabularyEntry::rawValue(LearningStatus s)
{
    switch (s) {
    case LearningStatus::pending: return QStringLiteral("pending");
    case LearningStatus::confirmed: return QStringLiteral("confirmed");
    case LearningStatus::rejected: return QStringLiteral("rejected");
    }
    return {};
}

std::optional<VocabularyEntry::Source> VocabularyEntry::sourceFromRaw(const QString &raw)
{
    for (Source s : {Source::manual, Source::autoLearned})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

std::optional<VocabularyEntry::EntryType> VocabularyEntry::entryTypeFromRaw(const QString &raw)
{
    for (EntryType t : {EntryType::vocabSubstitution, EntryType::pronounMapping, EntryType::formatPreference,
                        EntryType::boilerplate})
        if (rawValue(t) == raw)
            return t;
    return std::nullopt;
}

std::optional<VocabularyEntry::LearningStatus> VocabularyEntry::statusFromRaw(const QString &raw)
{
    for (LearningStatus s : {LearningStatus::pending, LearningStatus::confirmed, LearningStatus::rejected})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

// ---- codec -------------------------------------------------------------------

QString VocabularyFileCodec::dateText(const QDateTime &date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString VocabularyFileCodec::uuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

namespace {

struct DecodeError {
    QString message;
};

QJsonObject encodeRecord(const CorrectionRecord &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("asrOutput"), r.asrOutput);
    o.insert(QStringLiteral("timestamp"), VocabularyFileCodec::dateText(r.timestamp));
    if (r.bundleID)
        o.insert(QStringLiteral("bundleID"), *r.bundleID);
    if (r.sourceEventID)
        o.insert(QStringLiteral("sourceEventID"), VocabularyFileCodec::uuidText(*r.sourceEventID));
    if (r.strongEvidence)
        o.insert(QStringLiteral("strongEvidence"), *r.strongEvidence);
    return o;
}

QJsonObject encodeEntry(const VocabularyEntry &e)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), VocabularyFileCodec::uuidText(e.id));
    o.insert(QStringLiteral("term"), e.term);
    o.insert(QStringLiteral("source"), VocabularyEntry::rawValue(e.source));
    QJsonArray records;
    for (const CorrectionRecord &r : e.corrections)
        records.append(encodeRecord(r));
    o.insert(QStringLiteral("corrections"), records);
    o.insert(QStringLiteral("createdAt"), VocabularyFileCodec::dateText(e.createdAt));
    o.insert(QStringLiteral("lastSeenAt"), VocabularyFileCodec::dateText(e.lastSeenAt));
    if (e.entryType)
        o.insert(QStringLiteral("entryType"), VocabularyEntry::rawValue(*e.entryType));
    if (e.metadata) {
        QJsonObject m;
        for (auto it = e.metadata->cbegin(); it != e.metadata->cend(); ++it)
            m.insert(it.key(), it.value());
        o.insert(QStringLiteral("metadata"), m);
    }
    if (e.learningStatus)
        o.insert(QStringLiteral("learningStatus"), VocabularyEntry::rawValue(*e.learningStatus));
    if (e.evidenceSummary) {
        const CorrectionEvidenceSummary &s = *e.evidenceSummary;
        QJsonObject so;
        so.insert(QStringLiteral("distinctSourceCount"), s.distinctSourceCount);
        so.insert(QStringLiteral("aliases"), QJsonArray::fromStringList(s.aliases));
        so.insert(QStringLiteral("hasStrongEvidence"), s.hasStrongEvidence);
        if (s.sourceMembership)
            so.insert(QStringLiteral("sourceMembership"), QString::fromLatin1(s.sourceMembership->toBase64()));
        o.insert(QStringLiteral("evidenceSummary"), so);
    }
    return o;
}

// Optional keys: missing and null both give nothing.
bool present(const QJsonObject &o, const QString &key)
{
    const auto it = o.constFind(key);
    return it != o.constEnd() && !it->isNull() && !it->isUndefined();
}

QJsonValue required(const QJsonObject &o, const QString &key)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull() || it->isUndefined())
        throw DecodeError{QStringLiteral("missing key \"%1\"").arg(key)};
    return *it;
}

QString stringValue(const QJsonValue &v, const QString &key)
{
    if (!v.isString())
        throw DecodeError{QStringLiteral("\"%1\" is not a string").arg(key)};
    return v.toString();
}

bool boolValue(const QJsonValue &v, const QString &key)
{
    if (!v.isBool())
        throw DecodeError{QStringLiteral("\"%1\" is not a boolean").arg(key)};
    return v.toBool();
}

QUuid uuidValue(const QJsonValue &v, const QString &key)
{
    static const QRegularExpression shape(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    const QString text = stringValue(v, key);
    if (!shape.match(text).hasMatch())
        throw DecodeError{QStringLiteral("\"%1\" is not a UUID").arg(key)};
    return QUuid::fromString(text);
}

QDateTime dateValue(const QJsonValue &v, const QString &key)
{
    const QString text = stringValue(v, key);
    // A date-time, not a bare date.
    QDateTime d = text.contains(QLatin1Char('T')) ? QDateTime::fromString(text, Qt::ISODateWithMs) : QDateTime();
    if (!d.isValid())
        throw DecodeError{QStringLiteral("\"%1\" is not an ISO 8601 date-time").arg(key)};
    // Whole seconds, as the writer keeps them.
    d = d.toUTC();
    return d.addMSecs(-d.time().msec());
}

CorrectionRecord decodeRecord(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodeError{QStringLiteral("a correction is not an object")};
    const QJsonObject o = value.toObject();
    CorrectionRecord r;
    r.asrOutput = stringValue(required(o, QStringLiteral("asrOutput")), QStringLiteral("asrOutput"));
    r.timestamp = dateValue(required(o, QStringLiteral("timestamp")), QStringLiteral("timestamp"));
    if (present(o, QStringLiteral("bundleID")))
        r.bundleID = stringValue(o.value(QStringLiteral("bundleID")), QStringLiteral("bundleID"));
    if (present(o, QStringLiteral("sourceEventID")))
        r.sourceEventID = uuidValue(o.value(QStringLiteral("sourceEventID")), QStringLiteral("sourceEventID"));
    if (present(o, QStringLiteral("strongEvidence")))
        r.strongEvidence = boolValue(o.value(QStringLiteral("strongEvidence")), QStringLiteral("strongEvidence"));
    return r;
}

CorrectionEvidenceSummary decodeSummary(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodeError{QStringLiteral("\"evidenceSummary\" is not an object")};
    const QJsonObject o = value.toObject();
    CorrectionEvidenceSummary s;
    const QJsonValue count = required(o, QStringLiteral("distinctSourceCount"));
    if (!count.isDouble() || count.toDouble() != double(qint64(count.toDouble())))
        throw DecodeError{QStringLiteral("\"distinctSourceCount\" is not an integer")};
    s.distinctSourceCount = qint64(count.toDouble());
    const QJsonValue aliases = required(o, QStringLiteral("aliases"));
    if (!aliases.isArray())
        throw DecodeError{QStringLiteral("\"aliases\" is not an array")};
    for (const QJsonValue &a : aliases.toArray())
        s.aliases << stringValue(a, QStringLiteral("aliases"));
    s.hasStrongEvidence = boolValue(required(o, QStringLiteral("hasStrongEvidence")), QStringLiteral("hasStrongEvidence"));
    if (present(o, QStringLiteral("sourceMembership"))) {
        const QString text = stringValue(o.value(QStringLiteral("sourceMembership")), QStringLiteral("sourceMembership"));
        const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || text.size() % 4 != 0)
            throw DecodeError{QStringLiteral("\"sourceMembership\" is not base64")};
        s.sourceMembership = *decoded;
    }
    return s;
}

VocabularyEntry decodeEntry(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodeError{QStringLiteral("an entry is not an object")};
    const QJsonObject o = value.toObject();
    VocabularyEntry e;
    e.id = uuidValue(required(o, QStringLiteral("id")), QStringLiteral("id"));
    e.term = stringValue(required(o, QStringLiteral("term")), QStringLiteral("term"));
    const QString source = stringValue(required(o, QStringLiteral("source")), QStringLiteral("source"));
    const auto s = VocabularyEntry::sourceFromRaw(source);
    if (!s)
        throw DecodeError{QStringLiteral("unknown source \"%1\"").arg(source)};
    e.source = *s;
    const QJsonValue records = required(o, QStringLiteral("corrections"));
    if (!records.isArray())
        throw DecodeError{QStringLiteral("\"corrections\" is not an array")};
    for (const QJsonValue &r : records.toArray())
        e.corrections << decodeRecord(r);
    e.createdAt = dateValue(required(o, QStringLiteral("createdAt")), QStringLiteral("createdAt"));
    e.lastSeenAt = dateValue(required(o, QStringLiteral("lastSeenAt")), QStringLiteral("lastSeenAt"));
    if (present(o, QStringLiteral("entryType"))) {
        const QString raw = stringValue(o.value(QStringLiteral("entryType")), QStringLiteral("entryType"));
        e.entryType = VocabularyEntry::entryTypeFromRaw(raw);
        if (!e.entryType)
            throw DecodeError{QStringLiteral("unknown entry type \"%1\"").arg(raw)};
    }
    if (present(o, QStringLiteral("metadata"))) {
        const QJsonValue m = o.value(QStringLiteral("metadata"));
        if (!m.isObject())
            throw DecodeError{QStringLiteral("\"metadata\" is not an object")};
        VocabularyEntry::Metadata map;
        const QJsonObject mo = m.toObject();
        for (auto it = mo.begin(); it != mo.end(); ++it)
            map.insert(it.key(), stringValue(it.value(), QStringLiteral("metadata")));
        e.metadata = map;
    }
    if (present(o, QStringLiteral("learningStatus"))) {
        const QString raw = stringValue(o.value(QStringLiteral("learningStatus")), QStringLiteral("learningStatus"));
        e.learningStatus = VocabularyEntry::statusFromRaw(raw);
        if (!e.learningStatus)
            throw DecodeError{QStringLiteral("unknown learning status \"%1\"").arg(raw)};
    }
    if (present(o, QStringLiteral("evidenceSummary")))
        e.evidenceSummary = decodeSummary(o.value(QStringLiteral("evidenceSummary")));
    return e;
}

} // namespace

QByteArray VocabularyFileCodec::encode(const QList<VocabularyEntry> &entries)
{
    QJsonArray array;
    for (const VocabularyEntry &e : entries)
        array.append(encodeEntry(e));
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

std::optional<QList<VocabularyEntry>> VocabularyFileCodec::decode(const QByteArray &bytes, QString *error)
{
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("the data is not valid JSON (%1 at offset %2)").arg(parse.errorString()).arg(parse.offset);
        return std::nullopt;
    }
    if (!doc.isArray()) {
        if (error)
            *error = QStringLiteral("the top level is not an array");
        return std::nullopt;
    }
    try {
        QList<VocabularyEntry> out;
        for (const QJsonValue &v : doc.array())
            out << decodeEntry(v);
        return out;
    } catch (const DecodeError &e) {
        if (error)
            *error = e.message;
        return std::nullopt;
    }
}

} // namespace brintovale
