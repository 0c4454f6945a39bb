/*
 * Runs at launch to find dictations an earlier run left unfinished and to rebuild the recovery
 * list from them. A marker file first tells whether that run quit cleanly, which decides the
 * message interrupted records get. Reconciliation then settles pastes that did arrive, records
 * orphaned audio, drops failed records without content, and adds rows from history, orphans,
 * external folders and, last, checkpoints of undelivered text. Rows of one file merge through
 * RecoveryRows, so the order of these passes decides what a row finally says. The clipboard is
 * read at most once per scan.
 */
#include "Services/History/Runtime/StartupRecoveryService.h"
#include "Platform/Accessibility/AccessibleTextProbe.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/RecordingLibrary.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/History/Runtime/AudioRecoveryService.h"
#include "Services/History/Runtime/RecoveryRows.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace brintovale {

namespace {

using State = TranscriptionRecord::RecordState;

QString startupRecoveryServiceUpper(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Failed records count as active too. The ids chosen by this test are what the purge step
// receives.
bool isActiveState(State s) { return s != State::delivered && s != State::cancelled; }

// A dictation whose run finished with its text where it went: confirmed in its
// target, or handled by a terminal that was told (pasted without a read-back, or
// refused and copied). Nothing of it is offered again at a later start.
bool isSettled(const TranscriptionRecord &r)
{
    using Method = TranscriptionRecord::DeliveryMethod;
    if (r.state == State::pendingDelivery && r.terminalDeliveryResult && !r.errorMessage)
        return true;
    // Delivered with clipboardOnly, or with no method stored, is not settled: such a record gets
    // no row of its own, but a checkpoint left in its folder is still offered by scanCheckpoints.
    return r.state == State::delivered && r.deliveryMethod
           && (*r.deliveryMethod == Method::directTextField || *r.deliveryMethod == Method::pasteCGEvent
               || *r.deliveryMethod == Method::pasteAppleScript);
}

// Guards the deletion of failed records: one non-empty text among the three keeps the record,
// while a text that is present but empty does not.
bool holdsText(const TranscriptionRecord &r)
{
    for (const auto *t : {&r.rawTranscript, &r.processedText, &r.finalDeliveredText})
        if (*t && !(*t)->isEmpty())
            return true;
    return false;
}

const AppLog &historyLog()
{
    static const AppLog log(QStringLiteral("TranscriptionHistory"));
    return log;
}

} // namespace

StartupRecoveryService::StartupRecoveryService(DictationStatusModel &appState) : m_appState(appState) {}

// The text was put on the clipboard and the run went no further. A missing delivery method counts
// as clipboardOnly; an error message, an askAnything record or a record without characters rules
// it out.
bool StartupRecoveryService::isPasteOnlyCopiedCompletion(const TranscriptionRecord &r)
{
    return r.state == State::pendingDelivery &&
           (!r.deliveryMethod || *r.deliveryMethod == TranscriptionRecord::DeliveryMethod::clipboardOnly) &&
           !r.errorMessage && r.mode != DictationMode::askAnything && r.charCount() > 0;
}

// The order of the tests is the rule: a failure or error beats everything, a copied completion
// beats the stored value, and the stored value comes last. A pending clipboardOnly record stored
// as attention, with text and no error, therefore comes out as background.
RecoveryDisposition StartupRecoveryService::recoveryDisposition(const TranscriptionRecord &r)
{
    if (r.state == State::failed || r.errorMessage)
        return RecoveryDisposition::attention;
    if (isPasteOnlyCopiedCompletion(r))
        return RecoveryDisposition::background;
    return r.recoveryDisposition.value_or(RecoveryDisposition::background);
}

bool StartupRecoveryService::isStillCopiedCompletion(const TranscriptionRecord &r)
{
    if (!isPasteOnlyCopiedCompletion(r))
        return false;
    // Without a reader the clipboard cannot be compared, so the record's own account stands.
    if (!m_clipboardReader)
        return true;
    // The outer optional says whether the clipboard was read in this scan, the inner one whether
    // it held text. An empty clipboard is thus remembered as well and not read again for the next
    // record.
    if (!m_clipboardText)
        m_clipboardText = m_clipboardReader();
    const std::optional<QString> &held = *m_clipboardText;
    // The first text that is present is compared, even when it is empty; the later ones are not
    // tried after it.
    const std::optional<QString> &text = r.finalDeliveredText ? r.finalDeliveredText
                                         : r.processedText    ? r.processedText
                                                              : r.rawTranscript;
    // Surrounding white space is ignored, so a held "hello" with a trailing line break still
    // matches "hello".
    return held && text && held->trimmed() == text->trimmed();
}

// Adds the clipboard to recoveryDisposition. Once the copied text has been replaced on the
// clipboard, the stored value counts again: a copied record stored as attention is background
// while its text is still held and attention afterwards.
RecoveryDisposition StartupRecoveryService::dispositionHere(const TranscriptionRecord &r)
{
    if (isPasteOnlyCopiedCompletion(r) && !isStillCopiedCompletion(r))
        return r.recoveryDisposition.value_or(RecoveryDisposition::background);
    return recoveryDisposition(r);
}

// Looks the file up through the recording library first and falls back to the stored relative path
// inside the archive. Either way the result must pass the readable regular file check, so a path
// to something else gives nothing.
std::optional<QString> StartupRecoveryService::recordAudioURL(const TranscriptionRecord &record,
                                                              const QString &historyArchiveRoot, const QString &archiveRoot)
{
    if (!record.audioRelativePath)
        return std::nullopt;
    std::optional<QString> candidate;
    try {
        candidate = RecordingLibrary::resolveAudio(historyArchiveRoot, record.id, *record.audioRelativePath);
    } catch (const std::exception &) {
        // A failed lookup is not the end: clearing the candidate sends the record on to the
        // archive path below.
        candidate.reset();
    }
    if (!candidate) {
        // The stored path must stay inside the archive: a planted "../" or a link
        // leading out never names a file to offer.
        candidate = RecordingLibrary::containedPath(archiveRoot, *record.audioRelativePath);
        if (!candidate)
            return std::nullopt;
    }
    return AudioRecoveryService::readableRegularFileURL(*candidate);
}

QStringList StartupRecoveryService::defaultExternalRecoveryDirectories()
{
    return {QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Brintovale/Recovery"),
            AppPaths::applicationSupportURL() + QStringLiteral("/Recovery")};
}

QStringList StartupRecoveryService::externalRecoveryFiles(const QStringList &folders)
{
    QStringList files;
    for (const QString &folder : folders) {
        // Only files directly in the folder are listed, by name; subfolders are not entered, and a
        // folder that does not exist adds nothing.
        const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &e : entries)
            if (e.isFile() && e.exists())
                files.append(e.absoluteFilePath());
    }
    return files;
}

QString StartupRecoveryService::runMarkerPath()
{
    return AppPaths::applicationSupportURL() + QStringLiteral("/.running");
}

// Returns true when no marker was found, meaning the last run removed its own through
// endRunCleanly. Only the presence of the file is tested here, not the process id written in it.
bool StartupRecoveryService::beginRun(const QString &markerPath)
{
    // Must be asked before the file is opened: opening creates it, and every start would then look
    // like one after an unclean end.
    const bool leftBehind = QFileInfo::exists(markerPath);
    QDir().mkpath(QFileInfo(markerPath).path());
    QFile marker(markerPath);
    // Flushed to disk: a power cut right after must still read as an unclean end.
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        marker.write(QByteArray::number(QCoreApplication::applicationPid()));
        // fsync writes out only what the system already holds, so Qt's own buffer has to be
        // emptied first.
        marker.flush();
        ::fsync(marker.handle());
    }
    return !leftBehind;
}

// Belongs at the very end of a clean quit. Removed any earlier, a crash in the rest of the run
// would read as a clean end at the next start.
void StartupRecoveryService::endRunCleanly(const QString &markerPath) { QFile::remove(markerPath); }

void StartupRecoveryService::initializeContentSafety(AudioArchive &archive, TranscriptionHistory &history,
                                                     const std::shared_ptr<UserDefaults> &defaults)
{
    // Has to come before the reconciliation, whose default operations copy this flag when they are
    // built and choose their messages by it.
    setPreviousRunEndedCleanly(beginRun());
    if (!m_previousRunEndedCleanly)
        m_log.info(QStringLiteral("The last run did not end with a clean quit"));
    // An unhealthy archive is only logged; the scan still runs on whatever can be read.
    if (!archive.isHealthy())
        m_log.error(QStringLiteral("Audio archive health check FAILED — audio preservation may not work"));
    Operations ops;
    ops.purge = [](const QSet<QUuid> &, const QString &) {}; // nothing is purged at launch
    reconcileStartupRecovery(archive.rootURL(), std::move(ops), history, *defaults);
    m_log.info(QStringLiteral("Content safety initialized: ") + QString::number(history.records.size()) +
               QStringLiteral(" records"));
}

// Every operation the caller left unset gets a default working on the real history and archive;
// those already set are kept. The passes after that build on each other, so their order matters:
// settle pastes, record orphans, drop failed records without content, restore rows from records,
// then add orphans, external files and checkpoints.
StartupRecoveryService::Counts StartupRecoveryService::reconcileStartupRecovery(const QString &archiveRoot, Operations ops,
                                                                                 TranscriptionHistory &history,
                                                                                 UserDefaults &defaults)
{
    TranscriptionHistory *h = &history;
    if (!ops.knownRecordIDs)
        ops.knownRecordIDs = [h] { return h->allRecordIDs(); };
    if (!ops.findOrphans)
        ops.findOrphans = [](const QSet<QUuid> &known, const QString &root) { return AudioArchive::findOrphans(known, root); };
    if (!ops.createOrphanRecord)
        // A recording cut by a clean quit before its record was written is no crash.
        ops.createOrphanRecord = [h, cleanly = m_previousRunEndedCleanly](const ArchivedAudio &a) {
            return h->createOrphanRecord(a, cleanly ? quitMessage : TranscriptionHistory::crashMessage);
        };
    if (!ops.enumerateExternalRecovery) {
        const QStringList folders = ops.externalRecoveryDirectories.value_or(defaultExternalRecoveryDirectories());
        ops.enumerateExternalRecovery = [folders](const QString &) { return externalRecoveryFiles(folders); };
    }
    // Returns a copy of the list, so the loops below can delete or change records in the history
    // while they walk over it.
    if (!ops.records)
        ops.records = [h] { return h->records; };
    if (!ops.audioURL)
        ops.audioURL = [h](const TranscriptionRecord &r, const QString &root) {
            return recordAudioURL(r, h->archiveRootURL(), root);
        };
    if (!ops.purge)
        ops.purge = [](const QSet<QUuid> &active, const QString &root) {
            AudioArchive::purgeExpired(30, 524288000ULL, active, root);
        };
    // Marks a run that was cut short as failed. A record that already says why, for example with a
    // message about its translation, keeps that message and only its state changes.
    if (!ops.updateRecord)
        ops.updateRecord = [h, cleanly = m_previousRunEndedCleanly](const QUuid &id) {
            h->updateRecord(id, [cleanly](TranscriptionRecord &r) {
                r.state = State::failed;
                // A reason the run gave itself (a failed translation) stays; a run cut
                // short says how the application went: a clean quit is no crash.
                if (!r.errorMessage || r.errorMessage->isEmpty())
                    r.errorMessage = cleanly ? quitMessage : TranscriptionHistory::crashMessage;
            });
        };
    // Deletion goes in two steps under a storage lease. An exception is logged and not passed on,
    // so one record that cannot be deleted does not stop the start, and the lease is released
    // after success and failure alike.
    if (!ops.deleteRecord)
        ops.deleteRecord = [h](const QUuid &id) {
            const auto lease = AudioStorageAccess::shared().beginWork();
            if (!lease)
                return; // a clean-up holds the storage: the record waits for the next launch
            try {
                h->prepareRecordDeletion(id);
                h->finishRecordDeletion(id);
            } catch (const std::exception &e) {
                historyLog().error(QStringLiteral("Record deletion failed: ") + QString::fromUtf8(e.what()));
            }
            lease->release();
        };

    // The list is rebuilt from nothing, and the clipboard is forgotten so that a repeated scan
    // compares with what it holds now.
    m_appState.setRecoveryRecordings({});
    m_clipboardText.reset();
    if (!ops.readPasteTarget)
        ops.readPasteTarget = [](const UndeliveredTextCheckpoint::PasteTarget &t) {
            return AccessibleTextProbe::text(t.bus, t.path, t.process);
        };
    // Goes first so that a paste which did arrive is already marked delivered when the records are
    // read below. Otherwise the restore pass could mark it as failed and offer its text again.
    settleLandedPastes(archiveRoot, ops, history);

    // Crash orphans.
    std::vector<std::pair<ArchivedAudio, TranscriptionRecord>> orphans;
    // Orphans are recordings whose id no record has. Each gets a record here and is kept with it,
    // because its row is added only after the purge and the restore pass.
    for (const ArchivedAudio &orphan : ops.findOrphans(ops.knownRecordIDs(), archiveRoot)) {
        orphans.emplace_back(orphan, ops.createOrphanRecord(orphan));
        m_log.info((m_previousRunEndedCleanly ? QStringLiteral("Orphan recording of a quit detected: ")
                                              : QStringLiteral("Crash orphan detected: "))
                   + QFileInfo(orphan.url).fileName());
    }
    if (!orphans.empty())
        m_log.info(QStringLiteral("Found ") + QString::number(orphans.size())
                   + (m_previousRunEndedCleanly ? QStringLiteral(" orphan recording(s) of a quit — added to recovery list")
                                                : QStringLiteral(" crash orphan(s) — added to recovery list")));

    // Failed records: one record per file, and a record goes only when it holds
    // neither text nor audio (a failed run's text is still the user's).
    QSet<QString> seen;
    // With two failed records for one file the first keeps it; the second is deleted if it holds
    // no text and otherwise stays in the history. A failed record without a usable file is treated
    // the same way: text keeps it, though the restore pass gives it no row.
    for (const TranscriptionRecord &r : ops.records()) {
        if (r.state != State::failed)
            continue;
        const auto url = ops.audioURL(r, archiveRoot);
        if (!url) {
            if (!holdsText(r))
                ops.deleteRecord(r.id);
            continue;
        }
        const QString path = canonicalPath(*url);
        if (seen.contains(path)) {
            if (!holdsText(r))
                ops.deleteRecord(r.id);
        } else {
            seen.insert(path);
        }
    }

    // Read again after the deletions and then used for the rest of the scan. Marks set by
    // updateRecord reach the history but not this copy, so scanCheckpoints still judges each
    // record by the state the last run left it in.
    const std::deque<TranscriptionRecord> records = ops.records();
    QSet<QUuid> active;
    for (const auto &r : records)
        if (isActiveState(r.state))
            active.insert(r.id);
    // Added on their own, so the purge gets the ids of new orphans even if ops.records() does not
    // list them.
    for (const auto &[audio, record] : orphans)
        if (isActiveState(record.state))
            active.insert(record.id);

    auto audioOf = [&](const TranscriptionRecord &r) { return ops.audioURL(r, archiveRoot); };
    // The purge is handed over as a callback because it has to run before the first audio lookup.
    const Counts counts =
        restoreRecoverableRecords(records, audioOf, [&] { ops.purge(active, archiveRoot); }, ops.updateRecord, defaults);

    const QStringList external = ops.enumerateExternalRecovery(archiveRoot);

    for (const auto &[audio, record] : orphans) {
        const QString file = ops.audioURL(record, archiveRoot).value_or(audio.url);
        if (!AudioRecoveryService::readableRegularFileURL(file))
            continue;
        RecoveryDisposition disposition = dispositionHere(record);
        // The restore pass may already have made a row for this recording. Adding it again
        // overwrites the disposition, so attention found there is carried over and not lowered to
        // background.
        if (const auto row = RecoveryRows::find(m_appState, file, record.id);
            row && row->recoveryDisposition == RecoveryDisposition::attention)
            disposition = RecoveryDisposition::attention;
        RecoveryRows::Addition a;
        a.url = file;
        a.mode = RecoveryRows::rowMode(record.mode);
        a.date = record.timestamp;
        a.sourceEventID = record.id;
        a.hasAudio = true;
        a.recoveryDisposition = disposition;
        a.isRestoring = true;
        RecoveryRows::addRecoveryRecording(m_appState, a, defaults);
    }

    for (const QString &file : external) {
        RecoveryRows::Addition a;
        a.url = file;
        a.mode = RecoveryRows::rowMode(AudioArchive::extractMode(file));
        const QFileInfo info(file);
        // Not every file system stores a creation time; the last change stands in for it. With
        // neither, the date stays unset and a new row gets the current time.
        const QDateTime born = info.birthTime().isValid() ? info.birthTime() : info.lastModified();
        if (born.isValid())
            a.date = born;
        a.hasAudio = true;
        a.recoveryDisposition = RecoveryDisposition::background;
        a.isRestoring = true;
        // No source event is known for these files, so they can merge with an existing row only by
        // path.
        RecoveryRows::addRecoveryRecording(m_appState, a, defaults);
    }

    // Comes last because it looks at the rows made so far, takes over their attention and adds the
    // retained text to them.
    scanCheckpoints(archiveRoot, records, audioOf, defaults);

    // The added count covers the restore pass alone, not rows from orphans, external files or
    // checkpoints.
    m_log.info(QStringLiteral("recovery.scan total=%1 added=%2 skippedNoURL=%3 skippedNoFile=%4")
                   .arg(ops.records().size())
                   .arg(counts.added)
                   .arg(counts.skippedNoURL)
                   .arg(counts.skippedNoFile));
    return counts;
}

// Turns unfinished records into rows and marks those that were cut short as failed. Delivered and
// settled records are passed over, while cancelled ones are offered too but keep their state.
StartupRecoveryService::Counts StartupRecoveryService::restoreRecoverableRecords(
    const std::deque<TranscriptionRecord> &records,
    const std::function<std::optional<QString>(const TranscriptionRecord &)> &audioURL, const std::function<void()> &purge,
    const std::function<void(const QUuid &)> &updateRecord, UserDefaults &defaults)
{
    // Runs before any lookup, so that no row is made for a file the purge removes.
    purge();
    Counts counts;
    for (const TranscriptionRecord &r : records) {
        const bool failed = r.state == State::failed;
        if (!failed && (r.state == State::delivered || isSettled(r)))
            continue;
        const auto url = audioURL(r);
        if (!url) {
            if (failed)
                m_log.warning(QStringLiteral("recovery.skip id=") + startupRecoveryServiceUpper(r.id) +
                              QStringLiteral(" reason=noAudioURL relativePath=") + r.audioRelativePath.value_or(QStringLiteral("nil")));
            ++counts.skippedNoURL;
            continue;
        }
        // The default lookup has already checked this, but an audioURL operation supplied by the
        // caller may not have.
        if (!AudioRecoveryService::readableRegularFileURL(*url)) {
            if (failed)
                m_log.warning(QStringLiteral("recovery.skip id=") + startupRecoveryServiceUpper(r.id) + QStringLiteral(" reason=fileNotFound path=") + *url);
            ++counts.skippedNoFile;
            continue;
        }
        RecoveryDisposition disposition = RecoveryDisposition::attention;
        if (!failed) {
            disposition = dispositionHere(r);
            // A transcript.txt beside the audio ends it for a record still at archived or
            // transcribed: it gets neither a row nor a failed mark.
            if ((r.state == State::archived || r.state == State::transcribed) &&
                QFileInfo::exists(QFileInfo(*url).path() + QStringLiteral("/transcript.txt")))
                continue;
            // Marks the record if it needs attention, or if no disposition was stored and its text
            // is no longer on the clipboard. Example: a processed record with neither disposition
            // nor error gets a background row now, is marked failed here, and comes back as
            // attention at the next start. A copied completion whose text is still held stays
            // pending.
            if (r.state != State::cancelled &&
                (disposition == RecoveryDisposition::attention ||
                 (!r.recoveryDisposition && !isStillCopiedCompletion(r))))
                updateRecord(r.id);
        }
        RecoveryRows::Addition a;
        a.url = *url;
        a.mode = RecoveryRows::rowMode(r.mode);
        a.date = r.timestamp;
        a.sourceEventID = r.id;
        a.hasAudio = true;
        a.recoveryDisposition = disposition;
        a.isRestoring = true;
        a.reason = r.recoveryReason;
        a.reasonCause = r.recoveryReasonCause;
        // A record that carries some other error message gets no reason here, whether it failed or
        // not.
        if (!a.reason && !r.errorMessage && !failed) {
            // Without a reason of its own the row says how the run ended: cancelled, or
            // cut short where it stood when the application quit or crashed.
            a.reason = r.state == State::cancelled ? QStringLiteral("处理已取消")
                       : m_previousRunEndedCleanly ? quitMessage
                                                   : TranscriptionHistory::crashMessage;
        } else if (!a.reason && failed && r.errorMessage
                   && (*r.errorMessage == quitMessage || *r.errorMessage == TranscriptionHistory::crashMessage)) {
            // Marked at an earlier start as cut short: still the cut, not a failed transcription.
            a.reason = r.errorMessage;
        }
        RecoveryRows::addRecoveryRecording(m_appState, a, defaults);
        // Counts the record even when a dismissal kept its row off the list, since the addition
        // does not report back.
        ++counts.added;
        m_log.info(QStringLiteral("recovery.added id=") + startupRecoveryServiceUpper(r.id) + QStringLiteral(" state=") +
                   TranscriptionRecord::rawValue(r.state) + QStringLiteral(" path=") + QFileInfo(*url).fileName());
    }
    return counts;
}

// Finds texts whose paste did reach its field although the run ended before noting it. Record
// folders are matched with checkpoint folders, the target field is read again, and on a hit the
// record becomes delivered and its checkpoint goes. In any doubt both stay as they are and the
// text is still offered.
void StartupRecoveryService::settleLandedPastes(const QString &archiveRoot, const Operations &ops,
                                                TranscriptionHistory &history)
{
    if (!QFileInfo(archiveRoot).isDir())
        return;
    // Only a run that got as far as its paste and no further: its record says the
    // text was on its way, not where it went.
    QHash<QString, QUuid> pasting;
    // Keyed by the folder of the audio, since the checkpoint lies beside it. If two records share
    // a folder, the later one takes the entry.
    for (const TranscriptionRecord &r : ops.records())
        if ((r.state == State::pendingDelivery || r.state == State::processed) && !r.errorMessage
            && !r.terminalDeliveryResult && r.mode != DictationMode::askAnything)
            if (const auto audio = ops.audioURL(r, archiveRoot))
                pasting.insert(canonicalPath(QFileInfo(*audio).path()), r.id);
    if (pasting.isEmpty())
        return;
    // The iterator neither enters nor lists through links.
    QDirIterator it(archiveRoot, {UndeliveredTextCheckpoint::fileName}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo file(it.next());
        if (file.isSymLink())
            continue;
        const QString folder = file.absolutePath();
        const auto id = pasting.constFind(canonicalPath(folder));
        if (id == pasting.constEnd())
            continue;
        std::optional<UndeliveredTextCheckpoint::Record> checkpoint;
        try {
            checkpoint = UndeliveredTextCheckpoint::read(folder);
        } catch (const std::exception &) {
            continue; // offered as damaged by the scan
        }
        // Without a target there is no field to read, and a blank text could not be told apart
        // from what the field already held.
        if (!checkpoint || !checkpoint->pasteTarget || checkpoint->fullText.trimmed().isEmpty())
            continue;
        // Example: the text stood in the field once before the paste. Two occurrences now prove
        // that it arrived; one does not, and the checkpoint is kept. A field that can no longer be
        // read proves nothing either.
        const auto now = ops.readPasteTarget(*checkpoint->pasteTarget);
        // The field holds the text once more than it did when the paste went.
        if (!now || UndeliveredTextCheckpoint::occurrences(*now, checkpoint->fullText)
                        <= checkpoint->pasteTarget->occurrencesBefore)
            continue;
        const QString text = checkpoint->fullText;
        // The record is marked before the checkpoint is removed. If the run dies in between,
        // isSettled accepts delivered together with pasteCGEvent, and scanCheckpoints clears the
        // leftover; the other order could lose the text. A final text already stored is kept.
        const bool marked = history.updateRecord(*id, [&](TranscriptionRecord &r) {
            r.state = State::delivered;
            r.deliveryMethod = TranscriptionRecord::DeliveryMethod::pasteCGEvent;
            if (!r.finalDeliveredText)
                r.finalDeliveredText = text;
        });
        // With the record unmarked, the checkpoint has to stay so that the scan can still offer
        // its text.
        if (!marked) {
            m_log.warning(QStringLiteral("recovery.landed record not marked id=") + startupRecoveryServiceUpper(*id));
            continue;
        }
        try {
            UndeliveredTextCheckpoint::remove(folder);
        } catch (const std::exception &) {
            // The scan lets it go: its record now says delivered.
        }
        m_log.info(QStringLiteral("recovery.landed id=") + startupRecoveryServiceUpper(*id)
                   + QStringLiteral(" found in its target path=") + QFileInfo(folder).fileName());
    }
}

// Offers the text of each checkpoint left under the archive root, with its audio where that is
// readable. Such a row can stand without audio, and it is merged into the row an earlier pass made
// for the same file.
void StartupRecoveryService::scanCheckpoints(const QString &archiveRoot, const std::deque<TranscriptionRecord> &records,
                                             const std::function<std::optional<QString>(const TranscriptionRecord &)> &audioURL,
                                             UserDefaults &defaults)
{
    // Folders of settled dictations: a checkpoint left in one is what a run killed
    // between its record's mark and the checkpoint's removal left behind.
    QSet<QString> settledFolders;
    // The records were read after settleLandedPastes, so pastes it has just marked are included
    // and their leftover checkpoints are cleared here.
    for (const auto &r : records)
        if (isSettled(r))
            if (const auto audio = audioURL(r))
                settledFolders.insert(canonicalPath(QFileInfo(*audio).path()));
    // A std::function, because the walk calls itself by name. It stops at a folder that holds a
    // checkpoint and does not look into that folder's subfolders.
    const std::function<void(const QString &)> walk = [&](const QString &dir) {
        const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &e : entries) {
            // Links are not followed, which keeps the walk inside the archive and out of loops.
            if (e.isSymLink() || !e.isDir())
                continue;
            const QString folder = e.absoluteFilePath();
            if (!QFileInfo(folder + u'/' + UndeliveredTextCheckpoint::fileName).isFile()) {
                walk(folder);
                continue;
            }
            if (settledFolders.contains(canonicalPath(folder))) {
                // The removal that run did not get to: the text is in its record.
                try {
                    UndeliveredTextCheckpoint::remove(folder);
                    m_log.info(QStringLiteral("recovery.settled checkpoint removed path=") + e.fileName());
                } catch (const std::exception &) {
                    m_log.warning(QStringLiteral("recovery.settled checkpoint not removed path=") + e.fileName());
                }
                // A settled folder gives no row even when the removal failed; a later start can
                // try again.
                continue;
            }
            std::optional<QString> audioFile;
            for (const QFileInfo &child : QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
                // Only the last extension is cut off, so "recording.wav" fits while
                // "recording.tmp.wav" does not. The first fit by name is used.
                if (child.completeBaseName() == QLatin1String("recording") &&
                    AudioStorageService::audioFileExtensions().contains(child.suffix().toLower())) {
                    audioFile = child.absoluteFilePath();
                    break;
                }
            }
            const auto readable = audioFile ? AudioRecoveryService::readableRegularFileURL(*audioFile) : std::nullopt;
            // The row takes the readable file, else the audio that was found but cannot be read,
            // else the folder itself. It therefore has a path to be matched and dismissed by,
            // while hasAudio is true for the first case only.
            const QString rowURL = readable.value_or(audioFile.value_or(folder));
            std::optional<UndeliveredTextCheckpoint::Record> checkpoint;
            try {
                checkpoint = UndeliveredTextCheckpoint::read(folder);
            } catch (const std::exception &) {
                // An unreadable checkpoint is handled like one that gave no record: both are shown
                // as damaged below.
                checkpoint.reset();
            }
            RecoveryRows::Addition a;
            a.url = rowURL;
            a.hasAudio = readable.has_value();
            a.isRestoring = true;
            // A dismissal of the recording's path does not hide text that was never delivered.
            a.bypassDismissal = true;
            if (!checkpoint) {
                // The user is told at once, and the row asks for attention. It carries no date,
                // source event or text, as nothing could be read.
                m_appState.setErrorMessage(damagedCheckpointMessage);
                a.mode = QStringLiteral("dictate");
                a.recoveryDisposition = RecoveryDisposition::attention;
                RecoveryRows::addRecoveryRecording(m_appState, a, defaults);
                continue;
            }
            a.mode = RecoveryRows::rowMode(dictationModeFromRawValue(checkpoint->mode).value_or(DictationMode::dictate));
            // Looked up before the addition, which would overwrite the disposition the earlier row
            // holds.
            const auto earlier = RecoveryRows::find(m_appState, rowURL, checkpoint->sourceEventID);
            const bool earlierAttention = earlier && earlier->recoveryDisposition == RecoveryDisposition::attention;
            const QString canonicalFolder = canonicalPath(folder);
            bool pasteOnly = false;
            // Looks for a record in this folder whose text is still on the clipboard. The cheaper
            // test stands first, so audio is looked up only for copied completions.
            for (const auto &r : records) {
                if (!isStillCopiedCompletion(r))
                    continue;
                const auto audio = audioURL(r);
                if (audio && canonicalPath(QFileInfo(*audio).path()) == canonicalFolder) {
                    pasteOnly = true;
                    break;
                }
            }
            // Text still on the clipboard outranks attention from the earlier row or the
            // checkpoint, since the user can paste it right away. With the clipboard since
            // replaced, either of the two is enough for attention.
            if (pasteOnly)
                a.recoveryDisposition = RecoveryDisposition::background;
            else if (earlierAttention || checkpoint->recoveryDisposition == RecoveryDisposition::attention)
                a.recoveryDisposition = RecoveryDisposition::attention;
            else
                a.recoveryDisposition = RecoveryDisposition::background;
            // Date and source event count only if the row is new; on an existing row the addition
            // changes just the text, when not empty, and the disposition.
            a.date = checkpoint->recordedAt;
            a.sourceEventID = checkpoint->sourceEventID;
            a.retainedText = checkpoint->fullText;
            RecoveryRows::addRecoveryRecording(m_appState, a, defaults);
        }
    };
    if (QFileInfo(archiveRoot).isDir())
        walk(archiveRoot);
}

} // namespace brintovale
