#pragma once
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionRecord.h"
#include "Platform/Logging/AppLog.h"

#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <deque>
#include <vector>

namespace brintovale {

class DictationStatusModel;
class TranscriptionHistory;
class UserDefaults;

// Rebuilds the recovery list at launch from what the previous run left on disk:
// recordings without a record (crash orphans), records that stopped half-way,
// copies in the recovery folders and texts whose delivery was never confirmed.
// One synchronous pass on the main thread; every contact with the store, the
// archive and the disk goes through an operation that tests can replace.
class StartupRecoveryService {
public:
    struct Counts {
        qint64 added = 0;
        qint64 skippedNoURL = 0;
        qint64 skippedNoFile = 0;
        friend bool operator==(const Counts &, const Counts &) = default;
    };

    // Absent operations take their defaults over the given history.
    struct Operations {
        std::function<QSet<QUuid>()> knownRecordIDs;
        std::function<std::vector<ArchivedAudio>(const QSet<QUuid> &, const QString &archiveRoot)> findOrphans;
        std::function<TranscriptionRecord(const ArchivedAudio &)> createOrphanRecord;
        std::function<QStringList(const QString &archiveRoot)> enumerateExternalRecovery;
        std::function<std::deque<TranscriptionRecord>()> records;
        std::function<std::optional<QString>(const TranscriptionRecord &, const QString &archiveRoot)> audioURL;
        std::function<void(const QSet<QUuid> &activeIDs, const QString &archiveRoot)> purge;
        std::function<void(const QUuid &)> updateRecord;
        std::function<void(const QUuid &)> deleteRecord;
        // The text a checkpoint's paste target holds now, or nothing when it is gone
        // or cannot be read; by default asked over the accessibility bus.
        std::function<std::optional<QString>(const UndeliveredTextCheckpoint::PasteTarget &)> readPasteTarget;
        std::optional<QStringList> externalRecoveryDirectories;
    };

    static inline const QString damagedCheckpointMessage = QStringLiteral("未交付文本记录损坏；音频与目录已保留");
    // What a run that a clean quit cut short is marked with (a crash gets the
    // history's crash message).
    static inline const QString quitMessage = QStringLiteral("处理中断：应用已退出");

    // A file that stands while the application runs: left behind, the last run did
    // not end with a clean quit. `beginRun` reports whether one was left and sets it
    // again; `endRunCleanly` removes it once the quit has finished its work.
    static QString runMarkerPath();
    static bool beginRun(const QString &markerPath = runMarkerPath());
    static void endRunCleanly(const QString &markerPath = runMarkerPath());
    // Whether the run before this one ended with a clean quit (unknown counts as not).
    void setPreviousRunEndedCleanly(bool cleanly) { m_previousRunEndedCleanly = cleanly; }
    // Reads the clipboard's text now. A text this process only put on the clipboard
    // is gone with it unless a clipboard manager took it over, so a copied completion
    // stays in the background only while the clipboard still holds its text. Unset,
    // every copied completion counts as still on the clipboard.
    void setClipboardReader(std::function<std::optional<QString>()> reader) { m_clipboardReader = std::move(reader); }

    explicit StartupRecoveryService(DictationStatusModel &appState);

    // The launch step: archive health check, then the pass with no purge.
    void initializeContentSafety(AudioArchive &archive, TranscriptionHistory &history,
                                 const std::shared_ptr<UserDefaults> &defaults);

    Counts reconcileStartupRecovery(const QString &archiveRoot, Operations ops, TranscriptionHistory &history,
                                    UserDefaults &recoveryDefaults);

    Counts restoreRecoverableRecords(const std::deque<TranscriptionRecord> &records,
                                     const std::function<std::optional<QString>(const TranscriptionRecord &)> &audioURL,
                                     const std::function<void()> &purge,
                                     const std::function<void(const QUuid &)> &updateRecord, UserDefaults &defaults);

    // Rows for every "undelivered_text.v1.json" below the archive; dismissals bypassed.
    void scanCheckpoints(const QString &archiveRoot, const std::deque<TranscriptionRecord> &records,
                         const std::function<std::optional<QString>(const TranscriptionRecord &)> &audioURL,
                         UserDefaults &defaults);

    static RecoveryDisposition recoveryDisposition(const TranscriptionRecord &record);
    static bool isPasteOnlyCopiedCompletion(const TranscriptionRecord &record);
    // The recording of a record inside the archive, readable, or nothing.
    static std::optional<QString> recordAudioURL(const TranscriptionRecord &record, const QString &historyArchiveRoot,
                                                 const QString &archiveRoot);
    static QStringList externalRecoveryFiles(const QStringList &folders);
    static QStringList defaultExternalRecoveryDirectories();

private:
    // Texts whose paste landed before the run that pasted them read them back: marked
    // delivered, their checkpoints removed, so they are not offered again.
    void settleLandedPastes(const QString &archiveRoot, const Operations &ops, TranscriptionHistory &history);
    // A copied completion whose text is still on the clipboard here.
    bool isStillCopiedCompletion(const TranscriptionRecord &record);
    RecoveryDisposition dispositionHere(const TranscriptionRecord &record);

    DictationStatusModel &m_appState;
    std::function<std::optional<QString>()> m_clipboardReader;
    std::optional<std::optional<QString>> m_clipboardText; // read once a pass, when first needed
    bool m_previousRunEndedCleanly = false;
    AppLog m_log{QStringLiteral("App")};
};

} // namespace brintovale
