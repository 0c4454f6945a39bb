#pragma once
#include <QDateTime>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

namespace brintovale {

// The two audio sources of a meeting, in canonical order; the raw texts are also the
// names of a native meeting's audio folders below "audio".
enum class NoteTakerAudioSource { microphone, system };
QString audioSourceRawValue(NoteTakerAudioSource source);
std::optional<NoteTakerAudioSource> audioSourceFromRawValue(const QString &text);
inline constexpr NoteTakerAudioSource kNoteTakerAudioSources[] = {NoteTakerAudioSource::microphone,
                                                                  NoteTakerAudioSource::system};

struct GoogleCalendarAttendee {
    QString email;
    std::optional<QString> displayName;
    bool isCurrentUser = false;

    const QString &id() const { return email; }
    bool operator==(const GoogleCalendarAttendee &) const = default;

    QJsonObject toJson() const;
    static GoogleCalendarAttendee fromJson(const QJsonObject &o);
};

struct NoteTakerCalendarAssociation {
    QString provider;
    std::optional<QUuid> accountID;
    QString eventID;
    QDateTime start;
    QDateTime end;
    QString timeZoneIdentifier;
    std::optional<QString> meetingURL;
    std::optional<QString> calendarURL;
    std::optional<std::vector<GoogleCalendarAttendee>> attendees;
    std::optional<QString> eventTitle;

    bool operator==(const NoteTakerCalendarAssociation &) const = default;

    QJsonObject toJson() const;
    static NoteTakerCalendarAssociation fromJson(const QJsonObject &o);
};

// The content of "recording.json".
struct NoteTakerRecordingState {
    QDateTime createdAt;
    QString title;
    QString state;
    std::optional<double> duration;
    std::optional<NoteTakerCalendarAssociation> calendarAssociation;

    bool operator==(const NoteTakerRecordingState &) const = default;

    // Compact JSON, "/" written as "\/", absent fields left out. Throws
    // NoteTakerDecodingError for a duration that is not a finite number.
    QByteArray encoded() const;
    static NoteTakerRecordingState decode(const QByteArray &bytes);
    static NoteTakerRecordingState fromJson(const QJsonObject &o);
};

// The content of one legacy "meta.json"; every field optional.
struct NoteTakerWorkStoreMeetingMeta {
    struct Recording {
        std::optional<QDateTime> createdAt;
        std::optional<QString> title;
        std::optional<QString> state;
        std::optional<double> duration;
        std::optional<NoteTakerCalendarAssociation> calendarAssociation;

        bool operator==(const Recording &) const = default;
        static Recording fromJson(const QJsonObject &o);
    };

    std::optional<QString> meetingUUID;
    std::optional<QString> vaultPath;
    std::optional<Recording> recording;

    static NoteTakerWorkStoreMeetingMeta decode(const QByteArray &bytes);
};

// One meeting folder as the vault returns it.
struct NoteTakerMeeting {
    QString relativePath;
    QString folderURL;
    QString noteURL;
    QString transcriptURL;
    QString rawASRDirectoryURL;
    QString microphoneDirectoryURL;
    QString systemDirectoryURL;
    QString recordingStateURL;
    QString title;
    QDateTime createdAt;
    QString state;
    std::optional<double> duration;
    std::optional<NoteTakerCalendarAssociation> calendarAssociation;

    bool operator==(const NoteTakerMeeting &) const = default;
};

// The tie of a vault meeting to material of the older meeting store.
struct NoteTakerWorkStoreRecord {
    enum class Origin { localPackage, workStore };

    std::optional<QUuid> meetingUUID;
    std::optional<NoteTakerWorkStoreMeetingMeta::Recording> recording;
    QString metaURL;
    QString finalURL;
    QString evidenceArtifactURL;
    QString evidenceURL;
    std::optional<QString> localPackageRoot;
    QSet<QString> localSourceMembers;
    std::optional<QString> originalSourceRoot;

    Origin origin() const { return localPackageRoot ? Origin::localPackage : Origin::workStore; }
    bool operator==(const NoteTakerWorkStoreRecord &) const = default;
};

} // namespace brintovale
