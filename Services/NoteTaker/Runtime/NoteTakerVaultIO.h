#pragma once
#include "Platform/Core/SerialExecutor.h"
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDescriptor.h"
#include "Services/NoteTaker/Audio/NoteTakerContinuousAudio.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerDraftRenderer.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerTranscriptPublisher.h"
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QFuture>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace brintovale {

// The kinds of vault work the runtime's reader reports to its hook, each before it
// starts; tests watch the order, the application passes a hook that does nothing.
// `make` (the writes of a planned new note) is reported off the reader, on the thread
// that makes the folder, so a hook may be called from two threads.
enum class NoteTakerIOOperation { scan, open, create, playback, semantic, make };

// The read-only texts of an opened recorded meeting.
struct NoteTakerArchivedText {
    QString path;
    QString notes;
    QString transcript;
    bool operator==(const NoteTakerArchivedText &) const = default;
};

// The runtime's one way into the vault: every read of meeting material runs here, on
// one worker thread, one operation at a time, so the vault object (not thread-safe)
// never leaves it. The synchronous members must run on that worker: reach them
// through run(). Only prepareDraft() awaits, and it does so off the worker.
class NoteTakerVaultIO {
public:
    using Hook = std::function<void(NoteTakerIOOperation)>;

    struct Entry {
        NoteTakerMeeting meeting;
        bool canEdit = false;
        std::optional<NoteTakerReadIssue> issue;
    };

    struct Discovery {
        QString root; // the opened vault's canonical root
        std::vector<Entry> entries;
        std::map<QString, NoteTakerReadIssue> issues;
        // Meeting folders whose note file is gone, by path, as the list names them.
        std::map<QString, NoteTakerMeeting> missingNotes;
    };

    // What one read of a meeting's transcript material yields: every step that writes
    // into the meeting reads it afresh and writes against its preimage.
    struct DraftContext {
        QString folder;
        QString transcriptURL;
        QString preimage; // SHA-256 of the transcript bytes read
        MeetingAudioFileIdentity identity;
        QStringList warnings;
        QString text;
        std::optional<NoteTakerSpeakerNames> semanticState;
    };

    NoteTakerVaultIO(QString root, std::optional<QString> workStoreBase, Hook hook);
    ~NoteTakerVaultIO();
    NoteTakerVaultIO(const NoteTakerVaultIO &) = delete;
    NoteTakerVaultIO &operator=(const NoteTakerVaultIO &) = delete;

    // Runs fn on the reader's worker; co_await the future from the main thread.
    template <typename T> QFuture<T> run(std::function<T(NoteTakerVaultIO &)> fn)
    {
        return m_worker.run<T>([this, fn = std::move(fn)]() { return fn(*this); });
    }
    bool isReaderThread() const { return m_worker.isCurrentThread(); }

    const QString &root() const { return m_root; }
    const Hook &hook() const { return m_hook; }
    const std::optional<QString> &workStoreBase() const { return m_workStoreBase; }
    void report(NoteTakerIOOperation operation) const;

    // --- On the reader only ---
    // The vault, opened on first use; a failed opening is tried again next time.
    NoteTakerVault &owner();
    Discovery scan();
    Entry open(const QString &relativePath);
    NoteTakerArchivedText readArchive(const QString &relativePath);
    // An editable note (state "draft") to be made, after reporting `create`: its plan
    // (read only) and a copy of the vault that builds it off the reader, so that the
    // slow writes of a share hold up neither the reader nor the editor.
    struct NewMeeting {
        NoteTakerVault::PlannedMeeting plan;
        std::shared_ptr<const NoteTakerVault> builder;
    };
    NewMeeting planMeeting(const QString &title, const QDateTime &createdAt);
    // The meeting's playable fragments, after reporting `playback`.
    std::vector<MeetingAudioPlaybackDescriptor> playbackInventory(const QString &relativePath);
    // Whether this build may write a draft into the meeting, and against what.
    DraftContext draftContext(const QString &relativePath);
    // The complete new "transcript.md" of an ASR draft from the speaker artifact.
    NoteTakerRenderedDraft renderDraft(const QString &relativePath, const QString &artifactURL,
                                       const QString &preimage);

    // The draft context's checks and a fresh inventory on the reader, then the
    // continuous audio built off it.
    QCoro::Task<NoteTakerContinuousAudio::Result> prepareDraft(QString relativePath);

    // ---- Speaker-named correction (reads only): what a takeover is to publish, the
    // proof that a transcript snapshot is exactly a named publication, and a names state
    // read afresh while the folders above its artifact are still the trusted ones.
    NoteTakerTranscriptPublisher::PreparedSemantic prepareSemantic(const DraftContext &context,
                                                                   const NoteTakerPostMeetingCoordinator::Record &record,
                                                                   const QString &path);
    NoteTakerPublishedTranscript verifySemantic(const QString &path, const NoteTakerSpeakerNames &state,
                                                const NoteTakerDocumentStore::Snapshot &snapshot,
                                                const NoteTakerPublicationReceipt &receipt,
                                                const MeetingAudioFileIdentity &identity);
    NoteTakerSpeakerNames loadSemanticState(const QString &artifactURL, const std::optional<QString> &finalRecordURL,
                                            const MeetingAudioFileIdentity &identity);

    // Front matter of a note or transcript: "---\n" … "\n---\n" with the closing line
    // found from the fifth character on; the length of the block, 0 when there is none.
    static qsizetype frontMatterLength(const QString &text);
    // Whether a header carries one of the keys only a publication writes.
    static bool hasPublicationKey(const QString &header);

private:
    bool isNativeManualDraft(const NoteTakerMeeting &meeting, const NoteTakerLegacyEvidenceSnapshot &snapshot);
    QStringList nativeMembers(const QString &folder);
    QString readText(const QString &url, const QString &under);

    QString m_root;
    std::optional<QString> m_workStoreBase;
    Hook m_hook;
    std::optional<NoteTakerVault> m_vault;
    SerialExecutor m_worker{"note-vault-io"};
};

} // namespace brintovale
