/*
 * Writes a two-stage sidecar as compact JSON and reads it back strictly. Decoding goes through
 * small readers that take an object and a key, check presence and type, and throw a DecodeError
 * naming the key, so the caller gets either a complete sidecar or an exception. Only fields that
 * are optional in the struct may be missing or null. The readers check form, not meaning: how
 * ranges, sequences and counts relate to each other is not compared here.
 */
#include "Services/History/TwoStageSidecar.h"

#include "Platform/Core/JsonInteger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace brintovale {

namespace {

QString uuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QJsonObject samplesJson(const TwoStageSidecar::Samples &s)
{
    return QJsonObject{{QStringLiteral("start"), s.start}, {QStringLiteral("end"), s.end}};
}

// Being noreturn, it lets the readers use a value right after their check without a return in
// between. A bad phase gives: two-stage sidecar: missing or invalid "phase".
[[noreturn]] void fail(const QString &key)
{
    throw TwoStageSidecar::DecodeError(QString(QStringLiteral("two-stage sidecar: missing or invalid \"") + key + u'"').toStdString());
}

// Returns the very reference it was given. Callers pass the temporary from o.value(key), which
// lives only to the end of the full expression, so the result must be used there or copied into a
// QJsonValue; keeping it as a reference would dangle.
const QJsonValue &require(const QJsonValue &v, const QString &key)
{
    if (v.isUndefined() || v.isNull())
        fail(key);
    return v;
}

// The 64-bit reader, used for sample positions and counts; sequence, revision and similar numbers
// go through int32.
qint64 integer(const QJsonObject &o, const QString &key)
{
    const auto v = jsonInteger(require(o.value(key), key));
    if (!v)
        fail(key);
    return *v;
}

int int32(const QJsonObject &o, const QString &key)
{
    const auto v = jsonIntegerAs<int>(require(o.value(key), key));
    if (!v)
        fail(key);
    return *v;
}

// Absence gives nothing, but a value that is present and unusable throws, so damage is not
// mistaken for a field that was never set.
std::optional<int> optionalInt(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    const auto n = jsonIntegerAs<int>(v);
    if (!n)
        fail(key);
    return n;
}

QString text(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = require(o.value(key), key);
    if (!v.isString())
        fail(key);
    return v.toString();
}

std::optional<QString> optionalText(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        fail(key);
    return v.toString();
}

// Malformed text and the all-zero UUID both parse to the null id and are refused. encode does not
// check this, so both ids must be set before writing or the sidecar cannot be read again.
QUuid uuid(const QJsonObject &o, const QString &key)
{
    const QUuid id = QUuid::fromString(text(o, key));
    if (id.isNull())
        fail(key);
    return id;
}

QJsonObject object(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = require(o.value(key), key);
    if (!v.isObject())
        fail(key);
    return v.toObject();
}

QJsonArray array(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = require(o.value(key), key);
    if (!v.isArray())
        fail(key);
    return v.toArray();
}

// The values are matched by position, so Samples must keep start before end. Braces evaluate from
// left to right: if both are missing, the error names start.
TwoStageSidecar::Samples samples(const QJsonObject &o)
{
    return {integer(o, QStringLiteral("start")), integer(o, QStringLiteral("end"))};
}

// The list itself is required, but may be empty. An element that is not an object is reported
// under the list's key, a bad number inside one under "start" or "end".
std::vector<TwoStageSidecar::Samples> sampleList(const QJsonObject &o, const QString &key)
{
    std::vector<TwoStageSidecar::Samples> out;
    for (const QJsonValue &v : array(o, key)) {
        if (!v.isObject())
            fail(key);
        out.push_back(samples(v.toObject()));
    }
    return out;
}

} // namespace

std::optional<QString> localPathFromURLText(const QString &value)
{
    if (value.startsWith(QLatin1Char('/')))
        return value;
    const QUrl url(value);
    if (url.isValid() && url.isLocalFile())
        return url.toLocalFile();
    return std::nullopt;
}

QString fileURLText(const QString &path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); }

QByteArray TwoStageSidecar::encode() const
{
    QJsonObject o;
    o.insert(QStringLiteral("schema"), schema);
    o.insert(QStringLiteral("sessionID"), uuidText(sessionID));
    o.insert(QStringLiteral("sourceEventID"), uuidText(sourceEventID));
    o.insert(QStringLiteral("archiveURL"), fileURLText(archiveURL));
    o.insert(QStringLiteral("revision"), revision);
    o.insert(QStringLiteral("generation"), generation);
    o.insert(QStringLiteral("phase"), phase);
    o.insert(QStringLiteral("processorChoice"), processorChoice);
    o.insert(QStringLiteral("automaticallyAdoptsNonemptyCandidates"), automaticallyAdoptsNonemptyCandidates);
    o.insert(QStringLiteral("sourceSampleCount"), sourceSampleCount);
    // Optional fields are left out when unset, not written as null; decode takes both as absent.
    if (endedWatermark)
        o.insert(QStringLiteral("endedWatermark"), *endedWatermark);
    QJsonArray zero, unresolved, drafts, sentenceArray;
    for (const auto &s : verifiedZeroRanges)
        zero.append(samplesJson(s));
    for (const auto &s : unresolvedRanges)
        unresolved.append(samplesJson(s));
    for (const auto &d : pendingDrafts)
        drafts.append(QJsonObject{{QStringLiteral("sentenceSequence"), d.sentenceSequence},
                                  {QStringLiteral("revision"), d.revision},
                                  {QStringLiteral("text"), d.text},
                                  {QStringLiteral("samples"), samplesJson(d.samples)}});
    for (const auto &s : sentences) {
        // The members listed here are those decode demands of each sentence; the optional ones
        // follow only when set.
        QJsonObject e{{QStringLiteral("sequence"), s.sequence},
                      {QStringLiteral("samples"), samplesJson(s.samples)},
                      {QStringLiteral("draft"), s.draft},
                      {QStringLiteral("state"), s.state},
                      {QStringLiteral("processorID"), s.processorID}};
        if (s.processorSequence)
            e.insert(QStringLiteral("processorSequence"), *s.processorSequence);
        if (s.attempt)
            e.insert(QStringLiteral("attempt"), *s.attempt);
        if (s.candidate)
            e.insert(QStringLiteral("candidate"), *s.candidate);
        if (s.error)
            e.insert(QStringLiteral("error"), *s.error);
        // Appended last because the array takes a copy: a key inserted into the object afterwards
        // would not reach it.
        sentenceArray.append(e);
    }
    // The four arrays are written even when empty, because decode treats a missing one as an
    // error. They go in only once filled, since insert stores their present content.
    o.insert(QStringLiteral("verifiedZeroRanges"), zero);
    o.insert(QStringLiteral("unresolvedRanges"), unresolved);
    o.insert(QStringLiteral("pendingDrafts"), drafts);
    o.insert(QStringLiteral("sentences"), sentenceArray);
    if (error)
        o.insert(QStringLiteral("error"), *error);
    // QJsonObject keeps its members in key order, so the compact form is sorted.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

TwoStageSidecar TwoStageSidecar::decode(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw DecodeError(QString(QStringLiteral("two-stage sidecar: ") + parseError.errorString()).toStdString());
    // A top-level array parses without error but has no keys to read, so it is refused separately.
    if (!doc.isObject())
        throw DecodeError("two-stage sidecar: not an object");
    const QJsonObject o = doc.object();
    TwoStageSidecar s;
    // The number is only read, not compared with a supported one, so decoding does not depend on
    // it.
    s.schema = int32(o, QStringLiteral("schema"));
    s.sessionID = uuid(o, QStringLiteral("sessionID"));
    s.sourceEventID = uuid(o, QStringLiteral("sourceEventID"));
    const QString url = text(o, QStringLiteral("archiveURL"));
    const auto path = localPathFromURLText(url);
    // A URL that is not a local file keeps its text: the readers refuse it by
    // their owner check.
    if (!path && !QUrl(url, QUrl::StrictMode).isValid())
        fail(QStringLiteral("archiveURL"));
    // The field holds a plain path after decoding a file URL, which is also what encode expects to
    // turn back into one.
    s.archiveURL = path.value_or(url);
    s.revision = int32(o, QStringLiteral("revision"));
    s.generation = int32(o, QStringLiteral("generation"));
    s.phase = text(o, QStringLiteral("phase"));
    s.processorChoice = text(o, QStringLiteral("processorChoice"));
    // Copied into a value, since the reference from require ends with this statement.
    const QJsonValue adopts = require(o.value(QStringLiteral("automaticallyAdoptsNonemptyCandidates")),
                                      QStringLiteral("automaticallyAdoptsNonemptyCandidates"));
    // toBool would quietly give false for a string or a number, so the type is checked first.
    if (!adopts.isBool())
        fail(QStringLiteral("automaticallyAdoptsNonemptyCandidates"));
    s.automaticallyAdoptsNonemptyCandidates = adopts.toBool();
    s.sourceSampleCount = integer(o, QStringLiteral("sourceSampleCount"));
    const QJsonValue ended = o.value(QStringLiteral("endedWatermark"));
    // No watermark and a watermark of 0 stay distinct: a missing key leaves the field unset, a 0
    // sets it.
    if (!ended.isUndefined() && !ended.isNull()) {
        const auto v = jsonInteger(ended);
        if (!v)
            fail(QStringLiteral("endedWatermark"));
        s.endedWatermark = v;
    }
    s.verifiedZeroRanges = sampleList(o, QStringLiteral("verifiedZeroRanges"));
    s.unresolvedRanges = sampleList(o, QStringLiteral("unresolvedRanges"));
    for (const QJsonValue &v : array(o, QStringLiteral("pendingDrafts"))) {
        if (!v.isObject())
            fail(QStringLiteral("pendingDrafts"));
        const QJsonObject d = v.toObject();
        // Filled by position: reordering the first two members of the draft type would swap
        // sequence and revision without a compile error, as both are ints.
        s.pendingDrafts.push_back({int32(d, QStringLiteral("sentenceSequence")), int32(d, QStringLiteral("revision")),
                                   text(d, QStringLiteral("text")), samples(object(d, QStringLiteral("samples")))});
    }
    // Sentences keep the order of the file; they are neither sorted by sequence nor checked for
    // duplicates. One bad sentence refuses the whole sidecar.
    for (const QJsonValue &v : array(o, QStringLiteral("sentences"))) {
        if (!v.isObject())
            fail(QStringLiteral("sentences"));
        const QJsonObject e = v.toObject();
        Sentence sentence;
        sentence.sequence = int32(e, QStringLiteral("sequence"));
        sentence.processorSequence = optionalInt(e, QStringLiteral("processorSequence"));
        sentence.attempt = optionalInt(e, QStringLiteral("attempt"));
        sentence.samples = samples(object(e, QStringLiteral("samples")));
        sentence.draft = text(e, QStringLiteral("draft"));
        sentence.candidate = optionalText(e, QStringLiteral("candidate"));
        sentence.state = text(e, QStringLiteral("state"));
        sentence.error = optionalText(e, QStringLiteral("error"));
        sentence.processorID = text(e, QStringLiteral("processorID"));
        s.sentences.push_back(std::move(sentence));
    }
    s.error = optionalText(o, QStringLiteral("error"));
    return s;
}

} // namespace brintovale
