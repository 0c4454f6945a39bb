/*
 * Holds the rules for one dictionary entry and turns lists of entries into JSON bytes and back.
 * Encoding goes through a small text writer with nested helpers, while decoding parses the whole
 * document first and then checks it field by field. A failed check throws an internal error that
 * decode catches, so callers get either the full list or nothing plus a reason. Both directions
 * share the raw-name functions, so a name changed there changes what can be read as well as what
 * is written.
 */
#include "Services/Vocabulary/VocabularyEntry.h"
#include "Platform/Core/JsonInteger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cstdio>

namespace brintovale {

// The first rule that applies wins, so a manual entry or one with a pronoun key is confirmed even
// if its stored status says rejected.
VocabularyEntry::LearningStatus VocabularyEntry::resolvedLearningStatus() const
{
    if (source == Source::manual)
        return LearningStatus::confirmed;
    if (metadata && metadata->contains(QStringLiteral("pronoun")))
        return LearningStatus::confirmed;
    if (learningStatus)
        return *learningStatus;
    // Folded sources and retained corrections are added up, and two are enough. One retained
    // correction plus a summary count of 1 gives 2 and confirms; one correction with no summary
    // gives 1 and stays pending.
    const qint64 n = corrections.size() + (evidenceSummary ? evidenceSummary->distinctSourceCount : 0);
    return n > 1 ? LearningStatus::confirmed : LearningStatus::pending;
}

// No metadata at all and a missing key both give nothing, while a key stored with an empty value
// gives that empty string.
std::optional<QString> VocabularyEntry::metadataValue(const QString &key) const
{
    if (!metadata)
        return std::nullopt;
    const auto it = metadata->constFind(key);
    if (it == metadata->constEnd())
        return std::nullopt;
    return *it;
}

// These names are stored in the file, so renaming one makes entries saved under the old name fail
// to decode.
QString VocabularyEntry::rawValue(Source s)
{
    return s == Source::manual ? QStringLiteral("manual") : QStringLiteral("autoLearned");
}

// A new enumerator needs a case here and a place in the list of entryTypeFromRaw. Without the case
// its name would be empty, and without the list entry a saved value could not be read back.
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

// Compares with rawValue, which keeps the two directions in step without a second table of names.
// The match is case-sensitive, so "Manual" gives nothing.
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
    // Converted to UTC before the fields are taken, because the text ends in a fixed Z. A time of
    // 09:30:15.900 two hours ahead of UTC is written as 07:30:15Z.
    const QDateTime utc = date.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                  t.second());
    return QString::fromLatin1(text);
}

QString VocabularyFileCodec::uuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

namespace {

// Thrown by the helpers below and caught in VocabularyFileCodec::decode, so it should be raised
// only in code that decode calls.
struct DecodeError {
    QString message;
};

// Optional keys: missing and null both give nothing.
bool present(const QJsonObject &o, const QString &key)
{
    const auto it = o.constFind(key);
    return it != o.constEnd() && !it->isNull() && !it->isUndefined();
}

// A null value is refused with the same message as a missing key, so the typed readers never see a
// null from a required key.
QJsonValue required(const QJsonObject &o, const QString &key)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull() || it->isUndefined())
        throw DecodeError{QStringLiteral("missing key \"%1\"").arg(key)};
    return *it;
}

// The key serves only for the error message. Nothing is converted, so the number 5 is refused
// rather than read as "5".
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
    // QUuid::fromString also takes text in braces, so the shape is checked first and only the
    // plain 8-4-4-4-12 form is let through. The expression is static so that it is not built again
    // for each id.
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
    // A time of 12:00:01.750 becomes 12:00:01. Since dateText drops the fraction too, a decoded
    // date survives another encode and decode unchanged.
    return d.addMSecs(-d.time().msec());
}

// Optional fields stay unset unless their key is present. An absent strongEvidence is therefore
// distinct from a stored false, and writeRecord leaves it out again.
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
    const auto countNumber = jsonInteger(count);
    if (!countNumber)
        throw DecodeError{QStringLiteral("\"distinctSourceCount\" is not an integer")};
    s.distinctSourceCount = *countNumber;
    const QJsonValue aliases = required(o, QStringLiteral("aliases"));
    if (!aliases.isArray())
        throw DecodeError{QStringLiteral("\"aliases\" is not an array")};
    for (const QJsonValue &a : aliases.toArray())
        s.aliases << stringValue(a, QStringLiteral("aliases"));
    s.hasStrongEvidence = boolValue(required(o, QStringLiteral("hasStrongEvidence")), QStringLiteral("hasStrongEvidence"));
    if (present(o, QStringLiteral("sourceMembership"))) {
        const QString text = stringValue(o.value(QStringLiteral("sourceMembership")), QStringLiteral("sourceMembership"));
        const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Qt's decoder accepts base64 without its closing padding, so the length test is what
        // insists on it. The four characters "QUI=" pass, while "QUI" is refused.
        if (!decoded || text.size() % 4 != 0)
            throw DecodeError{QStringLiteral("\"sourceMembership\" is not base64")};
        s.sourceMembership = *decoded;
    }
    return s;
}

// Fields are checked in the order below and the first bad one ends the work, so an entry with
// several bad fields reports one. Keys not asked for here are ignored, and encoding the entry
// again drops them.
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
        // Without this test an unknown name would look like an absent type, which counts as a
        // substitution.
        if (!e.entryType)
            throw DecodeError{QStringLiteral("unknown entry type \"%1\"").arg(raw)};
    }
    if (present(o, QStringLiteral("metadata"))) {
        const QJsonValue m = o.value(QStringLiteral("metadata"));
        if (!m.isObject())
            throw DecodeError{QStringLiteral("\"metadata\" is not an object")};
        VocabularyEntry::Metadata map;
        const QJsonObject mo = m.toObject();
        // Values must be strings here. A null inside the metadata object is an error, unlike a
        // null for the metadata key itself, which counts as absent.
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

namespace {

// The file is written by hand: sorted keys, one member per line, strings as
// UTF-8 with JSON escapes. A whole-file save of a large dictionary runs after
// every learned correction, and this is several times faster than building
// a document first.
class Writer {
public:
    QString out;

    void string(const QString &s)
    {
        out += QLatin1Char('"');
        for (QChar c : s) {
            switch (c.unicode()) {
            case '"': out += QStringLiteral("\\\""); break;
            case '\\': out += QStringLiteral("\\\\"); break;
            case '\b': out += QStringLiteral("\\b"); break;
            case '\f': out += QStringLiteral("\\f"); break;
            case '\n': out += QStringLiteral("\\n"); break;
            case '\r': out += QStringLiteral("\\r"); break;
            case '\t': out += QStringLiteral("\\t"); break;
            default:
                if (c.unicode() < 0x20)
                    out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
                else
                    out += c;
            }
        }
        out += QLatin1Char('"');
    }
    void indent(int depth) { out += QString(depth * 4, QLatin1Char(' ')); }
    // Members of one object, in the order given (the callers give them sorted).
    struct Object {
        // A reference, so an Object must not outlive the writer that opened it.
        Writer &w;
        int depth;
        bool first = true;
        // Puts the separator before the member, so no comma trails the last one. The key is
        // written without escaping, so pass only plain literals; free text has to go through
        // string().
        void key(const char *k)
        {
            w.out += first ? QStringLiteral("\n") : QStringLiteral(",\n");
            first = false;
            w.indent(depth + 1);
            w.out += QLatin1Char('"') + QLatin1String(k) + QStringLiteral("\": ");
        }
        // An object with no members closes right after its opening brace as {}. Otherwise the
        // closing brace gets its own line at the object's own depth.
        void close()
        {
            w.out += first ? QString() : QStringLiteral("\n");
            if (!first)
                w.indent(depth);
            w.out += QLatin1Char('}');
        }
    };
    Object open(int depth)
    {
        out += QLatin1Char('{');
        return Object{*this, depth};
    }
    // The depth is that of the line holding the opening bracket, and items sit one level deeper.
    // An empty list gives [] on one line.
    template <typename F>
    void array(const QList<F> &items, int depth, const std::function<void(const F &)> &each)
    {
        out += QLatin1Char('[');
        for (qsizetype i = 0; i < items.size(); ++i) {
            out += i == 0 ? QStringLiteral("\n") : QStringLiteral(",\n");
            indent(depth + 1);
            each(items[i]);
        }
        if (!items.isEmpty()) {
            out += QLatin1Char('\n');
            indent(depth);
        }
        out += QLatin1Char(']');
    }
};

// Members must be added in alphabetical order, because nothing sorts them later. Unset optional
// fields are left out, not written as null.
void writeRecord(Writer &w, const CorrectionRecord &r, int depth)
{
    auto o = w.open(depth);
    o.key("asrOutput");
    w.string(r.asrOutput);
    if (r.bundleID) {
        o.key("bundleID");
        w.string(*r.bundleID);
    }
    if (r.sourceEventID) {
        o.key("sourceEventID");
        w.string(VocabularyFileCodec::uuidText(*r.sourceEventID));
    }
    if (r.strongEvidence) {
        o.key("strongEvidence");
        w.out += *r.strongEvidence ? QStringLiteral("true") : QStringLiteral("false");
    }
    o.key("timestamp");
    w.string(VocabularyFileCodec::dateText(r.timestamp));
    o.close();
}

void writeEntry(Writer &w, const VocabularyEntry &e, int depth)
{
    auto o = w.open(depth);
    o.key("corrections");
    // For an entry at depth 1 the keys are at depth 2 and the records at 3, so a record's opening
    // brace is indented by 12 spaces.
    w.array<CorrectionRecord>(e.corrections, depth + 1, [&](const CorrectionRecord &r) { writeRecord(w, r, depth + 2); });
    o.key("createdAt");
    w.string(VocabularyFileCodec::dateText(e.createdAt));
    if (e.entryType) {
        o.key("entryType");
        w.string(VocabularyEntry::rawValue(*e.entryType));
    }
    if (e.evidenceSummary) {
        const CorrectionEvidenceSummary &s = *e.evidenceSummary;
        o.key("evidenceSummary");
        auto so = w.open(depth + 1);
        so.key("aliases");
        w.array<QString>(s.aliases, depth + 2, [&](const QString &a) { w.string(a); });
        so.key("distinctSourceCount");
        w.out += QString::number(s.distinctSourceCount);
        so.key("hasStrongEvidence");
        w.out += s.hasStrongEvidence ? QStringLiteral("true") : QStringLiteral("false");
        if (s.sourceMembership) {
            so.key("sourceMembership");
            w.string(QString::fromLatin1(s.sourceMembership->toBase64()));
        }
        so.close();
    }
    o.key("id");
    w.string(VocabularyFileCodec::uuidText(e.id));
    o.key("lastSeenAt");
    w.string(VocabularyFileCodec::dateText(e.lastSeenAt));
    if (e.learningStatus) {
        o.key("learningStatus");
        w.string(VocabularyEntry::rawValue(*e.learningStatus));
    }
    if (e.metadata) {
        o.key("metadata");
        auto mo = w.open(depth + 1);
        // Metadata keys are free text, so they go through string() for escaping and not through
        // key(). The separator and the first flag must then be handled here, or close() would take
        // the object for empty. QMap iterates in key order, which keeps the output sorted.
        for (auto it = e.metadata->cbegin(); it != e.metadata->cend(); ++it) {
            mo.w.out += mo.first ? QStringLiteral("\n") : QStringLiteral(",\n");
            mo.first = false;
            w.indent(depth + 2);
            w.string(it.key());
            w.out += QStringLiteral(": ");
            w.string(it.value());
        }
        mo.close();
    }
    o.key("source");
    w.string(VocabularyEntry::rawValue(e.source));
    o.key("term");
    w.string(e.term);
    o.close();
}

} // namespace

QByteArray VocabularyFileCodec::encode(const QList<VocabularyEntry> &entries)
{
    Writer w;
    // An estimate that avoids repeated growth: ten entries reserve 6016 characters. Larger output
    // still grows as needed.
    w.out.reserve(entries.size() * 600 + 16);
    w.array<VocabularyEntry>(entries, 0, [&](const VocabularyEntry &e) { writeEntry(w, e, 1); });
    w.out += QLatin1Char('\n');
    return w.out.toUtf8();
}

// Text that does not parse, a top level that is not an array and an entry that breaks a rule all
// give nothing. The reason goes to error if that is not null; on success error is left untouched.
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
        // Local to the try block, so entries decoded before a bad one are dropped with it.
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
