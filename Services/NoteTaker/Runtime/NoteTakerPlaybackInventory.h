#pragma once
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDescriptor.h"
#include "Services/NoteTaker/Audio/NoteTakerContinuousAudio.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultRecords.h"

#include <QByteArray>
#include <exception>
#include <optional>
#include <vector>

namespace brintovale {

class NoteTakerVault;

// A fragment folder or continuous-audio folder whose material cannot be played. The
// folder is what the user is offered to inspect; the text is the read issue's.
class NoteTakerPlaybackReadFailure : public std::exception {
public:
    NoteTakerPlaybackReadFailure(QString folder, NoteTakerReadIssue issue)
        : m_folder(std::move(folder)), m_issue(std::move(issue))
    {
    }
    const QString &folder() const { return m_folder; }
    const NoteTakerReadIssue &issue() const { return m_issue; }
    QString localizedDescription() const { return m_issue.message(); }
    const char *what() const noexcept override;

private:
    QString m_folder;
    NoteTakerReadIssue m_issue;
    mutable QByteArray m_what;
};

// A meeting's playable audio as descriptors on its session timeline. Native
// fragments ("audio/microphone", "audio/system": ".caf" files each with a
// ".timing.json" sidecar) win per source; a meeting mapped to older material falls
// back to the evidence folder's fragments, or plays only the evidence's continuous
// tracks when it has them. Nothing is trusted that the files do not confirm: every
// entry of a fragment folder must be a fragment or its sidecar, and each sidecar must
// agree with its audio file. Synchronous; runs on the vault reader.
class NoteTakerPlaybackInventory {
public:
    static constexpr qint64 sidecarLimit = 1048576;
    static constexpr size_t descriptorLimit = 100000;
    // Longest stretch one descriptor covers (a fragment's span, a continuous piece).
    static constexpr double pieceLimit = 10.0;

    // The inventory of the meeting at relativePath in the vault, with its older
    // material looked up afresh.
    static std::vector<MeetingAudioPlaybackDescriptor> meeting(const NoteTakerVault &vault, const QString &relativePath);
    // The same once the meeting and its optional older record are known; workStoreRoot
    // is the root a record without a package of its own is checked under.
    static std::vector<MeetingAudioPlaybackDescriptor> assemble(const NoteTakerMeeting &meeting, const QString &vaultRoot,
                                                               const std::optional<NoteTakerWorkStoreRecord> &record,
                                                               const QString &workStoreRoot,
                                                               size_t limit = descriptorLimit);

    // One fragment folder; a missing folder has no fragments.
    static std::vector<MeetingAudioPlaybackDescriptor> fragments(const QString &folder, NoteTakerAudioSource source,
                                                                const QString &root, size_t limit = descriptorLimit);
    // The continuous tracks of an older "continuous-audio" folder cut into pieces.
    static std::vector<MeetingAudioPlaybackDescriptor> continuous(const QString &folder, const QString &root,
                                                                 size_t limit = descriptorLimit);

    // The native fragments of a meeting folder (both sources, microphone first).
    static std::vector<MeetingAudioPlaybackDescriptor> read(const QString &meetingFolder, const QString &vaultRoot);
    // The audio layer's prepared tracks as the post-meeting pipeline takes them.
    static MeetingPreparedAudio prepared(const NoteTakerContinuousAudio::Result &result);
};

} // namespace brintovale
