/*
 * Turns job snapshots into JSON and back, singly or as a whole list. Encoding writes one fixed
 * form; decoding is strict about types but accepts older key names, status names and a numeric
 * date form. Field reads go through a small reader that remembers whether something had the wrong
 * type, and one bad field rejects its job and with it the entire list. Callers therefore get
 * either a complete map or nullopt, never a partial one.
 */
#include "Services/FileJobs/JobSnapshot.h"
#include "Platform/Core/JsonInteger.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>
#include <cmath>
#include "Models/ReferenceDate.h"

namespace brintovale {

namespace {

// Reads typed fields from one object and collects failures in ok, which goes from true to false
// and never back. An empty result alone is ambiguous: with ok still true the field was absent or
// null, with ok false it was malformed. Callers must check ok before trusting optional fields. It
// keeps a reference, so the object must outlive the reader.
struct Reader {
    const QJsonObject &o;
    JobListCodec::DateForm dates;
    bool ok = true;

    bool has(const char *key) const
    {
        const QJsonValue v = o.value(QLatin1String(key));
        return !v.isUndefined() && !v.isNull();
    }
    QJsonValue value(const char *key) const { return o.value(QLatin1String(key)); }

    std::optional<QString> string(const char *key)
    {
        if (!has(key))
            return std::nullopt;
        const QJsonValue v = value(key);
        if (!v.isString()) {
            ok = false;
            return std::nullopt;
        }
        return v.toString();
    }
    std::optional<double> number(const char *key)
    {
        if (!has(key))
            return std::nullopt;
        const QJsonValue v = value(key);
        if (!v.isDouble()) {
            ok = false;
            return std::nullopt;
        }
        return v.toDouble();
    }
    // Leaves the decision on what counts as a whole number to jsonInteger; a present value it
    // refuses clears ok.
    std::optional<qint64> integer(const char *key)
    {
        if (!has(key))
            return std::nullopt;
        const auto n = jsonInteger(value(key));
        if (!n)
            ok = false;
        return n;
    }
    std::optional<QDateTime> date(const char *key) { return dateValue(key, value(key)); }
    // The date form is fixed per reader, not guessed per field: in the iso8601 form a number is an
    // error, in the other form a string is.
    std::optional<QDateTime> dateValue(const char *key, const QJsonValue &v)
    {
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        if (dates == JobListCodec::DateForm::iso8601) {
            if (!v.isString()) {
                ok = false;
                return std::nullopt;
            }
            auto d = JobListCodec::parseIsoDate(v.toString());
            if (!d)
                ok = false;
            return d;
        }
        const auto date = v.isDouble() ? ReferenceDate::fromStoredSeconds(v.toDouble()) : std::nullopt;
        if (!date)
            ok = false;
        return date;
    }
    // Returns an empty object both when the key is absent and when it is malformed; only ok tells
    // them apart. With required set, absence clears ok as well.
    QJsonObject object(const char *key, bool required)
    {
        const QJsonValue v = value(key);
        if (v.isUndefined() || v.isNull()) {
            if (required)
                ok = false;
            return {};
        }
        if (!v.isObject()) {
            ok = false;
            return {};
        }
        return v.toObject();
    }
};

} // namespace

// Upper case without braces is the written form. Reading uses QUuid::fromString, which ignores
// case.
QString JobListCodec::uuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Drops the fraction of a second instead of rounding: 10:15:30.750 UTC becomes 10:15:30Z. A date
// with milliseconds is therefore not equal to itself after encoding and decoding.
QString JobListCodec::isoDate(const QDateTime &date)
{
    QDateTime d = date.toUTC();
    d.setTime(QTime(d.time().hour(), d.time().minute(), d.time().second()));
    return d.toString(Qt::ISODate);
}

std::optional<QDateTime> JobListCodec::parseIsoDate(const QString &text)
{
    // The internet date-time form with whole seconds only, as the writer produces it.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"));
    // Checked first because Qt's own ISO parser also accepts other shapes, such as a date alone or
    // fractional seconds.
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // The pattern checks only the shape; month 13 passes it and is refused here as invalid. An
    // accepted offset is folded into UTC, so 10:00:00+02:00 returns as 08:00:00 UTC.
    QDateTime d = QDateTime::fromString(text, Qt::ISODate);
    if (!d.isValid())
        return std::nullopt;
    return d.toUTC();
}

QJsonObject JobListCodec::encodeFingerprint(const ImportedFileFingerprint &f)
{
    QJsonObject o;
    o.insert(QStringLiteral("resolvedPath"), f.resolvedPath);
    // The size passes through a double, which holds whole numbers exactly up to 2^53. An unknown
    // size or time is left out, not written as null.
    if (f.fileSize)
        o.insert(QStringLiteral("fileSize"), double(*f.fileSize));
    if (f.modificationTime)
        o.insert(QStringLiteral("modificationTime"), isoDate(*f.modificationTime));
    return o;
}

// Optional fields are omitted when empty, and decode reads an absent key back as empty. The
// required fields must always be written, since decode rejects a job without them.
QJsonObject JobListCodec::encode(const JobSnapshot &j)
{
    QJsonObject o;
    const QString id = uuidText(j.operationID);
    auto put = [&o](const char *key, const std::optional<QString> &v) {
        if (v)
            o.insert(QLatin1String(key), *v);
    };
    auto putDate = [&o](const char *key, const std::optional<QDateTime> &v) {
        if (v)
            o.insert(QLatin1String(key), isoDate(*v));
    };
    o.insert(QStringLiteral("operationID"), id);
    // The id and the source path are each written under two keys with the same value. decode
    // accepts either, so a reader that knows only one of the names still finds it.
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("sourceFilePath"), j.sourceFilePath);
    o.insert(QStringLiteral("filePath"), j.sourceFilePath);
    o.insert(QStringLiteral("preservedAudioPath"), j.preservedAudioPath);
    put("sourceDisplayName", j.sourceDisplayName);
    o.insert(QStringLiteral("sourceKind"), rawValue(j.sourceKind));
    put("stableSourceKey", j.stableSourceKey);
    QJsonObject meta;
    for (auto it = j.sourceMetadata.cbegin(); it != j.sourceMetadata.cend(); ++it)
        meta.insert(it.key(), it.value());
    o.insert(QStringLiteral("sourceMetadata"), meta);
    put("idempotencyKey", j.idempotencyKey);
    o.insert(QStringLiteral("requestFingerprint"), encodeFingerprint(j.requestFingerprint));
    o.insert(QStringLiteral("options"), j.options.toJson());
    o.insert(QStringLiteral("createdAt"), isoDate(j.createdAt));
    o.insert(QStringLiteral("status"), rawValue(j.status));
    o.insert(QStringLiteral("phase"), rawValue(j.phase));
    o.insert(QStringLiteral("progress"), j.progress);
    put("progressDescription", j.progressDescription);
    put("agentMessage", j.agentMessage);
    putDate("lastHeartbeatAt", j.lastHeartbeatAt);
    if (j.totalSlices)
        o.insert(QStringLiteral("totalSlices"), double(*j.totalSlices));
    if (j.completedSlices)
        o.insert(QStringLiteral("completedSlices"), double(*j.completedSlices));
    put("outputMarkdownPath", j.outputMarkdownPath);
    put("outputJSONPath", j.outputJSONPath);
    if (j.result)
        o.insert(QStringLiteral("result"), j.result->toJson());
    put("errorCode", j.errorCode);
    put("error", j.error);
    put("recoverySuggestion", j.recoverySuggestion);
    put("recoveryFilePath", j.recoveryFilePath);
    putDate("completedAt", j.completedAt);
    return o;
}

// Returns nullopt at once when a required field is missing or unknown; wrong types in optional
// fields only clear the reader's flag and are caught by the later checks of ok. Any new field must
// be read before the last of those checks.
std::optional<JobSnapshot> JobListCodec::decode(const QJsonObject &o, DateForm dates)
{
    Reader r{o, dates};
    JobSnapshot j;
    std::optional<QString> idText = r.string("operationID");
    // Falls back to the other key when the first is absent or null. If the first is present with
    // the wrong type, ok is already false, so the fallback cannot rescue the job.
    if (!idText)
        idText = r.string("id");
    if (!idText || !r.ok)
        return std::nullopt;
    j.operationID = QUuid::fromString(*idText);
    if (j.operationID.isNull())
        return std::nullopt;
    std::optional<QString> source = r.string("sourceFilePath");
    if (!source)
        source = r.string("filePath");
    if (!source)
        return std::nullopt;
    j.sourceFilePath = *source;
    const auto preserved = r.string("preservedAudioPath");
    if (!preserved)
        return std::nullopt;
    j.preservedAudioPath = *preserved;
    j.sourceDisplayName = r.string("sourceDisplayName");
    if (const auto kind = r.string("sourceKind")) {
        const auto parsed = importedTranscriptionSourceKind(*kind);
        if (!parsed)
            return std::nullopt;
        j.sourceKind = *parsed;
    } else {
        // A job without a source kind is taken as an agent job, unlike a new request, which
        // defaults to manual. A kind that is present but unknown rejects the job.
        j.sourceKind = ImportedTranscriptionSourceKind::agent;
    }
    j.stableSourceKey = r.string("stableSourceKey");
    const QJsonObject meta = r.object("sourceMetadata", false);
    for (auto it = meta.begin(); it != meta.end(); ++it) {
        // Metadata may be absent, but a single value that is not a string rejects the job.
        if (!it.value().isString())
            return std::nullopt;
        j.sourceMetadata.insert(it.key(), it.value().toString());
    }
    j.idempotencyKey = r.string("idempotencyKey");

    const QJsonObject fp = r.object("requestFingerprint", true);
    // Stops here if the fingerprint is missing or not an object, or if an earlier optional field
    // had the wrong type.
    if (!r.ok)
        return std::nullopt;
    {
        // The nested object gets a reader with its own flag, so that flag has to be checked
        // separately before leaving the block.
        Reader fr{fp, dates};
        const auto path = fr.string("resolvedPath");
        if (!path)
            return std::nullopt;
        j.requestFingerprint.resolvedPath = *path;
        if (const auto size = fr.integer("fileSize")) {
            // The stored number is signed; without this check -1 would become a huge unsigned
            // size.
            if (*size < 0)
                return std::nullopt;
            j.requestFingerprint.fileSize = quint64(*size);
        }
        j.requestFingerprint.modificationTime = fr.date("modificationTime");
        if (!fr.ok)
            return std::nullopt;
    }
    const auto options = ImportedFileTranscriptionOptions::fromJson(r.object("options", true));
    if (!r.ok || !options)
        return std::nullopt;
    j.options = *options;
    const auto created = r.date("createdAt");
    if (!created)
        return std::nullopt;
    j.createdAt = *created;

    const auto statusText = r.string("status");
    if (!statusText)
        return std::nullopt;
    using S = ImportedTranscriptionJobStatus;
    using P = ImportedTranscriptionPhase;
    std::optional<P> impliedPhase;
    // These status texts are phase names. For example, "slicing" without a phase key becomes
    // status running with phase slicing.
    if (*statusText == QLatin1String("initializing") || *statusText == QLatin1String("slicing")
        || *statusText == QLatin1String("transcribing")) {
        j.status = S::running;
        impliedPhase = importedTranscriptionPhase(*statusText);
    } else {
        const auto status = importedTranscriptionJobStatus(*statusText);
        if (!status)
            return std::nullopt;
        j.status = *status;
        impliedPhase = *status == S::completed ? P::completed : *status == S::failed ? P::failed : P::queued;
    }
    // An explicit phase wins over the one implied by the status.
    if (const auto phaseText = r.string("phase")) {
        const auto phase = importedTranscriptionPhase(*phaseText);
        if (!phase)
            return std::nullopt;
        j.phase = *phase;
    } else {
        // Holds a value on both paths above; the three special texts must remain valid phase names
        // for that to stay true.
        j.phase = *impliedPhase;
    }
    // Absent or null progress becomes 0. A progress of the wrong type also yields 0 here, but the
    // final check of ok then rejects the job. The range is not checked.
    j.progress = r.number("progress").value_or(0);
    j.progressDescription = r.string("progressDescription");
    j.agentMessage = r.string("agentMessage");
    j.lastHeartbeatAt = r.date("lastHeartbeatAt");
    j.totalSlices = r.integer("totalSlices");
    j.completedSlices = r.integer("completedSlices");
    j.outputMarkdownPath = r.string("outputMarkdownPath");
    j.outputJSONPath = r.string("outputJSONPath");
    // An absent or null result is fine; one that is present must be an object that
    // RecognitionResult can decode.
    if (r.has("result")) {
        const QJsonValue v = r.value("result");
        if (!v.isObject())
            return std::nullopt;
        j.result = RecognitionResult::fromJson(v.toObject());
        if (!j.result)
            return std::nullopt;
    }
    j.errorCode = r.string("errorCode");
    j.error = r.string("error");
    j.recoverySuggestion = r.string("recoverySuggestion");
    j.recoveryFilePath = r.string("recoveryFilePath");
    j.completedAt = r.date("completedAt");
    // Catches type errors in all the optional fields read since the previous check.
    if (!r.ok)
        return std::nullopt;
    return j;
}

// Writes one flat array that alternates key and job, so two jobs give four elements: id, object,
// id, object. An empty map gives [].
QByteArray JobListCodec::encodeList(const JobMap &jobs)
{
    QJsonArray list;
    for (auto it = jobs.cbegin(); it != jobs.cend(); ++it) {
        list.append(uuidText(it.key()));
        list.append(encode(it.value()));
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

// All or nothing: one unreadable pair makes the whole call return nullopt. The date form applies
// to every job, so a list that mixes both forms is not accepted.
std::optional<JobMap> JobListCodec::decodeList(const QByteArray &bytes, DateForm dates)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    const QJsonArray list = doc.array();
    // Keys and jobs come in pairs, so an odd length means a broken list; the check also keeps the
    // i + 1 access below in range.
    if (list.size() % 2 != 0)
        return std::nullopt;
    JobMap jobs;
    for (qsizetype i = 0; i < list.size(); i += 2) {
        if (!list.at(i).isString() || !list.at(i + 1).isObject())
            return std::nullopt;
        const QUuid key = QUuid::fromString(list.at(i).toString());
        if (key.isNull())
            return std::nullopt;
        auto job = decode(list.at(i + 1).toObject(), dates);
        if (!job)
            return std::nullopt;
        jobs.insert(key, *job);
    }
    return jobs;
}

// Tries the form encodeList writes first, then parses everything again with numeric dates. A list
// cannot pass both ways unless it is empty, because each job needs a createdAt and that is either
// a string or a number. Damaged input fails twice and returns nullopt.
std::optional<JobMap> JobListCodec::decodeListAnyDates(const QByteArray &bytes)
{
    if (auto jobs = decodeList(bytes, DateForm::iso8601))
        return jobs;
    return decodeList(bytes, DateForm::referenceSeconds);
}

} // namespace brintovale
