/*
 * Converts the meeting records to and from JSON with the helpers of notetaker::json. Decoding
 * parses the bytes into one object, from which each fromJson takes its fields by key, passing
 * nested objects on to the nested type. Writing runs the other way, and an optional field without
 * a value gets no key. Dates pass through referenceSeconds and dateFromReferenceSeconds, so these
 * two must stay each other's inverse.
 */
#include "Services/NoteTaker/Vault/NoteTakerVaultRecords.h"

#include "Services/NoteTaker/Vault/NoteTakerJson.h"

#include <QJsonArray>
#include <QUrl>
#include <cmath>

namespace brintovale {

using namespace notetaker::json;

QString audioSourceRawValue(NoteTakerAudioSource source)
{
    // Whatever is not the microphone comes out as "system", so a third source would need its own
    // branch here and in audioSourceFromRawValue.
    return source == NoteTakerAudioSource::microphone ? QStringLiteral("microphone") : QStringLiteral("system");
}

// The match is exact and case-sensitive: "Microphone" gives nullopt, which callers must handle.
std::optional<NoteTakerAudioSource> audioSourceFromRawValue(const QString &text)
{
    if (text == QLatin1String("microphone"))
        return NoteTakerAudioSource::microphone;
    if (text == QLatin1String("system"))
        return NoteTakerAudioSource::system;
    return std::nullopt;
}

namespace {

std::optional<QString> optionalUrl(const QJsonObject &o, const QString &key)
{
    auto text = optionalString(o, key);
    if (!text)
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (text->isEmpty() || !url.isValid())
        throw NoteTakerDecodingError(QStringLiteral("dataCorrupted: \"%1\" is not a URL").arg(key));
    return text;
}

} // namespace

QJsonObject GoogleCalendarAttendee::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("email"), email);
    if (displayName)
        o.insert(QStringLiteral("displayName"), *displayName);
    o.insert(QStringLiteral("isCurrentUser"), isCurrentUser);
    return o;
}

GoogleCalendarAttendee GoogleCalendarAttendee::fromJson(const QJsonObject &o)
{
    // The values fill the struct by position, so they must keep the order in which its fields are
    // declared.
    return {requiredString(o, QStringLiteral("email")), optionalString(o, QStringLiteral("displayName")),
            requiredBool(o, QStringLiteral("isCurrentUser"))};
}

QJsonObject NoteTakerCalendarAssociation::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("provider"), provider);
    if (accountID)
        o.insert(QStringLiteral("accountID"), uuidText(*accountID));
    o.insert(QStringLiteral("eventID"), eventID);
    o.insert(QStringLiteral("start"), referenceSeconds(start));
    o.insert(QStringLiteral("end"), referenceSeconds(end));
    o.insert(QStringLiteral("timeZoneIdentifier"), timeZoneIdentifier);
    if (meetingURL)
        o.insert(QStringLiteral("meetingURL"), *meetingURL);
    if (calendarURL)
        o.insert(QStringLiteral("calendarURL"), *calendarURL);
    // An empty list is written as an empty array and a missing list as no key, which keeps "nobody
    // invited" apart from "not known".
    if (attendees) {
        QJsonArray a;
        for (const auto &attendee : *attendees)
            a.append(attendee.toJson());
        o.insert(QStringLiteral("attendees"), a);
    }
    if (eventTitle)
        o.insert(QStringLiteral("eventTitle"), *eventTitle);
    return o;
}

NoteTakerCalendarAssociation NoteTakerCalendarAssociation::fromJson(const QJsonObject &o)
{
    NoteTakerCalendarAssociation c;
    c.provider = requiredString(o, QStringLiteral("provider"));
    // The account may be absent, but text that is there has to pass as a UUID.
    if (auto account = optionalString(o, QStringLiteral("accountID")))
        c.accountID = requiredUuidText(*account, QStringLiteral("accountID"));
    c.eventID = requiredString(o, QStringLiteral("eventID"));
    c.start = dateFromReferenceSeconds(requiredNumber(o, QStringLiteral("start")));
    c.end = dateFromReferenceSeconds(requiredNumber(o, QStringLiteral("end")));
    c.timeZoneIdentifier = requiredString(o, QStringLiteral("timeZoneIdentifier"));
    // The URL check happens on reading only; toJson copies both texts as they are. Code that fills
    // them must set non-empty, strictly valid URLs, or the written record cannot be read back.
    c.meetingURL = optionalUrl(o, QStringLiteral("meetingURL"));
    c.calendarURL = optionalUrl(o, QStringLiteral("calendarURL"));
    if (auto a = optionalArray(o, QStringLiteral("attendees"))) {
        std::vector<GoogleCalendarAttendee> list;
        // One bad attendee throws out of the whole association, so a shortened list is never
        // returned.
        for (const auto &v : *a)
            list.push_back(GoogleCalendarAttendee::fromJson(objectElement(v, QStringLiteral("attendees"))));
        c.attendees = std::move(list);
    }
    c.eventTitle = optionalString(o, QStringLiteral("eventTitle"));
    return c;
}

QByteArray NoteTakerRecordingState::encoded() const
{
    // JSON has no number for NaN or infinity, so such a duration is stopped before any bytes are
    // made. Zero and negative values pass.
    if (duration && !std::isfinite(*duration))
        throw NoteTakerDecodingError(QStringLiteral("invalidValue: \"duration\" is not a finite number"));
    QJsonObject o;
    o.insert(QStringLiteral("createdAt"), referenceSeconds(createdAt));
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("state"), state);
    if (duration)
        o.insert(QStringLiteral("duration"), *duration);
    if (calendarAssociation)
        o.insert(QStringLiteral("calendarAssociation"), calendarAssociation->toJson());
    return write(o);
}

NoteTakerRecordingState NoteTakerRecordingState::fromJson(const QJsonObject &o)
{
    NoteTakerRecordingState r;
    // Creation date, title and state are required here, unlike in the legacy Recording below.
    r.createdAt = dateFromReferenceSeconds(requiredNumber(o, QStringLiteral("createdAt")));
    r.title = requiredString(o, QStringLiteral("title"));
    r.state = requiredString(o, QStringLiteral("state"));
    r.duration = optionalNumber(o, QStringLiteral("duration"));
    if (auto c = optionalObject(o, QStringLiteral("calendarAssociation")))
        r.calendarAssociation = NoteTakerCalendarAssociation::fromJson(*c);
    return r;
}

NoteTakerRecordingState NoteTakerRecordingState::decode(const QByteArray &bytes)
{
    return fromJson(parseObject(bytes));
}

NoteTakerWorkStoreMeetingMeta::Recording NoteTakerWorkStoreMeetingMeta::Recording::fromJson(const QJsonObject &o)
{
    Recording r;
    // A missing date stays nullopt instead of turning into some default date, so the caller can
    // tell that it has to look elsewhere.
    if (auto d = optionalNumber(o, QStringLiteral("createdAt")))
        r.createdAt = dateFromReferenceSeconds(*d);
    r.title = optionalString(o, QStringLiteral("title"));
    r.state = optionalString(o, QStringLiteral("state"));
    r.duration = optionalNumber(o, QStringLiteral("duration"));
    // The association itself may be missing, but one that is present must have its own required
    // fields, or decoding the whole meta fails.
    if (auto c = optionalObject(o, QStringLiteral("calendarAssociation")))
        r.calendarAssociation = NoteTakerCalendarAssociation::fromJson(*c);
    return r;
}

NoteTakerWorkStoreMeetingMeta NoteTakerWorkStoreMeetingMeta::decode(const QByteArray &bytes)
{
    const QJsonObject o = parseObject(bytes);
    NoteTakerWorkStoreMeetingMeta m;
    // The id stays plain text here, so a malformed one does not fail the decoding; its user has to
    // parse it.
    m.meetingUUID = optionalString(o, QStringLiteral("meetingUUID"));
    m.vaultPath = optionalString(o, QStringLiteral("vaultPath"));
    if (auto r = optionalObject(o, QStringLiteral("recording")))
        m.recording = Recording::fromJson(*r);
    return m;
}

} // namespace brintovale
