/*
 * Turns speaker naming into canonical JSON and back, and loads a meeting's naming from its
 * artifact and names file. Loading decodes the artifact, fingerprints its bytes and installs
 * default participants, then lets an existing names file replace or fill in those defaults. The
 * file's schema decides the path: schema 1 holds plain names per label, while 2 to 4 go through
 * the record decoder, validation and normalising. The same object of naming fields feeds both the
 * written file and the semantic digest, so the two cannot drift apart. Malformed JSON raises
 * std::runtime_error; content that does not fit the artifact raises a Failure.
 */
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <stdexcept>

namespace brintovale {

using Names = NoteTakerSpeakerNames;
using Kind = Names::FailureKind;

namespace {

// Being noreturn, it lets the readers below use a value right after their check.
// Publication::fromJson relies on the exception type to turn an error into an empty result.
[[noreturn]] void decodeError(const char *what) { throw std::runtime_error(std::string("names file: ") + what); }

QJsonObject parseObject(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        decodeError("not a JSON object");
    return doc.object();
}

// A missing key yields an undefined value and so fails the same test as a wrong type. An empty
// string is accepted.
QString requiredString(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        decodeError(key);
    return v.toString();
}

// Only a missing key counts as absent; an explicit null is an error like any other wrong type.
std::optional<QString> optionalString(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return std::nullopt;
    if (!v.isString())
        decodeError(key);
    return v.toString();
}

bool requiredBool(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isBool())
        decodeError(key);
    return v.toBool();
}

quint64 requiredUnsigned(const QJsonObject &o, const char *key)
{
    const auto v = CanonicalJson::unsignedInteger(o.value(QLatin1String(key)));
    if (!v)
        decodeError(key);
    return *v;
}

QJsonObject requiredObject(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isObject())
        decodeError(key);
    return v.toObject();
}

CanonicalJson participantJson(const Names::Participant &p)
{
    CanonicalJson::Object o{{QStringLiteral("displayName"), p.displayName}, {QStringLiteral("colorToken"), p.colorToken}};
    // The first ID is written twice, alone and at the head of the list: "a" and "b" give the
    // single value "a" and the list "a", "b". Without IDs both keys are left out.
    if (!p.recognizedPersonIDs.isEmpty()) {
        o[QStringLiteral("recognizedPersonID")] = p.recognizedPersonIDs.first();
        CanonicalJson::Array ids;
        for (const QString &id : p.recognizedPersonIDs)
            ids.emplace_back(id);
        o[QStringLiteral("recognizedPersonIDs")] = ids;
    }
    return o;
}

Names::Participant participantFromJson(const QJsonObject &o)
{
    Names::Participant p;
    p.displayName = requiredString(o, "displayName");
    p.colorToken = requiredString(o, "colorToken");
    QStringList ids;
    if (const auto single = optionalString(o, "recognizedPersonID"))
        ids << *single;
    const QJsonValue list = o.value(QStringLiteral("recognizedPersonIDs"));
    if (!list.isUndefined()) {
        if (!list.isArray())
            decodeError("recognizedPersonIDs");
        for (const QJsonValue &v : list.toArray()) {
            if (!v.isString())
                decodeError("recognizedPersonIDs");
            ids << v.toString();
        }
    }
    // The single ID is read first and then the list, so "a" followed by "a", "b" collapses to "a",
    // "b". A file with only one of the two keys reads just as well.
    p.recognizedPersonIDs = Names::Participant::unique(ids);
    return p;
}

CanonicalJson overrideJson(const Names::TurnOverride &t)
{
    CanonicalJson::Object o{{QStringLiteral("unknown"), t.unknown}};
    if (t.participantKey)
        o[QStringLiteral("participantKey")] = *t.participantKey;
    return o;
}

CanonicalJson reviewJson(const Names::TurnReview &t)
{
    CanonicalJson::Object o{{QStringLiteral("reviewed"), t.reviewed}};
    if (t.textOverride)
        o[QStringLiteral("textOverride")] = *t.textOverride;
    return o;
}

// The six naming fields: the semantic record, and the core of the names file.
CanonicalJson::Object semanticObject(const Names::Record &r)
{
    // These fields are the input of the semantic digest. Adding one that is always written, or
    // changing how one is written, changes the digests, and existing schema-4 files would then
    // fail the comparison in load. Empty maps are written as empty objects, so a missing map and
    // an empty one give the same digest.
    CanonicalJson::Object participants, labels, overrides, reviews;
    for (auto it = r.participants.cbegin(); it != r.participants.cend(); ++it)
        participants[it.key()] = participantJson(*it);
    for (auto it = r.labelAssignments.cbegin(); it != r.labelAssignments.cend(); ++it)
        labels[it.key()] = *it;
    for (auto it = r.turnOverrides.cbegin(); it != r.turnOverrides.cend(); ++it)
        overrides[it.key()] = overrideJson(*it);
    for (auto it = r.turnReviews.cbegin(); it != r.turnReviews.cend(); ++it)
        reviews[it.key()] = reviewJson(*it);
    return {{QStringLiteral("artifact"), r.artifact},       {QStringLiteral("digest"), r.digest},
            {QStringLiteral("participants"), participants}, {QStringLiteral("labelAssignments"), labels},
            {QStringLiteral("turnOverrides"), overrides},   {QStringLiteral("turnReviews"), reviews}};
}

} // namespace

CanonicalJson Names::Publication::toJson() const
{
    CanonicalJson::Object o{{QStringLiteral("semanticDigest"), semanticDigest},
                            {QStringLiteral("transcriptDigest"), transcriptDigest},
                            {QStringLiteral("contentVersion"), contentVersion}};
    if (pending) {
        CanonicalJson::Object p{{QStringLiteral("semanticDigest"), pending->semanticDigest},
                                {QStringLiteral("transcriptDigest"), pending->transcriptDigest},
                                {QStringLiteral("contentVersion"), pending->contentVersion}};
        if (pending->preimageDigest)
            p[QStringLiteral("preimageDigest")] = *pending->preimageDigest;
        o[QStringLiteral("pending")] = p;
    }
    return o;
}

// Reports a missing or mistyped field as no value instead of throwing. A broken pending entry
// spoils the whole journal, so a write in flight is not silently forgotten.
std::optional<Names::Publication> Names::Publication::fromJson(const QJsonObject &o)
{
    try {
        Publication p;
        p.semanticDigest = requiredString(o, "semanticDigest");
        p.transcriptDigest = requiredString(o, "transcriptDigest");
        p.contentVersion = requiredUnsigned(o, "contentVersion");
        const QJsonValue pending = o.value(QStringLiteral("pending"));
        if (!pending.isUndefined()) {
            if (!pending.isObject())
                return std::nullopt;
            const QJsonObject po = pending.toObject();
            p.pending = Pending{requiredString(po, "semanticDigest"), requiredString(po, "transcriptDigest"),
                                requiredUnsigned(po, "contentVersion"), optionalString(po, "preimageDigest")};
        }
        return p;
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
}

// Adds the bookkeeping around the naming fields. Optional parts are left out when unset, which
// decode reads back as unset.
QByteArray Names::Record::encoded() const
{
    CanonicalJson::Object o = semanticObject(*this);
    o[QStringLiteral("schema")] = schema;
    if (semanticRevision)
        o[QStringLiteral("semanticRevision")] = *semanticRevision;
    if (semanticDigest)
        o[QStringLiteral("semanticDigest")] = *semanticDigest;
    if (publication)
        o[QStringLiteral("publication")] = publication->toJson();
    return CanonicalJson(o).encoded();
}

// Checks shape and types only. Whether the schema is supported, and whether labels, ordinals and
// names fit the artifact, is left to load.
Names::Record Names::Record::decode(const QByteArray &bytes)
{
    const QJsonObject o = parseObject(bytes);
    Record r;
    const auto schema = CanonicalJson::unsignedInteger(o.value(QStringLiteral("schema")));
    if (!o.value(QStringLiteral("schema")).isDouble())
        decodeError("schema");
    // The bound keeps the conversion to int in range: 4 stays 4, while 5000 becomes -1.
    r.schema = schema && *schema < 1000 ? int(*schema) : -1;
    r.artifact = requiredString(o, "artifact");
    r.digest = requiredString(o, "digest");
    const QJsonObject participants = requiredObject(o, "participants");
    for (auto it = participants.begin(); it != participants.end(); ++it) {
        if (!it->isObject())
            decodeError("participants");
        r.participants.insert(it.key(), participantFromJson(it->toObject()));
    }
    const QJsonObject labels = requiredObject(o, "labelAssignments");
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        if (!it->isString())
            decodeError("labelAssignments");
        r.labelAssignments.insert(it.key(), it->toString());
    }
    // Both turn maps may be missing and then stay empty, but one that is present must be an
    // object.
    if (o.contains(QStringLiteral("turnOverrides"))) {
        const QJsonObject overrides = requiredObject(o, "turnOverrides");
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            if (!it->isObject())
                decodeError("turnOverrides");
            const QJsonObject t = it->toObject();
            r.turnOverrides.insert(it.key(), TurnOverride{optionalString(t, "participantKey"), requiredBool(t, "unknown")});
        }
    }
    if (o.contains(QStringLiteral("turnReviews"))) {
        const QJsonObject reviews = requiredObject(o, "turnReviews");
        for (auto it = reviews.begin(); it != reviews.end(); ++it) {
            if (!it->isObject())
                decodeError("turnReviews");
            const QJsonObject t = it->toObject();
            r.turnReviews.insert(it.key(), TurnReview{optionalString(t, "textOverride"), requiredBool(t, "reviewed")});
        }
    }
    if (o.contains(QStringLiteral("semanticRevision")))
        r.semanticRevision = requiredUnsigned(o, "semanticRevision");
    r.semanticDigest = optionalString(o, "semanticDigest");
    if (o.contains(QStringLiteral("publication"))) {
        const QJsonValue p = o.value(QStringLiteral("publication"));
        r.publication = p.isObject() ? Publication::fromJson(p.toObject()) : std::nullopt;
        // A journal that is present but unreadable fails the whole record; treating it as absent
        // would lose the record of earlier publications.
        if (!r.publication)
            decodeError("publication");
    }
    return r;
}

// Schema, revision, stored digest and journal stay outside the hash, so equal naming gives an
// equal digest whatever the bookkeeping says.
QString Names::semanticDigestOf(const Record &record)
{
    return fingerprint(CanonicalJson(semanticObject(record)).encoded());
}

// Copies the state as it stands, without normalising it and without computing the semantic digest
// anew; a caller that changed the naming must set the digest and revision first.
Names::Record Names::record(const std::optional<Publication> &journal) const
{
    Record r;
    r.schema = 4;
    r.artifact = artifactFileName();
    r.digest = digest;
    r.participants = participants;
    r.labelAssignments = labelAssignments;
    // Plain decimal keys are the form that validation accepts on the way back in, so ordinal 12
    // travels as "12".
    for (auto it = turnOverrides.cbegin(); it != turnOverrides.cend(); ++it)
        r.turnOverrides.insert(QString::number(it.key()), *it);
    for (auto it = turnReviews.cbegin(); it != turnReviews.cend(); ++it)
        r.turnReviews.insert(QString::number(it.key()), *it);
    r.semanticRevision = semanticRevision;
    r.semanticDigest = semanticDigest;
    r.publication = journal;
    return r;
}

// Accepts three shapes, tried in this order: a bare result, a result with one source per
// utterance, and a result with a single source and a time range. The returned map goes from
// utterance ordinal to source and is empty where no source is known.
std::pair<RecognitionResult, QMap<int, Names::TranscriptSource>> Names::decodedArtifact(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error("speaker artifact: not a JSON object");
    const QJsonObject o = doc.object();
    if (const auto bare = RecognitionResult::fromJson(o))
        return {*bare, {}};
    const QJsonValue resultValue = o.value(QStringLiteral("result"));
    const auto nested = resultValue.isObject() ? RecognitionResult::fromJson(resultValue.toObject()) : std::nullopt;
    const QJsonValue schema = o.value(QStringLiteral("schema"));
    const QJsonValue sources = o.value(QStringLiteral("sources"));
    const QJsonValue warnings = o.value(QStringLiteral("warnings"));
    bool sourcesDecode = sources.isArray();
    // A value that is not an array converts to an empty one, so the loop is harmless then. An
    // unrecognised source name rules this shape out and lets the next one be tried.
    for (const QJsonValue &v : sources.toArray())
        sourcesDecode = sourcesDecode && v.isString() && sourceFromName(v.toString());
    bool warningsDecode = warnings.isUndefined() || warnings.isArray();
    for (const QJsonValue &v : warnings.toArray())
        warningsDecode = warningsDecode && v.isString();
    // Only a whole-number schema makes this shape; anything else falls to the next one.
    const bool integralSchema = schema.isDouble() && schema.toDouble() == std::floor(schema.toDouble());
    if (nested && integralSchema && sourcesDecode && warningsDecode) {
        const QJsonArray list = sources.toArray();
        // From here the shape is settled, so a mismatch is a conflict and no other shape is tried.
        // Three utterances with two sources, for instance, end here.
        if (schema.toDouble() != 1 || list.size() != nested->utterances.size())
            throw Failure(Kind::conflict);
        QMap<int, TranscriptSource> map;
        for (int i = 0; i < list.size(); ++i)
            map.insert(i, *sourceFromName(list.at(i).toString()));
        return {*nested, map};
    }
    const QJsonValue source = o.value(QStringLiteral("source"));
    const QJsonValue start = o.value(QStringLiteral("startTime"));
    const QJsonValue end = o.value(QStringLiteral("endTime"));
    if (!nested || !source.isString() || !start.isDouble() || !end.isDouble())
        throw std::runtime_error("speaker artifact: none of the accepted shapes");
    // The time range is applied before sources are assigned, so the ordinals in the map count the
    // projected utterances and not those of the nested result.
    const RecognitionResult projected = projectedResult(*nested, start.toDouble(), end.toDouble());
    QMap<int, TranscriptSource> map;
    // An unrecognised source name is tolerated in this shape and leaves the map empty.
    if (const auto s = sourceFromName(source.toString()))
        for (int i = 0; i < projected.utterances.size(); ++i)
            map.insert(i, *s);
    return {projected, map};
}

Names Names::load(const QString &artifactURL, const std::optional<QString> &finalRecordURL,
                  const NoteTakerBoundedRead &read)
{
    const QByteArray artifactBytes = read(artifactURL, QFileInfo(artifactURL).path(), maximumFileBytes);
    auto [result, sources] = decodedArtifact(artifactBytes);
    Names names;
    names.artifactURL = artifactURL;
    // The digest covers the raw bytes, so even a change of formatting in the artifact makes an
    // existing names file conflict.
    names.digest = fingerprint(artifactBytes);
    names.result = result;
    names.sourceAssignments = sources;
    names.finalRecordURL = finalRecordURL;
    // These defaults stand when there is no names file, and a schema-1 file only adds names to
    // them. The label "spk_-1" stays unassigned.
    names.installDeterministicParticipantsForUnassignedLabels();

    const QString namesURL = names.namesFileURL();
    // The early return leaves version unset, which marks the file as missing, and the loaded
    // schema and revision at 0.
    if (!QFileInfo::exists(namesURL))
        return names;
    const QByteArray bytes = read(namesURL, QFileInfo(namesURL).path(), maximumFileBytes);
    const QJsonObject header = parseObject(bytes);
    const QJsonValue schemaValue = header.value(QStringLiteral("schema"));
    const auto schema = CanonicalJson::unsignedInteger(schemaValue);
    if (!schemaValue.isDouble() || schemaValue.toDouble() != std::floor(schemaValue.toDouble()))
        decodeError("schema");
    // The schema is judged before the other fields are decoded, so a file of schema 5 is a
    // conflict even if its fields would not decode. A fractional one such as 1.5 has already
    // failed as malformed.
    if (!schema || *schema < 1 || *schema > 4)
        throw Failure(Kind::conflict);

    if (*schema == 1) {
        const QString artifact = requiredString(header, "artifact");
        const QString digest = requiredString(header, "digest");
        const QJsonObject namesObject = requiredObject(header, "names");
        QMap<QString, QString> map;
        for (auto it = namesObject.begin(); it != namesObject.end(); ++it) {
            if (!it->isString())
                decodeError("names");
            map.insert(it.key(), it->toString());
        }
        // The names belong to one artifact, identified by both file name and content digest; with
        // either one different, turns and labels could mean other speakers.
        if (artifact != names.artifactFileName() || digest != names.digest)
            throw Failure(Kind::conflict);
        const auto valid = names.validated(map);
        for (auto it = valid.cbegin(); it != valid.cend(); ++it) {
            // Ordinary labels already have their default participant, so this has an effect only
            // for a named "spk_-1".
            names.installExplicitLegacyParticipantIfNeeded(it.key());
            const auto key = names.labelAssignments.constFind(it.key());
            if (key == names.labelAssignments.cend() || !names.participants.contains(*key))
                throw Failure(Kind::conflict);
            names.participants[*key].displayName = *it;
        }
        // Two labels given the same name in the old file become one participant here.
        names.coalesceNamedParticipants();
        names.loadedSchema = 1;
        names.version = fingerprint(bytes);
        return names;
    }

    const Record record = Record::decode(bytes);
    if (record.artifact != names.artifactFileName() || record.digest != names.digest)
        throw Failure(Kind::conflict);
    // Participants are validated first, because label assignments and turn overrides are checked
    // against the resulting map.
    names.participants = validatedParticipants(record.participants);
    const QStringList known = names.labels();
    for (auto it = record.labelAssignments.cbegin(); it != record.labelAssignments.cend(); ++it)
        if (!known.contains(it.key()) || !names.participants.contains(*it))
            throw Failure(Kind::conflict);
    // Replaces the defaults installed earlier; normalising below fills in labels the record does
    // not assign.
    names.labelAssignments = record.labelAssignments;
    names.turnOverrides = names.validatedTurnOverrides(record.turnOverrides, names.participants);
    names.turnReviews = names.validatedTurnReviews(record.turnReviews);
    names.normalise();
    names.loadedSchema = int(*schema);
    // Computed after validation and normalising, so a schema-4 file has to hold the settled form
    // already. A stored name "Ann " is trimmed to "Ann", and a digest taken over the untrimmed
    // name no longer matches.
    const QString computed = names.computedSemanticDigest();
    if (*schema == 4) {
        if (!record.semanticDigest || !record.semanticRevision || *record.semanticRevision < 1
            || *record.semanticDigest != computed)
            throw Failure(Kind::conflict);
        names.semanticDigest = *record.semanticDigest;
        names.semanticRevision = *record.semanticRevision;
        names.publication = record.publication;
    } else {
        // Schemas 2 and 3 get a fresh digest. A revision or journal found in such a file is not
        // taken over, so the revision stays 0.
        names.semanticDigest = computed;
    }
    // Taken from the bytes as read and not from a new encoding, so it identifies exactly what was
    // on disk.
    names.version = fingerprint(bytes);
    return names;
}

} // namespace brintovale
