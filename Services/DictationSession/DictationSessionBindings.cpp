#include "Services/DictationSession/DictationSessionBindings.h"
#include "Platform/Core/AppPaths.h"
#include "Services/DictationSession/DictationSessionError.h"
#include "Services/DictationSession/FileWriteUnknownError.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionHistory.h"
#include "Platform/Logging/AppLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

namespace brintovale {

namespace {

using RecordState = TranscriptionRecord::RecordState;
using DeliveryMethod = TranscriptionRecord::DeliveryMethod;

const AppLog &historyLog()
{
    static const AppLog log(QStringLiteral("TranscriptionHistory"));
    return log;
}

const AppLog &dictationSessionBindingsSessionLog()
{
    static const AppLog log(QStringLiteral("DictationSession"));
    return log;
}

QString resolvedPath(const QString &path)
{
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
    if (ec)
        return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(p.string())));
}

RecordState stateAfterDelivery(DictationDeliveryOutcome outcome)
{
    switch (outcome) {
    case DictationDeliveryOutcome::confirmedDelivery:
    case DictationDeliveryOutcome::clipboardAvailable:
    case DictationDeliveryOutcome::presented: return RecordState::delivered;
    case DictationDeliveryOutcome::unconfirmedDelivery:
    case DictationDeliveryOutcome::dispatchAccepted: return RecordState::pendingDelivery;
    }
    return RecordState::pendingDelivery;
}

DeliveryMethod methodForOutcome(DictationDeliveryOutcome outcome)
{
    switch (outcome) {
    case DictationDeliveryOutcome::confirmedDelivery: return DeliveryMethod::pasteCGEvent;
    case DictationDeliveryOutcome::presented: return DeliveryMethod::notification;
    default: return DeliveryMethod::clipboardOnly;
    }
}

bool isPasteMethod(DeliveryMethod m)
{
    return m == DeliveryMethod::directTextField || m == DeliveryMethod::pasteCGEvent
           || m == DeliveryMethod::pasteAppleScript;
}

} // namespace

DictationSessionBindings::Config DictationSessionBindings::defaultConfig()
{
    return {AppPaths::applicationSupportURL(), [](const QString &model) { return model; }};
}

DictationSessionBindings::DictationSessionBindings(TranscriptionHistory &history, AudioArchive &archive, Config config)
    : m_history(history), m_archive(archive), m_config(std::move(config))
{
    if (!m_config.modelDisplayName)
        m_config.modelDisplayName = [](const QString &model) { return model; };
}

std::shared_ptr<DictationSessionBindings> DictationSessionBindings::make(TranscriptionHistory &history,
                                                                         AudioArchive &archive, Config config)
{
    return std::shared_ptr<DictationSessionBindings>(new DictationSessionBindings(history, archive, std::move(config)));
}

QString DictationSessionBindings::recoveryFolder() const
{
    return m_config.applicationSupport + QStringLiteral("/Recovery");
}

void DictationSessionBindings::bind(DictationSessionDependencies &deps)
{
    auto self = shared_from_this();
    AudioArchive *archive = &m_archive;
    deps.archive = [archive](const RecordingArtifact &artifact, DictationMode mode) {
        return archiveRecording(*archive, artifact, mode);
    };
    deps.createRecord = [self](const ArchivedAudio &audio, const QString &model) { return self->createRecord(audio, model); };
    deps.updateRecord = [self](const QUuid &id, const DictationCheckpoint &c) { self->updateRecord(id, c); };
    deps.finalizeDelivery = [self](const QUuid &id, const QString &text, DictationDeliveryOutcome outcome) {
        self->finalizeDelivery(id, text, outcome);
    };
    deps.updateRecordDisposition = [self](const QUuid &id, RecoveryDisposition d) {
        return self->updateRecordDisposition(id, d);
    };
    deps.incrementRetryCount = [self](const QUuid &id) { return self->incrementRetryCount(id); };
    deps.preserveRecovery = [self](const QString &source, DictationMode mode, const QUuid &event) {
        return self->preserveRecovery(source, mode, event);
    };
    deps.removeRecovery = [self](const QString &url) { self->removeRecovery(url); };
}

QCoro::Task<std::optional<ArchivedAudio>> DictationSessionBindings::archiveRecording(AudioArchive &archive,
                                                                                       RecordingArtifact artifact,
                                                                                       DictationMode mode)
{
    if (!verifiedDurableURL(artifact.url))
        throw DictationSessionError::sourceUnavailable(resolvedPath(artifact.url));
    AudioArchive::repairZeroLengthWAVHeaderIfNeeded(artifact.url);
    if (!artifact.directArchive)
        co_return archive.archive(artifact.url, mode);
    // Written straight into its reserved folder: it stays where it is.
    ArchivedAudio audio;
    audio.id = artifact.directArchive->id;
    audio.url = artifact.url;
    audio.folderURL = artifact.directArchive->folderURL;
    audio.mode = mode;
    audio.timestamp = QDateTime::currentDateTimeUtc();
    audio.durationSeconds = AudioArchive::audioDuration(artifact.url);
    audio.shouldWriteRecordIDSidecar = true;
    co_return audio;
}

std::optional<QUuid> DictationSessionBindings::createRecord(const ArchivedAudio &audio, const QString &model)
{
    // The run does not wait for the disk: the history's writer keeps the order and
    // a write that failed raises the recording's recovery when it reports.
    const auto record = m_history.createRecordQueued(audio, m_config.modelDisplayName(model), writeReport(audio.id, QStringLiteral("created")));
    return record.id;
}

TranscriptionHistory::WriteDone DictationSessionBindings::writeReport(const QUuid &recordID, const QString &what)
{
    std::weak_ptr<DictationSessionBindings> weak = weak_from_this();
    return [weak, recordID, what](bool written) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (written)
            self->m_unwrittenRecords.remove(recordID);
        else
            self->noteFailedWrite(recordID, what);
    };
}

void DictationSessionBindings::noteFailedWrite(const QUuid &recordID, const QString &what)
{
    m_unwrittenRecords.insert(recordID);
    if (auto *record = m_history.loadedRecord(recordID))
        record->recoveryDisposition = RecoveryDisposition::attention;
    historyLog().warning(QStringLiteral("Record ") + upperUUIDString(recordID) + QStringLiteral(" ") + what +
                         QStringLiteral(" in memory only: the history write failed; recovery raised to attention"));
}

void DictationSessionBindings::updateRecord(const QUuid &recordID, const DictationCheckpoint &checkpoint)
{
    if (auto terminal = checkpoint.as<DictationCheckpoint::Terminal>()) {
        const auto recovery = terminal->result.recoveryValue();
        // A terminal's outcome is on the record already, as data: its words are the
        // interface's at display, not stored.
        const auto *completed = terminal->result.as<DictationCompleted>();
        const bool terminalOutcomeOnly = completed && completed->terminalResult && recovery
                                         && recovery->reason == completed->deliveryNote;
        if (terminal->result.isCompleted() && recovery && recovery->reason && !terminalOutcomeOnly
            && m_history.loadedRecord(recordID)) {
            // The delivery wrote the rest; the row's reason stays with the record.
            m_history.updateRecordQueued(recordID, [&](TranscriptionRecord &r) {
                r.recoveryReason = recovery->reason;
                r.recoveryReasonCause = recovery->reasonCause;
            }, writeReport(recordID, QStringLiteral("updated")));
            return;
        }
        if (terminal->result.isCompleted() || terminal->result.as<DictationResult::Ignored>())
            return;
    }
    if (!m_history.loadedRecord(recordID)) {
        historyLog().warning(QStringLiteral("updateRecord: record ") + upperUUIDString(recordID) +
                             QStringLiteral(" not found"));
        return;
    }
    const auto ladderMethod = m_lastDeliveryMethod;
    auto deliveredMethod = [&](DictationDeliveryOutcome outcome) {
        // A confirmed delivery is recorded by the rung that delivered it.
        if (outcome == DictationDeliveryOutcome::confirmedDelivery && ladderMethod && isPasteMethod(*ladderMethod))
            return *ladderMethod;
        return methodForOutcome(outcome);
    };
    m_history.updateRecordQueued(recordID, [&](TranscriptionRecord &r) {
        if (checkpoint.as<DictationCheckpoint::Archived>()) {
            r.state = RecordState::archived;
        } else if (auto t = checkpoint.as<DictationCheckpoint::Transcribed>()) {
            r.state = RecordState::transcribed;
            r.rawTranscript = t->text;
        } else if (auto p = checkpoint.as<DictationCheckpoint::Processed>()) {
            r.state = RecordState::processed;
            r.processedText = p->text;
        } else if (auto d = checkpoint.as<DictationCheckpoint::Delivered>()) {
            r.state = stateAfterDelivery(d->outcome);
            r.deliveryMethod = deliveredMethod(d->outcome);
            if (d->terminalResult) {
                r.terminalDeliveryResult = d->terminalResult;
                // The terminal's keys pasted it; only its arrival is not read back.
                if (*d->terminalResult == TerminalDeliveryResult::pastedNotConfirmed)
                    r.deliveryMethod = DeliveryMethod::pasteCGEvent;
            }
        } else if (auto i = checkpoint.as<DictationCheckpoint::DeliveredWithIssue>()) {
            r.state = RecordState::pendingDelivery;
            r.deliveryMethod = deliveredMethod(i->outcome);
            r.errorMessage = i->reason;
        } else if (auto l = checkpoint.as<DictationCheckpoint::LiveRetainedWithRecovery>()) {
            r.state = RecordState::failed;
            r.errorMessage = l->reason;
        } else if (checkpoint.as<DictationCheckpoint::Delivery>()) {
            r.state = RecordState::pendingDelivery;
        } else if (auto term = checkpoint.as<DictationCheckpoint::Terminal>()) {
            if (const auto recovery = term->result.recoveryValue(); recovery && recovery->reason) {
                r.recoveryReason = recovery->reason;
                r.recoveryReasonCause = recovery->reasonCause;
            }
            if (auto n = term->result.as<DictationResult::NoContent>()) {
                r.state = RecordState::cancelled;
                r.errorMessage = dictationNoContentReasonDescription(n->reason);
            } else if (term->result.isCancelled()) {
                r.state = RecordState::cancelled;
            } else if (auto f = term->result.as<DictationResult::Failed>()) {
                r.state = RecordState::failed;
                r.errorMessage = f->error;
            }
        }
        if (m_unwrittenRecords.contains(recordID))
            r.recoveryDisposition = RecoveryDisposition::attention;
    }, writeReport(recordID, QStringLiteral("updated")));

    // A text confirmed in its target has just stopped being offered for recovery (its
    // checkpoint is gone): its record says delivered on disk before anything else
    // runs, or a process killed now lists a landed text as undelivered at the next
    // start. Bounded, so a stuck disk costs a moment, not the application.
    if (const auto *d = checkpoint.as<DictationCheckpoint::Delivered>();
        d && d->outcome == DictationDeliveryOutcome::confirmedDelivery
        && !m_history.finishQueuedWritesWithin(std::chrono::milliseconds(250)))
        historyLog().warning(QStringLiteral("Record ") + upperUUIDString(recordID)
                             + QStringLiteral(" delivered: its write is still queued"));

    const bool transcribed = checkpoint.as<DictationCheckpoint::Transcribed>() != nullptr;
    const bool processed = checkpoint.as<DictationCheckpoint::Processed>() != nullptr;
    if (!transcribed && !processed)
        return;
    const auto record = m_history.record(recordID);
    if (!record || !record->audioRelativePath)
        return;
    const QString audio = m_history.archiveRootURL() + QLatin1Char('/') + *record->audioRelativePath;
    if (!QFileInfo(audio).isFile())
        return;
    const QString folder = QFileInfo(audio).absolutePath();
    // Beside the audio, in turn with the record's writes.
    if (transcribed)
        m_history.queueWrite([text = checkpoint.as<DictationCheckpoint::Transcribed>()->text, folder] {
            return AudioArchive::saveRawTranscript(text, folder);
        });
    else
        m_history.queueWrite([text = checkpoint.as<DictationCheckpoint::Processed>()->text, folder] {
            return AudioArchive::saveTranscript(text, folder);
        });
}

void DictationSessionBindings::finalizeDelivery(const QUuid &recordID, const QString &text, DictationDeliveryOutcome)
{
    if (!m_history.loadedRecord(recordID)) {
        historyLog().warning(QStringLiteral("updateRecord: record ") + upperUUIDString(recordID) +
                             QStringLiteral(" not found"));
        return;
    }
    m_history.updateRecordQueued(recordID, [&](TranscriptionRecord &r) {
        r.finalDeliveredText = text;
        if (m_unwrittenRecords.contains(recordID))
            r.recoveryDisposition = RecoveryDisposition::attention;
    }, writeReport(recordID, QStringLiteral("finalized")));
}

QCoro::Task<> DictationSessionBindings::updateRecordDisposition(const QUuid &recordID, RecoveryDisposition disposition)
{
    const auto keep = shared_from_this();
    if (!m_history.loadedRecord(recordID)) {
        historyLog().warning(QStringLiteral("updateRecord: record ") + upperUUIDString(recordID) +
                             QStringLiteral(" not found"));
        throw FileWriteUnknownError();
    }
    // A record whose earlier write was lost is not allowed to drop out of sight.
    const bool unwritten = m_unwrittenRecords.contains(recordID);
    const RecoveryDisposition stored = unwritten ? RecoveryDisposition::attention : disposition;
    // What follows (a recovery dropped, a checkpoint let go) waits for the record
    // on disk; the main thread does not.
    const bool written =
        co_await m_history.updateRecordAsync(recordID, [stored](TranscriptionRecord &r) { r.recoveryDisposition = stored; });
    if (written && unwritten)
        m_unwrittenRecords.remove(recordID);
    const auto fresh = m_history.record(recordID);
    if (!written)
        noteFailedWrite(recordID, QStringLiteral("disposition"));
    if (!written || unwritten || !fresh || fresh->recoveryDisposition != disposition)
        throw FileWriteUnknownError();
}

QCoro::Task<> DictationSessionBindings::incrementRetryCount(const QUuid &recordID)
{
    const auto keep = shared_from_this();
    if (!co_await m_history.incrementRetryCountAsync(recordID))
        throw FileWriteUnknownError();
}

std::optional<QString> DictationSessionBindings::preserveRecovery(const QString &source, DictationMode mode,
                                                                  const QUuid &sourceEventID)
{
    const auto durable = verifiedDurableURL(source);
    if (!durable)
        return std::nullopt;
    const QString folder = recoveryFolder();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QString sourcePath = resolvedPath(source);
    const QString recoveryPath = resolvedPath(folder);
    const QString archivePath = resolvedPath(m_config.applicationSupport + QLatin1Char('/') + AudioArchive::rootFolderName);
    if (sourcePath.startsWith(recoveryPath + QLatin1Char('/')) || sourcePath.startsWith(archivePath + QLatin1Char('/')))
        return durable;

    QString extension = QFileInfo(source).suffix();
    if (extension.isEmpty())
        extension = QStringLiteral("wav");
    const QString name = QStringLiteral("recovery_") + rawValue(mode) + QLatin1Char('_') + upperUUIDString(sourceEventID) +
                         QLatin1Char('_') + upperUUIDString(QUuid::createUuid()) + QLatin1Char('.') + extension;
    const QString copy = folder + QLatin1Char('/') + name;
    QFile in(source);
    if (!in.copy(copy)) {
        dictationSessionBindingsSessionLog().error(QStringLiteral("Failed to preserve recording: ") + in.errorString());
        return std::nullopt;
    }
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!verifiedDurableURL(copy)) {
        QFile::remove(copy);
        return std::nullopt;
    }
    return copy;
}

void DictationSessionBindings::removeRecovery(const QString &url)
{
    // Only our own recovery copies may be deleted; anything else is the user's file.
    const QString path = resolvedPath(url);
    const QString folder = resolvedPath(recoveryFolder());
    if (!path.startsWith(folder + QLatin1Char('/'))) {
        dictationSessionBindingsSessionLog().warning(QStringLiteral("removeRecovery: kept ") + path +
                             QStringLiteral(", which lies outside the recovery folder"));
        return;
    }
    QFile::remove(path);
}

} // namespace brintovale
