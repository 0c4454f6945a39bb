/*
 * Turns a history record into a JSON object and back, and its enums into the texts stored there.
 * Writing leaves out absent optional fields and replaces numbers JSON cannot hold, while reading
 * takes one key after another and gives up at the first required or typed field that does not fit.
 * The last few recovery fields are read leniently, and an outcome once kept only as words is
 * turned back into data. Nothing is shared between calls, so the stored texts are the only
 * contract: each written text must be one the matching reader knows.
 */
#include "Services/History/TranscriptionRecord.h"

#include "Platform/Core/JsonInteger.h"
#include "Platform/Core/UnicodeText.h"

#include <array>
#include <cmath>
#include <utility>

namespace brintovale {

namespace {

// The time goes to UTC first because the Z in the pattern is only a quoted letter, not a computed
// offset. Fractions are dropped: 10:00:05.700 at +08:00 is written as 02:00:05Z, so a time with
// milliseconds does not compare equal after a round trip.
QString isoSeconds(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> parseIso(const QString &text)
{
    // RFC 3339 in UTC with whole seconds, as written; an offset form is accepted too.
    QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    // The written form yyyy-MM-ddTHH:mm:ssZ has 20 characters. The same text without its Z has 19
    // and is refused here, since Qt would read it as local time; a bare date falls out the same
    // way.
    if (!t.isValid() || text.size() < 20)
        return std::nullopt;
    return t.toUTC();
}

} // namespace

// QUuid writes its digits in lower case, so the upper case has to be made here.
QString upperUUIDString(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString recoveryDispositionRawValue(RecoveryDisposition disposition)
{
    return disposition == RecoveryDisposition::background ? QStringLiteral("background") : QStringLiteral("attention");
}

// The match is exact, including case. fromJson refuses the whole record when this gives nothing
// for a text that is present.
std::optional<RecoveryDisposition> recoveryDispositionFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("background")) return RecoveryDisposition::background;
    if (raw == QLatin1String("attention")) return RecoveryDisposition::attention;
    return std::nullopt;
}

// These texts are the stored format, so changing one makes files already written with it
// unreadable. The switch has no default, which lets a compiler warn when a new state has no text.
QString TranscriptionRecord::rawValue(RecordState state)
{
    switch (state) {
    case RecordState::archived: return QStringLiteral("archived");
    case RecordState::transcribed: return QStringLiteral("transcribed");
    case RecordState::processed: return QStringLiteral("processed");
    case RecordState::pendingDelivery: return QStringLiteral("pendingDelivery");
    case RecordState::delivered: return QStringLiteral("delivered");
    case RecordState::failed: return QStringLiteral("failed");
    case RecordState::cancelled: return QStringLiteral("cancelled");
    }
    return {};
}

QString TranscriptionRecord::rawValue(DeliveryMethod method)
{
    switch (method) {
    case DeliveryMethod::directTextField: return QStringLiteral("directTextField");
    case DeliveryMethod::pasteCGEvent: return QStringLiteral("pasteCGEvent");
    case DeliveryMethod::pasteAppleScript: return QStringLiteral("pasteAppleScript");
    case DeliveryMethod::clipboardOnly: return QStringLiteral("clipboardOnly");
    case DeliveryMethod::notification: return QStringLiteral("notification");
    }
    return {};
}

// Searches by way of rawValue, so that each text is spelled in one place only. A new state must
// join this list as well: otherwise toJson would write it and fromJson would then refuse the
// record as having an unknown state.
std::optional<TranscriptionRecord::RecordState> TranscriptionRecord::recordStateFromRawValue(const QString &raw)
{
    for (auto s : {RecordState::archived, RecordState::transcribed, RecordState::processed, RecordState::pendingDelivery,
                   RecordState::delivered, RecordState::failed, RecordState::cancelled})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

// Works as recordStateFromRawValue does, with the same duty to extend the list for a new method.
std::optional<TranscriptionRecord::DeliveryMethod> TranscriptionRecord::deliveryMethodFromRawValue(const QString &raw)
{
    for (auto m : {DeliveryMethod::directTextField, DeliveryMethod::pasteCGEvent, DeliveryMethod::pasteAppleScript,
                   DeliveryMethod::clipboardOnly, DeliveryMethod::notification})
        if (rawValue(m) == raw)
            return m;
    return std::nullopt;
}

qsizetype TranscriptionRecord::charCount() const
{
    // Presence decides, not length: a delivered text that is present but empty counts 0, even if a
    // processed or raw text has characters.
    if (finalDeliveredText) return UnicodeText::characterCount(*finalDeliveredText);
    if (processedText) return UnicodeText::characterCount(*processedText);
    if (rawTranscript) return UnicodeText::characterCount(*rawTranscript);
    return 0;
}

namespace {

// Declared ahead because arrays and values call each other while walking nested JSON.
QJsonValue finiteValue(const QString &key, const QJsonValue &v);

// Elements have no key of their own, so an infinite number directly inside an array becomes 0,
// even if the array itself is stored under "confidence".
QJsonArray finiteArray(const QJsonArray &a)
{
    QJsonArray out;
    for (const QJsonValue &v : a)
        out.append(finiteValue(QString(), v));
    return out;
}

// Walks the value to its full depth and returns a copy in which only non-finite numbers are
// replaced. Strings, booleans, nulls and finite numbers come back unchanged. The key is passed
// along because the replacement depends on it.
QJsonValue finiteValue(const QString &key, const QJsonValue &v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d))
            return v;
        // Plus infinity becomes 1; minus infinity becomes 0, and so does NaN, since comparing it
        // with 0 is false.
        if (key == QLatin1String("confidence"))
            return d > 0 ? 1.0 : 0.0;
        return 0.0;
    }
    if (v.isArray())
        return finiteArray(v.toArray());
    if (v.isObject()) {
        // A copy is edited, so the caller's object stays as it was. Only values are assigned and
        // no key is added or removed, which keeps the iterator valid.
        QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            it.value() = finiteValue(it.key(), it.value());
        return o;
    }
    return v;
}

// Earlier versions kept a terminal's outcome only as the words of the row's reason.
std::optional<TerminalDeliveryResult> legacyTerminalDeliveryResult(const QString &reason)
{
    using R = TerminalDeliveryResult;
    // These are sentences found in stored records and are compared whole, so they must stay
    // exactly as they are even if the wording shown to users changes.
    static const std::array<std::pair<QString, R>, 4> words{{
        {QStringLiteral("已粘贴，未确认"), R::pastedNotConfirmed},
        {QStringLiteral("终端正在等待密码，未粘贴，已复制到剪贴板"), R::refusedSecret},
        {QStringLiteral("看不到终端正在等待的输入，未粘贴，已复制到剪贴板"), R::refusedUnseen},
        {QStringLiteral("键盘被其他程序独占（如 xterm 安全键盘），未粘贴，已复制到剪贴板"), R::refusedKeyboardHeld},
    }};
    for (const auto &[text, result] : words)
        if (reason == text)
            return result;
    return std::nullopt;
}

} // namespace

QJsonObject TranscriptionRecord::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), upperUUIDString(id));
    o.insert(QStringLiteral("timestamp"), isoSeconds(timestamp));
    // The qualification is needed: inside the class, the member overloads of rawValue hide the
    // namespace function that takes a mode.
    o.insert(QStringLiteral("mode"), brintovale::rawValue(mode));
    o.insert(QStringLiteral("modelName"), modelName);
    if (audioRelativePath) o.insert(QStringLiteral("audioRelativePath"), *audioRelativePath);
    // Without this check a NaN duration would be written as null. Leaving the key out reads back
    // the same way, as no duration.
    if (audioDurationSeconds && std::isfinite(*audioDurationSeconds))
        o.insert(QStringLiteral("audioDurationSeconds"), *audioDurationSeconds);
    if (rawTranscript) o.insert(QStringLiteral("rawTranscript"), *rawTranscript);
    if (utterances) o.insert(QStringLiteral("utterances"), finiteArray(*utterances));
    if (processedText) o.insert(QStringLiteral("processedText"), *processedText);
    if (finalDeliveredText) o.insert(QStringLiteral("finalDeliveredText"), *finalDeliveredText);
    o.insert(QStringLiteral("state"), rawValue(state));
    if (deliveryMethod) o.insert(QStringLiteral("deliveryMethod"), rawValue(*deliveryMethod));
    if (errorMessage) o.insert(QStringLiteral("errorMessage"), *errorMessage);
    o.insert(QStringLiteral("retryCount"), retryCount);
    if (recoveryDisposition)
        o.insert(QStringLiteral("recoveryDisposition"), recoveryDispositionRawValue(*recoveryDisposition));
    if (recoveryReason) o.insert(QStringLiteral("recoveryReason"), *recoveryReason);
    if (recoveryReasonCause) o.insert(QStringLiteral("recoveryReasonCause"), *recoveryReasonCause);
    if (terminalDeliveryResult)
        o.insert(QStringLiteral("terminalDeliveryResult"), terminalDeliveryResultRawValue(*terminalDeliveryResult));
    return o;
}

// Fills a local record and returns it only at the end, so a caller never gets a half-read one.
// `error` may be null and is not touched on success. Keys not asked for here are ignored.
std::optional<TranscriptionRecord> TranscriptionRecord::fromJson(const QJsonObject &o, QString *error)
{
    auto fail = [&](const QString &why) -> std::optional<TranscriptionRecord> {
        if (error) *error = why;
        return std::nullopt;
    };
    // A missing key and a null are not strings either, so they fail too. `out` keeps its old value
    // on failure.
    auto requiredString = [&](const char *key, QString &out) {
        const auto v = o.value(QLatin1String(key));
        if (!v.isString()) return false;
        out = v.toString();
        return true;
    };
    // A missing key or a null gives nothing; any other non-string is a type error.
    auto optionalString = [&](const char *key, std::optional<QString> &out) {
        const auto v = o.value(QLatin1String(key));
        // `out` is left as it was, not cleared, which matters to callers that use one variable for
        // several keys.
        if (v.isUndefined() || v.isNull()) return true;
        if (!v.isString()) return false;
        out = v.toString();
        return true;
    };

    TranscriptionRecord r;
    QString text;
    if (!requiredString("id", text)) return fail(QStringLiteral("missing or invalid key id"));
    r.id = QUuid::fromString(text);
    // QUuid::fromString gives the null id both for malformed text and for the all-zero UUID.
    // Comparing the text tells them apart, so that only the proper zero form passes.
    if (r.id.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return fail(QStringLiteral("id is not a UUID"));
    if (!requiredString("timestamp", text)) return fail(QStringLiteral("missing or invalid key timestamp"));
    auto time = parseIso(text);
    if (!time) return fail(QStringLiteral("timestamp is not an ISO 8601 date"));
    r.timestamp = *time;
    if (!requiredString("mode", text)) return fail(QStringLiteral("missing or invalid key mode"));
    auto mode = dictationModeFromRawValue(text);
    if (!mode) return fail(QStringLiteral("unknown mode ") + text);
    r.mode = *mode;
    if (!requiredString("modelName", r.modelName)) return fail(QStringLiteral("missing or invalid key modelName"));
    if (!optionalString("audioRelativePath", r.audioRelativePath)) return fail(QStringLiteral("invalid audioRelativePath"));
    {
        const auto v = o.value(QLatin1String("audioDurationSeconds"));
        if (!v.isUndefined() && !v.isNull()) {
            if (!v.isDouble()) return fail(QStringLiteral("invalid audioDurationSeconds"));
            r.audioDurationSeconds = v.toDouble();
        }
    }
    if (!optionalString("rawTranscript", r.rawTranscript)) return fail(QStringLiteral("invalid rawTranscript"));
    {
        const auto v = o.value(QLatin1String("utterances"));
        if (!v.isUndefined() && !v.isNull()) {
            if (!v.isArray()) return fail(QStringLiteral("invalid utterances"));
            r.utterances = v.toArray();
        }
    }
    if (!optionalString("processedText", r.processedText)) return fail(QStringLiteral("invalid processedText"));
    if (!optionalString("finalDeliveredText", r.finalDeliveredText)) return fail(QStringLiteral("invalid finalDeliveredText"));
    if (!requiredString("state", text)) return fail(QStringLiteral("missing or invalid key state"));
    auto state = recordStateFromRawValue(text);
    if (!state) return fail(QStringLiteral("unknown state ") + text);
    r.state = *state;
    std::optional<QString> raw;
    if (!optionalString("deliveryMethod", raw)) return fail(QStringLiteral("invalid deliveryMethod"));
    if (raw) {
        r.deliveryMethod = deliveryMethodFromRawValue(*raw);
        // An unknown method refuses the record instead of passing as no method, which would lose
        // the stored value at the next write.
        if (!r.deliveryMethod) return fail(QStringLiteral("unknown deliveryMethod ") + *raw);
    }
    if (!optionalString("errorMessage", r.errorMessage)) return fail(QStringLiteral("invalid errorMessage"));
    {
        const auto v = o.value(QLatin1String("retryCount"));
        // Checked apart from the conversion below, so that the message tells an absent or
        // non-numeric count from a number that jsonInteger does not accept.
        if (!v.isDouble()) return fail(QStringLiteral("missing or invalid key retryCount"));
        const auto count = jsonInteger(v, 0);
        if (!count) return fail(QStringLiteral("retryCount is not a whole number in range"));
        r.retryCount = *count;
    }
    // Clears the delivery method's text. Without this, a record with deliveryMethod "notification"
    // and no recoveryDisposition would still hold "notification" here and be refused as an unknown
    // disposition.
    raw.reset();
    if (!optionalString("recoveryDisposition", raw)) return fail(QStringLiteral("invalid recoveryDisposition"));
    if (raw) {
        r.recoveryDisposition = recoveryDispositionFromRawValue(*raw);
        if (!r.recoveryDisposition) return fail(QStringLiteral("unknown recoveryDisposition ") + *raw);
    }
    // Only what a row shows: a value of another type is left out, never a reason to
    // lose the record.
    if (!optionalString("recoveryReason", r.recoveryReason)) r.recoveryReason.reset();
    if (!optionalString("recoveryReasonCause", r.recoveryReasonCause)) r.recoveryReasonCause.reset();
    raw.reset();
    if (optionalString("terminalDeliveryResult", raw) && raw)
        r.terminalDeliveryResult = terminalDeliveryResultFromRawValue(*raw);
    // Must follow the reading of recoveryReason, and applies only if the field itself gave no
    // result. A record whose reason is "已粘贴，未确认" gets pastedNotConfirmed and keeps its reason, so
    // the next toJson writes the outcome as data too.
    if (!r.terminalDeliveryResult && r.recoveryReason)
        r.terminalDeliveryResult = legacyTerminalDeliveryResult(*r.recoveryReason);
    return r;
}

} // namespace brintovale
