#pragma once
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceSnapshot.h"
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultRecords.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>

namespace brintovale {

// The one object through which the note-taker touches a vault folder: the canonical
// root and its standard folders, meeting creation, listing and opening. Synchronous;
// the runtime's vault-reader actor owns it and runs one operation at a time.
class NoteTakerVault {
public:
    using Failure = NoteTakerVaultFailure;
    using AudioSource = NoteTakerAudioSource;
    using Meeting = NoteTakerMeeting;
    using RecordingState = NoteTakerRecordingState;
    using CalendarAssociation = NoteTakerCalendarAssociation;
    using WorkStoreMeetingMeta = NoteTakerWorkStoreMeetingMeta;
    using WorkStoreRecord = NoteTakerWorkStoreRecord;
    using SynchronizationOverride = std::function<void(const QString &)>;

    enum class Layout { normal, development };
    enum class RootAccess { prepare, existing };

    // root must be a file URL. timeZone stands for the calendar: the folder-name dates
    // are written and read in it.
    NoteTakerVault(const QUrl &root, Layout layout = Layout::normal, QTimeZone timeZone = QTimeZone::systemTimeZone(),
                   SynchronizationOverride synchronizationOverride = {},
                   std::optional<QString> workStoreBase = std::nullopt, RootAccess rootAccess = RootAccess::prepare);

    const QString &root() const { return m_root; }
    Layout layout() const { return m_layout; }
    const QString &workStoreBaseOverride() const { return m_workStoreBase; }
    const std::map<QString, NoteTakerReadIssue> &recoveryIssues() const { return m_recoveryIssues; }

    // "Brintovale/WorkStore" in the user's Application Support folder.
    static QString workStoreBase();

    NoteTakerLegacyEvidenceSnapshot readSnapshot(const std::optional<NoteTakerLegacyEvidenceSnapshot> &given) const;

    Meeting createMeeting(const QString &title, const QDateTime &createdAt, const QString &state,
                          std::optional<double> duration = std::nullopt,
                          const std::optional<CalendarAssociation> &calendarAssociation = std::nullopt);

    // A creation in two steps, for a caller that must not wait for a slow share: the
    // plan names the folder and every path the meeting will have, reading only (a name
    // taken already is a collision); the build writes it all and renames it into place,
    // failing with a collision when the name was taken meanwhile. The build touches
    // nothing but the standard folders and its own meeting, so a copy of the vault may
    // run it on another thread beside the vault's other work.
    struct PlannedMeeting {
        QString name;    // the folder's name under "raw/meetings"
        Meeting meeting; // as the build leaves it
    };
    PlannedMeeting planMeeting(const QString &title, const QDateTime &createdAt, const QString &state,
                               std::optional<double> duration = std::nullopt,
                               const std::optional<CalendarAssociation> &calendarAssociation = std::nullopt) const;
    Meeting buildMeeting(const PlannedMeeting &plan) const;

    // The meetings under "raw/meetings", newest folder name first; per-folder problems
    // land in recoveryIssues() keyed by the folder's relative path.
    std::vector<Meeting> listMeetings(const std::optional<NoteTakerLegacyEvidenceSnapshot> &legacySnapshot);

    // Removes what crashed saves and creations left (NoteTakerLeftoverSweep) among entries
    // last changed before `before`; the first listing does it for what is older than this
    // process. Returns how many were removed.
    int sweepLeftovers(const QDateTime &before);

    // A meeting folder as the list names it (title and date from its recording state,
    // else from its name), read without its note file: for a folder whose note.md went.
    // Only the path, folder, title, date and state are filled in. Nothing for a path that
    // is not a meeting folder of the vault, or one reached through a link.
    std::optional<Meeting> withoutNote(const QString &relativePath) const;

    Meeting open(const QString &relativePath, bool inTrash = false,
                 const std::optional<NoteTakerLegacyEvidenceSnapshot> &legacySnapshot = std::nullopt,
                 bool allowCompatibilityIssue = false) const;

    // Creates one directory level when missing, checks it, syncs it and its parent.
    void prepareDirectoryComponent(const QString &url, bool sync = true) const;
    // Syncs the folders (each once, side by side) and rethrows the first failure in list
    // order; with a synchronization override, one after the other as listed.
    void synchronizeDirectories(const QStringList &urls) const;
    // Runs the steps side by side and rethrows the first failure in their order; with a
    // synchronization override, one after the other.
    void runTogether(std::vector<std::function<void()>> steps) const;
    // Makes a written file durable: the file, then its folder.
    void synchronize(const QString &url) const;
    void synchronizeDirectory(const QString &url) const;

    // Folder-name date ("yyyy-MM-dd_HH-mm-ss") in the vault's time zone.
    QString folderDate(const QDateTime &date) const;
    std::optional<QDateTime> parseFolderDate(const QString &text) const;

    static QString slug(const QString &title);
    static QString truncateUTF8(const QString &text, int maximumBytes);
    static QByteArray frontmatter(const QString &title, const QDateTime &createdAt);

private:
    struct MeetingIdentity {
        QString title;
        QDateTime createdAt;
        QString state;
        std::optional<double> duration;
        std::optional<CalendarAssociation> calendarAssociation;
    };

    static QString canonicalRoot(const QUrl &root);
    void prepareRoot() const;
    std::vector<Meeting> listMeetings(const QString &in, const QString &issuePrefix,
                                      const std::optional<NoteTakerLegacyEvidenceSnapshot> &legacySnapshot);
    Meeting finalizedNativeMeeting(const QString &relativePath) const;
    Meeting buildPreparedMeeting(const PlannedMeeting &plan) const;
    MeetingIdentity meetingIdentity(const QString &folder, const QString &stateURL, const QString &leafName,
                                    const std::optional<WorkStoreRecord> &workStore) const;
    QString evidenceDirectory(const std::optional<QString> &localRoot, bool hasLocalMaterial,
                              const std::optional<QString> &legacy, const QString &migrated) const;
    QDateTime fallbackCreatedDate(const QString &leafName, const QString &folder) const;
    void writeNew(const QString &url, const QByteArray &bytes) const;

    QString m_root;
    Layout m_layout;
    QTimeZone m_timeZone;
    SynchronizationOverride m_synchronizationOverride;
    QString m_workStoreBase;
    std::map<QString, NoteTakerReadIssue> m_recoveryIssues;
    bool m_leftoversSwept = false;
};

} // namespace brintovale
