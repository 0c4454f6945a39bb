#include "MCP/MCPBridge.h"
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <cmath>
#include <optional>

namespace brintovale_mcp {

namespace {


BridgeError argumentError(const QString &code, const QString &message) { return {code, message, correctRequestAdvice()}; }

QJsonObject prop(std::initializer_list<std::pair<QString, QJsonValue>> members)
{
    QJsonObject o;
    for (const auto &[k, v] : members)
        o.insert(k, v);
    return o;
}

QJsonObject schema(const QJsonObject &properties, const QStringList &required)
{
    return prop({{QStringLiteral("type"), QStringLiteral("object")},
                 {QStringLiteral("properties"), properties},
                 {QStringLiteral("required"), QJsonArray::fromStringList(required)},
                 {QStringLiteral("additionalProperties"), false}});
}

QJsonObject jobIDSchema()
{
    return prop({{QStringLiteral("type"), QStringLiteral("string")},
                 {QStringLiteral("format"), QStringLiteral("uuid")},
                 {QStringLiteral("description"), QStringLiteral("The jobId returned by brintovale_transcribe.")}});
}

QJsonObject tool(const QString &name, const QString &description, const QJsonObject &input, const QJsonObject &hints)
{
    return prop({{QStringLiteral("name"), name},
                 {QStringLiteral("description"), description},
                 {QStringLiteral("inputSchema"), input},
                 {QStringLiteral("outputSchema"), prop({{QStringLiteral("type"), QStringLiteral("object")},
                                                        {QStringLiteral("additionalProperties"), true}})},
                 {QStringLiteral("annotations"), hints}});
}

// A whole JSON number within 64 bits, read without casting the double (a cast of a value
// beyond the range is undefined): Qt answers its default for a fraction or an
// out-of-range value, and two different defaults tell a real answer from the fallback.
std::optional<qint64> wholeNumber(const QJsonValue &v)
{
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        return std::nullopt;
    const qint64 n = v.toInteger(0);
    if (n != v.toInteger(1))
        return std::nullopt;
    return n;
}

qsizetype graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}


} // namespace

const QJsonArray &MCPBridge::tools()
{
    static const QJsonArray list = [] {
        QJsonArray t;
        t.append(tool(QStringLiteral("brintovale_health"),
                      QStringLiteral("Check the running Brintovale app and local model readiness. No audio is submitted."),
                      schema({}, {}),
                      prop({{QStringLiteral("readOnlyHint"), true}, {QStringLiteral("openWorldHint"), false}})));
        t.append(tool(
            QStringLiteral("brintovale_transcribe"),
            QStringLiteral("Queue a local audio/video file for on-device transcription. Returns a jobId without waiting "
                           "for transcription. Choose one stable idempotencyKey per recording and options; reuse it after "
                           "connection timeouts to avoid duplicate jobs. The app preserves audio before queueing. Poll "
                           "brintovale_get_job every 2 seconds; then use brintovale_get_result. Timestamps and slower "
                           "speaker identification are opt-in. This tool never deletes the source audio."),
            schema(prop({{QStringLiteral("filePath"),
                          prop({{QStringLiteral("type"), QStringLiteral("string")},
                                {QStringLiteral("minLength"), 1},
                                {QStringLiteral("pattern"), QStringLiteral("^/")},
                                {QStringLiteral("description"),
                                 QStringLiteral("Absolute audio/video file path on this computer, not a URL.")}})},
                         {QStringLiteral("idempotencyKey"),
                          prop({{QStringLiteral("type"), QStringLiteral("string")},
                                {QStringLiteral("minLength"), 1},
                                {QStringLiteral("maxLength"), 200},
                                {QStringLiteral("description"),
                                 QStringLiteral("Stable unique key for this recording and options; reuse on retry.")}})},
                         {QStringLiteral("includeTimestamps"),
                          prop({{QStringLiteral("type"), QStringLiteral("boolean")}, {QStringLiteral("default"), false}})},
                         {QStringLiteral("identifySpeakers"),
                          prop({{QStringLiteral("type"), QStringLiteral("boolean")},
                                {QStringLiteral("default"), false},
                                {QStringLiteral("description"),
                                 QStringLiteral("Slower speaker identification; implies timestamps.")}})}}),
                   {QStringLiteral("filePath"), QStringLiteral("idempotencyKey")}),
            prop({{QStringLiteral("readOnlyHint"), false},
                  {QStringLiteral("destructiveHint"), false},
                  {QStringLiteral("idempotentHint"), false},
                  {QStringLiteral("openWorldHint"), false}})));
        t.append(tool(
            QStringLiteral("brintovale_get_job"),
            QStringLiteral("Get job status, progress, heartbeat and recovery paths. Completed, failed and cancelled are "
                           "terminal. A failed job returns isError with its recoveryFilePath; retry that audio after "
                           "fixing the cause. Queued jobs can be waiting for foreground recording or dictation to finish: "
                           "keep polling the same job and do not resubmit or cancel the user's work. Poll active jobs no "
                           "faster than every 2 seconds. Use brintovale_get_result for the transcript."),
            schema(prop({{QStringLiteral("jobId"), jobIDSchema()}}), {QStringLiteral("jobId")}),
            prop({{QStringLiteral("readOnlyHint"), true}, {QStringLiteral("openWorldHint"), false}})));
        t.append(tool(
            QStringLiteral("brintovale_get_result"),
            QStringLiteral("Read a completed transcript through MCP. text returns utterance text joined with newlines; "
                           "json returns serialized ASR result including timestamps/speaker labels. Results are paged by "
                           "Unicode scalar offsets: append text pages and follow nextOffset until null; parse JSON only "
                           "after assembling all pages. No file-reading tool is required. Pending jobs return "
                           "result_not_ready; a queued job can be waiting for foreground recording or dictation, so keep "
                           "polling the same job without resubmitting or interrupting the user's active work. Failed jobs "
                           "retain recovery paths."),
            schema(prop({{QStringLiteral("jobId"), jobIDSchema()},
                         {QStringLiteral("format"),
                          prop({{QStringLiteral("type"), QStringLiteral("string")},
                                {QStringLiteral("enum"), QJsonArray{QStringLiteral("text"), QStringLiteral("json")}},
                                {QStringLiteral("default"), QStringLiteral("text")}})},
                         {QStringLiteral("offset"),
                          prop({{QStringLiteral("type"), QStringLiteral("integer")},
                                {QStringLiteral("minimum"), 0},
                                {QStringLiteral("default"), 0}})},
                         {QStringLiteral("maxCharacters"),
                          prop({{QStringLiteral("type"), QStringLiteral("integer")},
                                {QStringLiteral("minimum"), 1},
                                {QStringLiteral("maximum"), 16000},
                                {QStringLiteral("default"), 16000}})}}),
                   {QStringLiteral("jobId")}),
            prop({{QStringLiteral("readOnlyHint"), true}, {QStringLiteral("openWorldHint"), false}})));
        return t;
    }();
    return list;
}

bool MCPBridge::isTool(const QString &name)
{
    for (const QJsonValue &t : tools())
        if (t.toObject().value(QStringLiteral("name")).toString() == name)
            return true;
    return false;
}

QByteArray MCPBridge::compactSorted(const QJsonObject &object)
{
    // QJsonObject iterates its keys sorted and the compact writer leaves "/" unescaped.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject MCPBridge::response(const QJsonObject &object, bool isError)
{
    QJsonObject content;
    content.insert(QStringLiteral("type"), QStringLiteral("text"));
    content.insert(QStringLiteral("text"), QString::fromUtf8(compactSorted(object)));
    QJsonObject result;
    result.insert(QStringLiteral("content"), QJsonArray{content});
    result.insert(QStringLiteral("structuredContent"), object);
    result.insert(QStringLiteral("isError"), isError);
    return result;
}

QJsonObject MCPBridge::errorObject(const BridgeError &e)
{
    QJsonObject o;
    o.insert(QStringLiteral("code"), e.code);
    o.insert(QStringLiteral("error"), e.message);
    o.insert(QStringLiteral("recoverySuggestion"), e.recoverySuggestion);
    return o;
}

QString MCPBridge::scalarSlice(const QString &text, qsizetype offset, qsizetype count, qsizetype *total)
{
    const QList<uint> scalars = text.toUcs4();
    *total = scalars.size();
    if (offset >= scalars.size())
        return QString();
    const qsizetype n = std::min<qsizetype>(count, scalars.size() - offset);
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(scalars.constData() + offset), n);
}

void MCPBridge::call(const QString &name, const QJsonObject &arguments, std::function<void(QJsonObject)> done)
{
    try {
        QStringList allowed;
        for (const QJsonValue &t : tools())
            if (t.toObject().value(QStringLiteral("name")).toString() == name)
                allowed = t.toObject().value(QStringLiteral("inputSchema")).toObject().value(QStringLiteral("properties")).toObject().keys();
        for (auto it = arguments.begin(); it != arguments.end(); ++it)
            if (!allowed.contains(it.key()))
                throw argumentError(QStringLiteral("invalid_arguments"),
                                    QStringLiteral("Unexpected argument. Use the parameters in the tool schema."));
        auto jobPath = [&]() -> QString {
            const QJsonValue id = arguments.value(QStringLiteral("jobId"));
            static const QRegularExpression form(QStringLiteral(
                "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
            if (!id.isString() || !form.match(id.toString()).hasMatch())
                throw argumentError(QStringLiteral("invalid_job_id"),
                                    QStringLiteral("jobId must be the UUID returned by brintovale_transcribe."));
            return QStringLiteral("/api/v1/jobs/") + id.toString().toUpper();
        };
        QString method = QStringLiteral("GET");
        QString path;
        std::optional<QJsonObject> body;
        if (name == QLatin1String("brintovale_health")) {
            path = QStringLiteral("/api/v1/health");
        } else if (name == QLatin1String("brintovale_transcribe")) {
            const QJsonValue file = arguments.value(QStringLiteral("filePath"));
            if (!file.isString() || !file.toString().startsWith(QLatin1Char('/')) || file.toString().contains(QChar(0)))
                throw argumentError(QStringLiteral("invalid_file_path"),
                                    QStringLiteral("filePath must be an absolute local audio/video path."));
            const QJsonValue key = arguments.value(QStringLiteral("idempotencyKey"));
            if (!key.isString() || key.toString().trimmed().isEmpty() || graphemeCount(key.toString()) > 200)
                throw argumentError(QStringLiteral("invalid_arguments"),
                                    QStringLiteral("idempotencyKey is required and must contain 1–200 characters."));
            for (const char *flag : {"includeTimestamps", "identifySpeakers"}) {
                const QJsonValue v = arguments.value(QLatin1String(flag));
                if (!v.isUndefined() && !v.isBool())
                    throw argumentError(QStringLiteral("invalid_arguments"),
                                        QLatin1String(flag) + QStringLiteral(" must be a boolean."));
            }
            method = QStringLiteral("POST");
            path = QStringLiteral("/api/v1/transcribe");
            body = arguments;
        } else if (name == QLatin1String("brintovale_get_job")) {
            path = jobPath();
        } else {
            path = jobPath();
            const QJsonValue format = arguments.value(QStringLiteral("format"));
            const QJsonValue offset = arguments.value(QStringLiteral("offset"));
            const QJsonValue max = arguments.value(QStringLiteral("maxCharacters"));
            const bool badFormat = !format.isUndefined()
                && !(format.isString() && (format.toString() == QLatin1String("text") || format.toString() == QLatin1String("json")));
            const auto offsetNumber = wholeNumber(offset);
            const auto maxNumber = wholeNumber(max);
            const bool badOffset = !offset.isUndefined() && (!offsetNumber || *offsetNumber < 0);
            const bool badMax = !max.isUndefined() && (!maxNumber || *maxNumber < 1 || *maxNumber > 16000);
            if (badFormat || badOffset || badMax)
                throw argumentError(QStringLiteral("invalid_arguments"),
                                    QStringLiteral("Use format text/json, offset >= 0, and maxCharacters between 1 and 16000."));
        }
        m_client.request(method, path, body,
                         [this, name, arguments, done](std::optional<QJsonObject> answer, std::optional<BridgeError> error) {
                             if (error)
                                 return done(response(errorObject(*error), true));
                             try {
                                 shape(name, *answer, arguments, done);
                             } catch (const BridgeError &e) {
                                 done(response(errorObject(e), true));
                             }
                         });
    } catch (const BridgeError &e) {
        done(response(errorObject(e), true));
    } catch (...) {
        done(response(errorObject(BridgeError(QStringLiteral("bridge_failed"),
                                              QStringLiteral("The local MCP adapter could not complete the request."),
                                              QStringLiteral("Check Brintovale and retry with the same idempotencyKey. "
                                                             "The original audio is unchanged."))),
                      true));
    }
}

void MCPBridge::shape(const QString &name, QJsonObject reply, const QJsonObject &arguments,
                      std::function<void(QJsonObject)> done)
{
    if (name == QLatin1String("brintovale_health"))
        return done(response(reply, false));
    if (name == QLatin1String("brintovale_transcribe")) {
        reply.insert(QStringLiteral("nextPollAfterSeconds"), 2);
        return done(response(reply, false));
    }
    const QJsonValue result = reply.take(QStringLiteral("result"));
    const QJsonValue status = reply.value(QStringLiteral("status"));
    const QString word = status.isString() ? status.toString() : QString();
    if (word == QLatin1String("failed") || word == QLatin1String("cancelled") || word == QLatin1String("interrupted")) {
        reply.insert(QStringLiteral("code"), reply.contains(QStringLiteral("errorCode"))
                                                 ? reply.value(QStringLiteral("errorCode"))
                                                 : QJsonValue(word == QLatin1String("failed") ? QStringLiteral("pipeline_failed") : word));
        const QJsonValue source = reply.value(QStringLiteral("sourceFilePath"));
        if (!reply.value(QStringLiteral("recoveryFilePath")).isString() && source.isString()
            && QFileInfo::exists(source.toString()))
            reply.insert(QStringLiteral("recoveryFilePath"), source);
        return done(response(reply, true));
    }
    if (name == QLatin1String("brintovale_get_job")) {
        if (word != QLatin1String("completed"))
            reply.insert(QStringLiteral("nextPollAfterSeconds"), 2);
        return done(response(reply, false));
    }
    if (word != QLatin1String("completed")) {
        reply.insert(QStringLiteral("code"), QStringLiteral("result_not_ready"));
        reply.insert(QStringLiteral("nextPollAfterSeconds"), 2);
        if (word == QLatin1String("queued")) {
            reply.insert(QStringLiteral("error"),
                         QStringLiteral("This job is queued and waiting to start. It may be waiting for another imported "
                                        "job, foreground recording/dictation, or audio storage maintenance. Check "
                                        "progressDescription and agentMessage for details."));
            reply.insert(QStringLiteral("recoverySuggestion"),
                         QStringLiteral("Keep polling brintovale_get_job, then read the result when completed. Do not "
                                        "resubmit or interrupt the user's active recording or dictation."));
        } else {
            reply.insert(QStringLiteral("error"), QStringLiteral("Transcription is still running."));
            reply.insert(QStringLiteral("recoverySuggestion"),
                         QStringLiteral("Poll brintovale_get_job, then read the result when completed."));
        }
        return done(response(reply, true));
    }
    if (!result.isObject() || result.toObject().isEmpty() || !result.toObject().value(QStringLiteral("utterances")).isArray()) {
        reply.insert(QStringLiteral("code"), QStringLiteral("result_unavailable"));
        reply.insert(QStringLiteral("error"), QStringLiteral("The job has no inline transcript."));
        reply.insert(QStringLiteral("recoverySuggestion"),
                     QStringLiteral("Open the outputMarkdownPath or outputJSONPath in Brintovale. The output files and "
                                    "original audio are unchanged."));
        return done(response(reply, true));
    }
    const QString format = arguments.value(QStringLiteral("format")).toString(QStringLiteral("text"));
    const qsizetype offset = qsizetype(wholeNumber(arguments.value(QStringLiteral("offset"))).value_or(0));
    const qsizetype max = qsizetype(wholeNumber(arguments.value(QStringLiteral("maxCharacters"))).value_or(16000));
    QString full;
    if (format == QLatin1String("json")) {
        full = QString::fromUtf8(compactSorted(result.toObject()));
    } else {
        QStringList texts;
        for (const QJsonValue &u : result.toObject().value(QStringLiteral("utterances")).toArray())
            if (u.isObject() && u.toObject().value(QStringLiteral("text")).isString())
                texts.append(u.toObject().value(QStringLiteral("text")).toString());
        full = texts.join(QLatin1Char('\n'));
    }
    qsizetype total = 0;
    const QString page = scalarSlice(full, offset, max, &total);
    if (offset > total)
        throw argumentError(QStringLiteral("invalid_arguments"), QStringLiteral("offset exceeds totalCharacters."));
    const qsizetype pageLength = page.toUcs4().size();
    reply.insert(QStringLiteral("format"), format);
    reply.insert(QStringLiteral("text"), page);
    reply.insert(QStringLiteral("offset"), double(offset));
    reply.insert(QStringLiteral("totalCharacters"), double(total));
    reply.insert(QStringLiteral("nextOffset"), offset + pageLength < total ? QJsonValue(double(offset + pageLength)) : QJsonValue());
    done(response(reply, false));
}

} // namespace brintovale_mcp
